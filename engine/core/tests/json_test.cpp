/*
 * Tests the JSON writers and the strict parser. The protocol writer is compared with fixed text
 * and with the library's own strict dump, including the wording of its refusals, and must leave
 * the target line unchanged when it refuses. The parser runs through a table of accepted and
 * refused texts, then through tests of duplicate keys and of integers too large for 64 bits.
 */
#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

using test_support::PrintTo;

using core::Json;

TEST(ProtocolWriter, WritesCompactOrderedUtf8WithShortAndLowerCaseEscapes) {
    Json value = Json::object();
    value["type"] = "result";
    value["b"] = "Привет\n\t\"\\\x01\x1f\x7f";
    value["a"] = Json::array({1, 2.5, true, nullptr});
    EXPECT_EQ(core::dump_protocol(value),
              "{\"type\":\"result\",\"b\":\"Привет\\n\\t\\\"\\\\\\u0001\\u001f\x7f\",\"a\":[1,2.5,"
              "true,null]}");
}

// JSON has no spelling for these numbers, and the library's own dump would write null in their
// place. The value sits inside an object inside an array, so a check of the top level alone would
// not pass.
TEST(ProtocolWriter, RefusesNonFiniteNumbersAnywhere) {
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        Json value = Json::object();
        value["nested"] = Json::array({Json::object({{"x", bad}})});
        EXPECT_THROW(core::dump_protocol(value), core::ValueError);
        EXPECT_THROW(core::dump_file(value), core::ValueError);
    }
}

TEST(ProtocolWriter, RefusesTextThatIsNotUtf8) {
    EXPECT_THROW(core::dump_protocol(Json("\xff")), core::UnicodeEncodeError);
}

// A number that cannot be written is the refusal wherever it sits beside a broken text,
// and a refused value leaves nothing of itself in the line it was appended to.
TEST(ProtocolWriter, RefusalsDoNotDependOnTheOrderAndLeaveTheLineAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Json& value :
         {Json::array({"\xff", nan}), Json::array({nan, "\xff"}),
          Json({{"deep", Json::array({Json::object({{"x", nan}})})}, {"text", "\xc3"}})}) {
        // The prefix stands for a message already begun: a half-written value after it would spoil
        // the whole line.
        std::string line = "{\"result\":";
        EXPECT_THROW(core::append_protocol(line, value), core::ValueError);
        EXPECT_EQ(line, "{\"result\":");
    }
    std::string line = "[1,";
    EXPECT_THROW(core::append_protocol(line, Json::array({"fine", "ab\xc3"})),
                 core::UnicodeEncodeError);
    EXPECT_EQ(line, "[1,");
    // After a refusal the same string must still be usable for a further append.
    core::append_protocol(line, Json::array({"ж"}));
    EXPECT_EQ(line, "[1,[\"ж\"]");
}

