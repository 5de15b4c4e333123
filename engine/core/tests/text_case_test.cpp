#include "core/json.hpp"
#include "core/text_case.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, FoldsAndLowersRussianAndFullMappings) {
    EXPECT_EQ(core::casefold("ЁЛКА Ёлка"), "ёлка ёлка");
    EXPECT_EQ(core::casefold("Straße"), "strasse");
    EXPECT_EQ(core::unicode_lower("ЁЛКА Straße"), "ёлка straße");
    // The final sigma of a word lowers to its final form.
    EXPECT_EQ(core::unicode_lower("ΟΔΟΣ"), "οδος");
}

TEST(TextCase, UpperCasesAndCapitalisesAsTheHostDoes) {
    EXPECT_EQ(core::unicode_upper("ёлка straße"), "ЁЛКА STRASSE");
    EXPECT_EQ(core::capitalize("ёлКА"), "Ёлка");
    EXPECT_EQ(core::capitalize("ЁЛКА ЁЛКА"), "Ёлка ёлка");
    // The first character is title-cased even when it is no letter, so the next stays
    // lower case; a digraph takes its title form, "ß" its two-letter one.
    EXPECT_EQ(core::capitalize("«ёлка»"), "«ёлка»");
    EXPECT_EQ(core::capitalize("ǆa"), "ǅa");
    EXPECT_EQ(core::capitalize("ßa"), "Ssa");
    EXPECT_EQ(core::capitalize(""), "");
}

TEST(SpacedWriter, WritesTheHostsDefaultFormWithNonAsciiKept) {
    core::Json value = core::Json::object();
    value["режим"] = "текст \"в кавычках\"\n\x01";
    value["list"] = core::Json::array({0.0, 0.1, 1e16, 512, false, nullptr});
    value["empty"] = core::Json::object();
    EXPECT_EQ(core::dump_spaced(value),
              "{\"режим\": \"текст \\\"в кавычках\\\"\\n\\u0001\", \"list\": [0.0, 0.1, 1e+16, "
              "512, false, null], \"empty\": {}}");
}

} // namespace
