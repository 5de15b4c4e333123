// UTF-8 helpers and the host's text rules.
#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using test_support::PrintTo;

using core::Json;

struct Utf8Case {
    const char* name;
    std::string bytes;
    // Byte offset where the bad sequence starts, not the byte that proves it bad: "ab\xD0" gives 2
    // and the encoded surrogate ED A0 80 gives 0. Empty means the text is valid.
    std::optional<std::size_t> first_invalid;
};

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, FindsTheFirstInvalidByte) {
    EXPECT_EQ(core::first_invalid_utf8(GetParam().bytes), GetParam().first_invalid);
}

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8Validation,
                         ::testing::Values(Utf8Case{"Ascii", "abc", std::nullopt},
                                           Utf8Case{"Cyrillic", "Ёж", std::nullopt},
                                           Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", std::nullopt},
                                           Utf8Case{"Overlong", "a\xC0\xAF", 1},
                                           Utf8Case{"OverlongThree", "\xE0\x80\xAF", 0},
                                           Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", 0},
                                           Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", 0},
                                           Utf8Case{"Truncated", "ab\xD0", 2},
                                           Utf8Case{"StrayContinuation", "\x80", 0}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Utf8, CountsCodePointsAndUtf16Units) {
    EXPECT_EQ(core::code_point_count("Ёж😀"), 3u);
    // Ё and ж take one unit each and the emoji, above U+FFFF, takes a surrogate pair: 1 + 1 + 2 =
    // 4.
    EXPECT_EQ(core::utf16_length("Ёж😀"), 4u);
    // The limit counts characters, not bytes: 3 characters here are 2 + 2 + 4 = 8 bytes, and no
    // sequence is cut.
    EXPECT_EQ(core::utf8_prefix("Ёж😀x", 3), "Ёж😀");
    EXPECT_EQ(core::utf8_replace_invalid("a\xffб"), "a\xEF\xBF\xBDб");
}

TEST(Utf8, DecodesUtf16StrictlyAndKeepsTheByteOrderMark) {
    // FF FE is U+FEFF in little-endian order and comes out as EF BB BF instead of being dropped;
    // 16 04 is U+0416.
    EXPECT_EQ(core::decode_utf16le(std::string("\xFF\xFE\x16\x04", 4)), "\xEF\xBB\xBFЖ");
    // The explicit length keeps the trailing zero byte, which would otherwise end the literal. The
    // pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(core::decode_utf16be(std::string("\xD8\x3D\xDE\x00", 4)), "😀");
    // A high surrogate with no low one after it is refused, not replaced.
    EXPECT_THROW(core::decode_utf16le(std::string("\x00\xD8", 2)), core::UnicodeDecodeError);
    // An odd number of bytes leaves half a code unit, which is an error too.
    EXPECT_THROW(core::decode_utf16le(std::string("\x41", 1)), core::UnicodeDecodeError);
    EXPECT_EQ(core::decode_utf16le(core::encode_utf16le("Ж😀")), "Ж😀");
}

TEST(PyTruth, FollowsTheHostRules) {
    for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                              Json::array(), Json::object()}) {
        EXPECT_FALSE(core::py_truthy(falsy)) << falsy.dump();
    }
    // Containers count by size and not by content, so a list holding only 0 is true, and so is a
    // text of one space.
    for (const Json& truthy :
         {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0}), Json::object({{"a", 0}})}) {
        EXPECT_TRUE(core::py_truthy(truthy)) << truthy.dump();
    }
}

TEST(PyEqual, IgnoresKeyOrderAndNumberKinds) {
    // Integer 1, float 1.0 and true compare equal at any of these depths, while list order still
    // matters as in Python.
    EXPECT_TRUE(core::py_equal(Json::parse(R"({"a":1,"b":[1.0,true]})"),
                               Json::parse(R"({"b":[1,1],"a":1.0})")));
    EXPECT_FALSE(core::py_equal(Json("1"), Json(1)));
    EXPECT_FALSE(core::py_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
}

// `str` and `repr` differ for a text on its own, where only repr adds quotes and escapes. Inside a
// list or object the elements take their repr in both forms: ['a', 7, None].
struct StrCase {
    const char* name;
    Json value;
    std::string str;
    std::string repr;
};

class PyText : public ::testing::TestWithParam<StrCase> {};

TEST_P(PyText, WritesStrAndRepr) {
    EXPECT_EQ(core::py_str(GetParam().value), GetParam().str);
    EXPECT_EQ(core::py_repr(GetParam().value), GetParam().repr);
}

INSTANTIATE_TEST_SUITE_P(
    Py, PyText,
    ::testing::Values(
        StrCase{"None", Json(nullptr), "None", "None"}, StrCase{"True", Json(true), "True", "True"},
        StrCase{"Integer", Json(-5), "-5", "-5"},
        StrCase{"IntegralFloat", Json(100.0), "100.0", "100.0"},
        StrCase{"Fraction", Json(0.1), "0.1", "0.1"},
        StrCase{"SmallFloat", Json(0.0001), "0.0001", "0.0001"},
        StrCase{"TinyFloat", Json(0.00001), "1e-05", "1e-05"},
        StrCase{"LargeFloat", Json(1e16), "1e+16", "1e+16"},
        StrCase{"BelowExponentForm", Json(123456789012345.0), "123456789012345.0",
                "123456789012345.0"},
        StrCase{"Text", Json("Ёж"), "Ёж", "'Ёж'"},
        StrCase{"TextWithSingleQuote", Json("it's"), "it's", "\"it's\""},
        StrCase{"TextWithBothQuotes", Json("'\""), "'\"", "'\\'\"'"},
        StrCase{"Controls", Json("a\nb\t\x01\x7f"), "a\nb\t\x01\x7f", "'a\\nb\\t\\x01\\x7f'"},
        StrCase{"NonPrintable", Json("\u00a0\u200b\u2028"), "\u00a0\u200b\u2028",
                "'\\xa0\\u200b\\u2028'"},
        StrCase{"List", Json::array({"a", 7, nullptr}), "['a', 7, None]", "['a', 7, None]"},
        StrCase{"Object", Json::object({{"k", false}}), "{'k': False}", "{'k': False}"}),
    [](const auto& param_info) { return param_info.param.name; });

struct IntCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> number;
    // `none` exactly in the rows that have a number; otherwise it tells why the value was refused.
    core::IntRefusal why;
};