// The writer's own text, byte for byte the library's compact form (and its refusal), on
// values that exercise every path of the string writer.
TEST(ProtocolWriter, WritesWhatTheLibraryWrites) {
    const std::vector<std::string> texts = {
        "",
        "plain ascii, long enough for several words at a time",
        "quote \" and backslash \\ in the middle of a long enough text",
        std::string("controls \x01\x1f\x7f\b\f\n\r\t and NUL ") + std::string(1, '\0') + " end",
        "Кириллица целиком и «кавычки» — тире",
        "три байта € и четыре 😀, смесь a€b😀c",
        "ends with two-byte ж",
    };
    for (const std::string& text : texts) {
        // The text serves as a value, as a key and as an array element, so keys and values both go
        // through the comparison.
        const Json value = {{"key", text}, {text, Json::array({text, 1, -2, 3.5, true, nullptr})}};
        EXPECT_EQ(core::dump_protocol(value),
                  value.dump(-1, ' ', false, Json::error_handler_t::strict))
            << text;
        // A text alone, as the JSON string holding it.
        std::string alone = "[";
        core::append_protocol_text(alone, text);
        EXPECT_EQ(alone, "[" + core::dump_protocol(Json(text))) << text;
    }
    // In order: a byte that is never a lead, a cut two-byte sequence, the surrogate U+D800, an
    // overlong "/", a value past U+10FFFF (0x110000), and a cut three-byte sequence after valid
    // text.
    const std::vector<std::string> broken = {"\xff",     "ab\xc3",           "\xed\xa0\x80",
                                             "\xc0\xaf", "\xf4\x90\x80\x80", "good then \xe2\x82"};
    for (const std::string& text : broken) {
        std::string library;
        try {
            (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error& failure) {
            library = failure.what();
        }
        try {
            (void)core::dump_protocol(Json::array({"fine", text}));
            // ADD_FAILURE records the failure and lets the loop go on to the remaining samples,
            // where FAIL would leave the test.
            ADD_FAILURE() << "written: " << text;
        } catch (const core::UnicodeEncodeError& failure) {
            // The library was given the bare text and the writer the same text as second element
            // of an array, so equal messages mean that a reported index counts from the start of
            // the string, not of the output.
            EXPECT_EQ(failure.what(), library);
        }
        std::string alone = "[";
        try {
            core::append_protocol_text(alone, text);
            ADD_FAILURE() << "written alone: " << text;
        } catch (const core::UnicodeEncodeError& failure) {
            EXPECT_EQ(failure.what(), library);
        }
        EXPECT_EQ(alone, "[");
    }
}

// An empty array stays "[]" on its line instead of being opened over two.
TEST(FileWriter, IndentsByTwoWithoutTrailingLineFeed) {
    Json value = Json::object();
    value["auto_connect"] = true;
    value["scale"] = 100;
    value["list"] = Json::array();
    EXPECT_EQ(core::dump_file(value),
              "{\n  \"auto_connect\": true,\n  \"scale\": 100,\n  \"list\": []\n}");
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct ParseCase {
    const char* name;
    std::string text;
    bool valid;
};

// The parameterized tests register as "Json/StrictParse", so they do not clash with the plain
// StrictParse tests further down.
class StrictParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StrictParse, AcceptsJsonAndRefusesTheRest) {
    const ParseCase& test = GetParam();
    if (test.valid) {
        EXPECT_NO_THROW(core::parse_json(test.text));
    } else {
        EXPECT_THROW(core::parse_json(test.text), core::JSONDecodeError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Json, StrictParse,
    ::testing::Values(
        ParseCase{"Object", R"({"a":1})", true},
        ParseCase{"CarriageReturnBeforeLineFeed", "{\"a\":1}\r\n", true},
        ParseCase{"PairedSurrogates", R"({"a":"\ud83d\ude00"})", true},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
        ParseCase{"LoneHighSurrogate", R"({"a":"\ud800"})", false},
        ParseCase{"LoneLowSurrogate", R"({"a":"\udc00"})", false},
        ParseCase{"NaN", R"({"a":NaN})", false},
        ParseCase{"InvalidUtf8", "{\"a\":\"\xc0\xaf\"}", false},
        ParseCase{"TrailingData", "{} {}", false}, ParseCase{"Empty", "", false},
        ParseCase{"FloatBeyondRange", R"({"a":1e400})", false},
        ParseCase{"NestedToTheLimit",
                  std::string(core::MAX_JSON_DEPTH, '[') + std::string(core::MAX_JSON_DEPTH, ']'),
                  true},
        ParseCase{"NestedBeyondTheLimit",
                  std::string(core::MAX_JSON_DEPTH + 1, '[') +
                      std::string(core::MAX_JSON_DEPTH + 1, ']'),
                  false},
        ParseCase{"DeepInsideAnObject",
                  "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StrictParse, LastDuplicateKeyWinsInTheFirstPosition) {
    const Json value = core::parse_json(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(value.dump(), R"({"a":3,"b":2})");
    // Past a few keys an object is indexed; duplicates behave the same.
    std::string text = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    // The loop leaves a trailing comma, so these two repeated keys continue the same object. The
    // size stays 40, "k3" keeps its fourth place, and the repeated "k39" brings an object with a
    // duplicate of its own.
    text += R"("k3":"last","k39":{"x":1,"x":2}})";
    const Json many = core::parse_json(text);
    ASSERT_EQ(many.size(), 40u);
    EXPECT_EQ(many.begin().key(), "k0");
    EXPECT_EQ(many["k3"], "last");
    EXPECT_EQ(std::next(many.begin(), 3).key(), "k3");
    EXPECT_EQ(many["k39"].dump(), R"({"x":2})");
}

// Only "id", "action" and the second "y" are reported. "n" is 2^64 - 1 and still fits an unsigned
// integer, 1e30 is a float inside an array, and the value of "id" itself is held as a
// floating-point number, so the literal is the only exact form.
TEST(StrictParse, ReportsTopLevelIntegersBeyond64Bits) {
    core::LargeIntegers large;
    const Json value = core::parse_json(
        R"({"id":123456789012345678901234567890,"n":18446744073709551615,"x":[1e30],)"
        R"("action":-99999999999999999999,"y":5,"y":99999999999999999999999,"id2":7})",
        &large);
    EXPECT_TRUE(value["id"].is_number_float());
    // Sorting makes the comparison independent of the order in which the parser reports the
    // literals.
    std::sort(large.begin(), large.end());
    EXPECT_EQ(large, (core::LargeIntegers{{"action", "-99999999999999999999"},
                                          {"id", "123456789012345678901234567890"},
                                          {"y", "99999999999999999999999"}}));
    // A later duplicate that fits replaces the literal.
    large.clear();
    (void)core::parse_json(R"({"id":99999999999999999999999,"id":"a"})", &large);
    EXPECT_TRUE(large.empty());
}

} // namespace
