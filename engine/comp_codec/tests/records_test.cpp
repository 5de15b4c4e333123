/*
 * Checks how text titles are found in Fusion tool tables and how the codec decides whether each
 * may be edited. The Scan tests feed scan_composition a hex payload and look at the JSON rows. The
 * other tests hand a Part straight to _records, which also exposes the literal token that the rows
 * leave out. Builders from fx write the Lua text around the few inputs a case is about. Refusals
 * are compared by their exact message, so rewording one in the codec fails here. The tests share
 * no state and can run in any order.
 */
#include "case_name.hpp"
#include "composition_fixture.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

namespace fx = test_support::fusion;
using comp_codec::READ_ONLY_REASON;
using comp_codec::scan_composition;
using comp_codec::detail::_records;
using comp_codec::detail::Part;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;
using core::Json;

// Hex of the tool text alone, with no Qt map around it. Rows scanned from such a payload carry the
// composition key "composition", which the expected ids spell out.
std::string bare(const std::string& tools) {
    return fx::to_hex(tools);
}

// Wraps `inputs` in a single tool named Text1. The two optional arguments stand in the opposite
// order to those of fx::tool, which takes the tool's constructor before that of its Inputs table;
// both are strings, so a swap would still compile. The trailing space in "ordered() " is part of
// the Lua text.
std::string one_tool(const std::string& inputs,
                     const std::string& inputs_constructor = "ordered() ",
                     const std::string& constructor = "TextPlus") {
    return fx::tools_text({fx::tool("Text1", inputs, constructor, inputs_constructor)});
}

TEST(Scan, OneStaticTextPlusTool) {
    const Json titles =
        scan_composition(bare(fx::tools_text({fx::text_plus("Text1", "\"Привет\"")})));
    // The id is itself a JSON array written as a string, so its quotes are escaped once more
    // inside the row. The TextPlus constructor shows up as kind "Text+", not under its Lua name.
    const Json expected = Json::parse(R"([{
        "id": "[\"composition\",\"Tools\",\"Text1\",\"StyledText\"]",
        "original_text": "Привет", "kind": "Text+", "node_name": "Text1",
        "node_path": "Tools/Text1", "composition_key": "composition", "tool_path": ["Text1"],
        "editable": true, "read_only": false}])");
    EXPECT_EQ(titles, expected); // key order included
}

TEST(Scan, NoTextToolsGiveNoRows) {
    EXPECT_EQ(scan_composition(bare("{ Tools = ordered() { B = Background { }, }, }")),
              Json::array());
    // An empty payload counts as a composition without titles; it is not refused as bad input.
    EXPECT_EQ(scan_composition(""), Json::array());
}

TEST(Scan, ExportLayoutWithDecodedEscapes) {
    // lua_string writes the text as a Lua literal, so a line break, backslashes and quotes have to
    // survive one encoding by the fixture and one decoding by the scan.
    const std::string text =
        fx::tools_text({fx::text_plus("Template", fx::lua_string("Строка 1\nC:\\path \"q\""))});
    const Json titles = scan_composition(fx::export_payload(text));
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]["original_text"], "Строка 1\nC:\\path \"q\"");
    // Inside a container the key is that of the map entry holding the tool text, and it replaces
    // "composition" as the first element of the id.
    EXPECT_EQ(titles[0]["composition_key"], "0_data");
    EXPECT_EQ(titles[0]["id"], "[\"0_data\",\"Tools\",\"Template\",\"StyledText\"]");
    EXPECT_TRUE(titles[0]["editable"].get<bool>());
}

TEST(Scan, GroupsAndMacrosExtendThePaths) {
    // Two tools are both called Text1 but sit in different groups, so neither is a duplicate and
    // both stay editable. node_path repeats the Tools step at each level
    // (Tools/Group1/Tools/Text1), while tool_path lists just the names (Group1, Text1).
    const std::string text = fx::tools_text({
        fx::group("Group1", {fx::text_plus("Text1", "\"a\"")}),
        fx::group("Macro1", {fx::text_plus("Text1", "\"b\"", "Text3D")}, "MacroOperator"),
        fx::group("Custom", {fx::text_plus("Text2", "\"c\"")}, "CustomGroup"),
    });
    const Json titles = scan_composition(bare(text));
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0]["node_path"], "Tools/Group1/Tools/Text1");
    EXPECT_EQ(titles[0]["tool_path"], Json::parse(R"(["Group1","Text1"])"));
    EXPECT_EQ(titles[1]["kind"], "Text3D");
    EXPECT_EQ(titles[1]["tool_path"], Json::parse(R"(["Macro1","Text1"])"));
    // Any other named table that holds a Tools table is a group as well.
    EXPECT_EQ(titles[2]["tool_path"], Json::parse(R"(["Custom","Text2"])"));
    for (const Json& title : titles) {
        EXPECT_TRUE(title["editable"].get<bool>());
    }
}