class PyIntOf : public ::testing::TestWithParam<IntCase> {};

TEST_P(PyIntOf, CoercesAsIntDoes) {
    // Starts as a refusal, so the rows that succeed also require py_int_of to set it to none.
    core::IntRefusal why = core::IntRefusal::wrong_type;
    EXPECT_EQ(core::py_int_of(GetParam().value, why), GetParam().number);
    EXPECT_EQ(why, GetParam().why);
}

// Integers are bounded by int64: 9223372036854775807 passes even when stored unsigned, and one
// more is too_large. Floats are cut toward zero, so -2.9 gives -2, but the text "1.5" is refused,
// not cut.
INSTANTIATE_TEST_SUITE_P(
    Py, PyIntOf,
    ::testing::Values(
        IntCase{"True", Json(true), 1, core::IntRefusal::none},
        IntCase{"Negative", Json(-7), -7, core::IntRefusal::none},
        IntCase{"Int64Max", Json(std::uint64_t{9223372036854775807U}), 9223372036854775807,
                core::IntRefusal::none},
        IntCase{"AboveInt64", Json(std::uint64_t{9223372036854775808U}), std::nullopt,
                core::IntRefusal::too_large},
        IntCase{"FloatCutTowardZero", Json(-2.9), -2, core::IntRefusal::none},
        // 2^63 itself does not fit; -2^63 does.
        IntCase{"FloatTwoToThe63", Json(9223372036854775808.0), std::nullopt,
                core::IntRefusal::float_out_of_range},
        IntCase{"FloatMinusTwoToThe63", Json(-9223372036854775808.0),
                std::numeric_limits<std::int64_t>::min(), core::IntRefusal::none},
        IntCase{"Infinity", Json(std::numeric_limits<double>::infinity()), std::nullopt,
                core::IntRefusal::float_out_of_range},
        IntCase{"Text", Json(" 12 "), 12, core::IntRefusal::none},
        IntCase{"FloatText", Json("1.5"), std::nullopt, core::IntRefusal::not_an_integer_text},
        IntCase{"Null", Json(nullptr), std::nullopt, core::IntRefusal::wrong_type},
        IntCase{"List", Json::array({1}), std::nullopt, core::IntRefusal::wrong_type}),
    [](const ::testing::TestParamInfo<IntCase>& row) { return std::string(row.param.name); });

TEST(PyInt, ParsesDecimalIntegersOnly) {
    EXPECT_EQ(core::py_int(" -42 "), -42);
    EXPECT_EQ(core::py_int("+7"), 7);
    EXPECT_EQ(core::py_int("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(core::py_int("-9223372036854775808"), INT64_MIN);
    // Narrower than Python's int(), which accepts "1_000", the Arabic digit and numbers beyond 64
    // bits; here each of them gives an empty result.
    for (const char* bad : {"", " ", "9223372036854775808", "1_000", "1.0", "0x10", "١"}) {
        EXPECT_FALSE(core::py_int(bad).has_value()) << bad;
    }
}

TEST(PyWhiteSpace, StripsSplitsAndBreaksLinesLikeTheHost) {
    EXPECT_EQ(core::py_strip("\u00a0\u3000 text \t\u2029"), "text");
    // U+FEFF is not white space in Python, so strip leaves it at both ends.
    EXPECT_EQ(core::py_strip("\ufeffx\ufeff"), "\ufeffx\ufeff");
    EXPECT_EQ(core::py_lstrip("  a "), "a ");
    EXPECT_EQ(core::py_rstrip("  a "), "  a");
    // Runs of white space count as one separator and the ends yield no empty parts.
    EXPECT_EQ(core::py_split(" a\u2003b  c "), (std::vector<std::string>{"a", "b", "c"}));
    // "\r\n" is one break, and the final "\n" adds no empty line. The literal is split before f
    // because f is a hex digit and would be read as part of the \x0b escape.
    EXPECT_EQ(core::py_splitlines("a\r\nb\rc\nd\u2028e\x0b"
                                  "f\n"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(core::py_splitlines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

} // namespace
