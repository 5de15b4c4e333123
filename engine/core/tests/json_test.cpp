#include "core/errors.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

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

TEST(FileWriter, IndentsByTwoWithoutTrailingLineFeed) {
    Json value = Json::object();
    value["auto_connect"] = true;
    value["scale"] = 100;
    value["list"] = Json::array();
    EXPECT_EQ(core::dump_file(value),
              "{\n  \"auto_connect\": true,\n  \"scale\": 100,\n  \"list\": []\n}");
}

struct ParseCase {
    const char* name;
    std::string text;
    bool valid;
};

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
    ::testing::Values(ParseCase{"Object", R"({"a":1})", true},
                      ParseCase{"CarriageReturnBeforeLineFeed", "{\"a\":1}\r\n", true},
                      ParseCase{"PairedSurrogates", R"({"a":"\ud83d\ude00"})", true},
                      ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
                      ParseCase{"LoneHighSurrogate", R"({"a":"\ud800"})", false},
                      ParseCase{"LoneLowSurrogate", R"({"a":"\udc00"})", false},
                      ParseCase{"NaN", R"({"a":NaN})", false},
                      ParseCase{"InvalidUtf8", "{\"a\":\"\xc0\xaf\"}", false},
                      ParseCase{"TrailingData", "{} {}", false}, ParseCase{"Empty", "", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StrictParse, LastDuplicateKeyWinsInTheFirstPosition) {
    const Json value = core::parse_json(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(value.dump(), R"({"a":3,"b":2})");
}

} // namespace