// Real exports keep stored versions of a tool under its CustomData ("SAMPLE" texts of its
// templates); they are not on screen and are no titles. A CustomData outside a tool (the
// composition's own) is walked as before.
TEST(Scan, StoredVersionsUnderAToolsCustomDataAreNoTitles) {
    // Written by hand because the composition's own CustomData has to stand beside Tools, not
    // inside it. The tools carry three stored texts, two under Text1 and one under Text2, and the
    // template adds one styled input outside any tool.
    const std::string text =
        "{\n\tTools = ordered() {\n" +
        fx::text_plus_with_stored_settings("Text1", "\"Титр\"", {"\"SAMPLE\"", "\"SAMPLE\""}) +
        fx::group("Group1",
                  {fx::text_plus_with_stored_settings("Text2", "\"Второй\"", {"\"SAMPLE\""})}) +
        "\t},\n\tCustomData = { Templates = { T = TextPlus { Inputs = ordered() { " +
        fx::styled_input("\"Шаблон\"") + " }, }, }, },\n}";
    const Json titles = scan_composition(bare(text));
    // Two titles on screen plus the template give three; walking into the tools' stored versions
    // would add three more rows.
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0]["original_text"], "Титр");
    EXPECT_EQ(titles[0]["node_path"], "Tools/Text1");
    EXPECT_TRUE(titles[0]["editable"].get<bool>());
    EXPECT_EQ(titles[1]["original_text"], "Второй");
    EXPECT_EQ(titles[1]["node_path"], "Tools/Group1/Tools/Text2");
    EXPECT_EQ(titles[2]["original_text"], "Шаблон");
    EXPECT_EQ(titles[2]["node_path"], "CustomData/Templates/T");
}

TEST(Scan, BracketedNonAsciiKeysStandUnescapedInIds) {
    // After C++ unescaping, the Lua key reads ["Титр \"1\""]. The name in the row is decoded to
    // Титр "1", and the id escapes its quotes again by JSON rules but leaves the Cyrillic letters
    // as they are.
    const std::string text = fx::tools_text({fx::text_plus("[\"Титр \\\"1\\\"\"]", "\"x\"")});
    const Json titles = scan_composition(bare(text));
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]["node_name"], "Титр \"1\"");
    EXPECT_EQ(titles[0]["id"], "[\"composition\",\"Tools\",\"Титр \\\"1\\\"\",\"StyledText\"]");
}

TEST(Scan, NestedPartKeyIsOneJsonStringInTheId) {
    const std::string tools = fx::tools_text({fx::text_plus("T", "\"x\"")});
    // A map inside a map, with the tool text one level down. The part is then addressed by the
    // path of both keys instead of a single key.
    const std::string container =
        fx::qt_map({{"Внешний", fx::QtValue::map({{"1_data", fx::QtValue::byte_array(tools)}})}});
    const Json titles = scan_composition(fx::to_hex(container));
    ASSERT_EQ(titles.size(), 1u);
    // The path of keys is written as a JSON array and then placed in the id as one string element.
    // That is why its quotes are escaped twice there, and why the id keeps four elements however
    // deep the part lies.
    EXPECT_EQ(titles[0]["composition_key"], "[\"Внешний\",\"1_data\"]");
    EXPECT_EQ(titles[0]["id"],
              "[\"[\\\"Внешний\\\",\\\"1_data\\\"]\",\"Tools\",\"T\",\"StyledText\"]");
}

TEST(Scan, DuplicateToolKeysGetOccurrenceLabelsAndAreReadOnly) {
    const std::string text =
        fx::tools_text({fx::text_plus("Text1", "\"a\""), fx::text_plus("Text1", "\"b\""),
                        fx::text_plus("Text1", "\"c\"")});
    const Json titles = scan_composition(bare(text));
    ASSERT_EQ(titles.size(), 3u);
    // The second and third tools with the same key get #2 and #3 in id and node_path, which keeps
    // their ids distinct. node_name and tool_path stay at the plain Text1, so those two cannot
    // tell the rows apart.
    EXPECT_EQ(titles[1]["id"], "[\"composition\",\"Tools\",\"Text1#2\",\"StyledText\"]");
    EXPECT_EQ(titles[2]["node_path"], "Tools/Text1#3");
    for (const Json& title : titles) {
        EXPECT_EQ(title["node_name"], "Text1");
        EXPECT_EQ(title["tool_path"], Json::parse(R"(["Text1"])"));
        // The first occurrence is read-only too, although its name carries no number: once a key
        // repeats, none of its tools can be addressed with certainty.
        EXPECT_FALSE(title["editable"].get<bool>());
        EXPECT_EQ(title["reason"], READ_ONLY_REASON);
    }
}

TEST(Scan, EverythingBelowADuplicatedKeyIsReadOnly) {
    // The second Tools table is empty and yields no row, yet its presence alone makes the key
    // ambiguous and locks the title under the first one.
    const std::string text =
        "{ Tools = ordered() { " + fx::text_plus("T", "\"a\"") + " }, Tools = { }, }";
    const Json titles = scan_composition(bare(text));
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_FALSE(titles[0]["editable"].get<bool>());
}

// One tool text and what _records must make of its single title.
struct EditCase {
    std::string name;
    std::string tools;
    bool editable;
    // Empty when the input offers no single literal to read, as with a connected input or two
    // literal values.
    std::string original_text;
    // Independent of `editable`: a driven or animated input can still have a literal whose text is
    // shown but must not be changed.
    bool has_literal;
};

class Editability : public ::testing::TestWithParam<EditCase> {};

TEST_P(Editability, DecidesFromTheInputAndItsTables) {
    const EditCase& c = GetParam();
    // The key has to be "composition", because the last check compares this title with the row
    // scanned from bare text, and the key is part of both.
    const Part part{"composition", std::nullopt, "", c.tools, false};
    const auto records = _records(part);
    ASSERT_EQ(records.size(), 1u);
    const Json& title = records[0].title;
    EXPECT_EQ(title["editable"].get<bool>(), c.editable);
    EXPECT_EQ(title["read_only"].get<bool>(), !c.editable);
    // A reason accompanies read-only rows and is absent, not empty, on editable ones.
    EXPECT_EQ(title.contains("reason"), !c.editable);
    EXPECT_EQ(title["original_text"], c.original_text);
    EXPECT_EQ(records[0].literal.has_value(), c.has_literal);
    // The scan drops the literal token but keeps the row.
    const Json scanned = scan_composition(bare(c.tools));
    EXPECT_EQ(scanned[0], title);
}

// The editable cases have one literal, plain or as the Value of an Input table, in tables that end
// where they should. An Expression, Source, SourceOp or KeyFrames locks the title even beside a
// literal. Two literal values leave no text to show, whereas a literal followed by a non-literal
// Value still shows the first. The Incomplete cases put a stray x after a closing brace, once for
// each of the three table levels. After the root, one semicolon followed by one NUL is accepted.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Editability,
    ::testing::Values(
        EditCase{"InputTable", one_tool(fx::styled_input("\"x\"")), true, "x", true},
        EditCase{"BareString", one_tool("StyledText = \"x\","), true, "x", true},
        EditCase{"LongBracketLiteral", one_tool("StyledText = Input { Value = [[x\ny]], },"), true,
                 "x\ny", true},
        EditCase{"InputsWithoutConstructor", one_tool(fx::styled_input("\"x\""), ""), true, "x",
                 true},
        EditCase{
            "Expression",
            one_tool("StyledText = Input { Value = \"x\", Expression = \"Text1.StyledText\", },"),
            false, "x", true},
        EditCase{"ExpressionOnly", one_tool("StyledText = Input { Expression = \"a..b\", },"),
                 false, "", false},
        EditCase{"Connected",
                 one_tool("StyledText = Input { SourceOp = \"Follower1\", Source = \"Value\", },"),
                 false, "", false},
        EditCase{"SourceOnly", one_tool("StyledText = Input { Source = \"x\", Value = \"a\" },"),
                 false, "a", true},
        EditCase{
            "Animated",
            one_tool(
                "StyledText = Input { Value = \"a\", KeyFrames = { [0] = { Value = \"b\" } }, },"),
            false, "a", true},
        EditCase{"SecondValueNotALiteral",
                 one_tool("StyledText = Input { Value = \"a\", Value = Text { }, },"), false, "a",
                 true},
        EditCase{"TwoLiteralValues",
                 one_tool("StyledText = Input { Value = \"a\", Value = \"b\", },"), false, "",
                 false},
        EditCase{"ValueNotAString", one_tool("StyledText = Input { Value = 5, },"), false, "",
                 false},
        EditCase{"ValueIsAnExpression", one_tool("StyledText = Input { Value = \"a\" .. \"b\", },"),
                 false, "", false},
        EditCase{"OtherInputConstructor", one_tool("StyledText = Styled { Value = \"a\", },"),
                 false, "a", true},
        EditCase{"IncompleteInputTable", one_tool("StyledText = Input { Value = \"a\", } x,"),
                 false, "a", true},
        EditCase{"IncompleteInputsTable",
                 "{ Tools = ordered() { T = TextPlus { Inputs = ordered() { " +
                     fx::styled_input("\"a\"") + " } x, }, }, }",
                 false, "a", true},
        EditCase{"IncompleteToolTable",
                 "{ Tools = ordered() { T = TextPlus { Inputs = { " + fx::styled_input("\"a\"") +
                     " }, } x, }, }",
                 false, "a", true},
        EditCase{"InputsWithOtherConstructor", one_tool(fx::styled_input("\"x\""), "list() "),
                 false, "x", true},
        EditCase{"ToolOutsideATools", "{ Text1 = TextPlus { Inputs = { StyledText = \"a\" } } }",
                 true, "a", true},
        EditCase{"RootEndsWithSemicolonAndNul",
                 "{ T = TextPlus { Inputs = { StyledText = \"a\" } } };" + std::string(1, '\0'),
                 true, "a", true}),
    CaseName{});

TEST(Records, TextSizeLimitIsInclusiveAndAppliesToReadOnlyInputs) {
    // 2 MiB exactly, which is still accepted; the second part is one byte longer.
    const std::string text(2097152, 'a');
    const Part fits{"composition", std::nullopt, "",
                    one_tool("StyledText = Input { Value = \"" + text + "\" },"), false};
    EXPECT_EQ(_records(fits)[0].title["original_text"].get<std::string>().size(), text.size());
    // The Expression makes this input read-only, so the refusal shows that size is checked even
    // for text nobody could edit.
    const Part over{
        "composition", std::nullopt, "",
        one_tool("StyledText = Input { Value = \"" + text + "a\", Expression = \"x\" },"), false};
    expect_refusal([&] { _records(over); }, "Fusion title text exceeds size limit");
}

// A tool text that must be refused as a whole, with the message expected.
struct RecordsCase {
    std::string name;
    std::string tools;
    std::string message;
};

class RecordsRefusal : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(RecordsRefusal, RefusesWithItsMessage) {
    const Part part{"1_data", std::nullopt, "", GetParam().tools, true};
    expect_refusal([&] { _records(part); }, GetParam().message);
}

// The cases after the root table mark the edge of what may follow it: a semicolon and then a NUL
// pass in the Editability cases, but the reverse order or a second NUL is refused. Two StyledText
// inputs in one tool are refused outright, unlike duplicate tools, which merely become read-only.
// It makes no difference whether both stand in one Inputs table or in two.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordsRefusal,
    ::testing::Values(
        RecordsCase{"NoRootTable", "return x", "No Fusion tool table"},
        RecordsCase{"NulThenSemicolon", "{ }" + std::string(1, '\0') + ";",
                    "Unsupported expression after Fusion root table"},
        RecordsCase{"TwoNuls", "{ }" + std::string(2, '\0'),
                    "Unsupported expression after Fusion root table"},
        RecordsCase{"NameAfterRoot", "{ } x", "Unsupported expression after Fusion root table"},
        RecordsCase{"SecondTable", "{ } { }", "Unsupported expression after Fusion root table"},
        RecordsCase{"TwoStyledTextsInOneTool",
                    one_tool(fx::styled_input("\"a\"") + fx::styled_input("\"b\"")),
                    "Ambiguous duplicate Fusion text inputs"},
        RecordsCase{
            "StyledTextInTwoInputsTables",
            "{ T = TextPlus { Inputs = { StyledText = \"a\" }, Inputs = { StyledText = \"b\" } } }",
            "Ambiguous duplicate Fusion text inputs"},
        RecordsCase{"PairingPassesThrough", "{ a = ( }", "Unbalanced Fusion tables"}),
    CaseName{});

TEST(Scan, RefusalsOfTheWalkFailTheWholePayload) {
    // The first part is readable and has a title, the second has a name after its root table. No
    // partial list comes back: one bad part refuses the payload.
    const std::string good = fx::tools_text({fx::text_plus("T", "\"a\"")});
    const std::string bad = "{ } x";
    const std::string container = fx::qt_map(
        {{"1_data", fx::QtValue::byte_array(good)}, {"2_data", fx::QtValue::byte_array(bad)}});
    expect_refusal([&] { scan_composition(fx::to_hex(container)); },
                   "Unsupported expression after Fusion root table");
}

TEST(Records, IdentifierSizesAreBoundedOverThePayload) {
    // A long key above many tools would repeat in every id.
    std::string tools;
    // Distinct names, so the tools are ordinary rows and not duplicates.
    for (int i = 0; i < 40; ++i) {
        tools += fx::text_plus("T" + std::to_string(i), "\"x\"");
    }
    // The text is little more than 1 MiB, but the 1 MiB key would be copied into the id of each of
    // the 40 tools, about 40 MiB in total. The limit on the input size alone would not stop that
    // growth.
    const std::string text = "{ [\"" + std::string(1024 * 1024, 'k') +
                             "\"] = GroupOperator { Tools = ordered() { " + tools + " } } }";
    const Part part{"composition", std::nullopt, "", text, false};
    expect_refusal([&] { _records(part); }, "Fusion title identifiers exceed size limit");
}

} // namespace
