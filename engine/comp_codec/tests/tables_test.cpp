/*
 * Checks the layer that turns Lua source into tokens, pairs the brackets and splits a table body
 * into fields. body_of flattens the fields of the root table into plain strings, which the Fields
 * cases compare with expected lists. The LuaTables tests look at pair indexes and the nesting
 * limit, and the Pairing cases at the messages of sources refused during construction. Expected
 * indexes count tokens, not characters, and comments take up no token.
 */
#include "case_name.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

using comp_codec::detail::Field;
using comp_codec::detail::LuaTables;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;

// Fields of the first table of `source`, with each value written as its token texts.
struct Seen {
    // Decoded text for a string key in brackets, or # and the field's position when there is no
    // key.
    std::string key;
    std::string value;
    // The brace and its token index, so "{3" says that the value's table opens at token 3. Without
    // the index, a nested brace could be mistaken for the right one.
    std::optional<std::string> table_text;
    std::optional<std::string> constructor;

    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print readable fields; a dash stands for an absent table or
// constructor.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << seen.key << " = " << seen.value << " table "
               << seen.table_text.value_or("-") << " constructor " << seen.constructor.value_or("-")
               << "}";
}

std::vector<Seen> body_of(const std::string& source) {
    const LuaTables tables(source);
    std::vector<Seen> out;
    // Token 0 is the root's opening brace, so each source has to start with its table.
    for (const Field& field : tables.fields(0)) {
        Seen seen{std::string(field.key), "", std::nullopt,
                  field.constructor ? std::optional<std::string>(*field.constructor)
                                    : std::nullopt};
        // `end` is exclusive. Texts are joined without spaces, which is why f(1, 2) is expected as
        // f(1,2).
        for (std::size_t i = field.begin; i < field.end; ++i) {
            seen.value += tables.tokens()[i].text;
        }
        if (field.table) {
            seen.table_text =
                std::string(tables.tokens()[*field.table].text) + std::to_string(*field.table);
        }
        out.push_back(seen);
    }
    return out;
}

struct FieldsCase {
    std::string name;
    std::string source;
    std::vector<Seen> fields;
};

class Fields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(Fields, SplitsTheBody) {
    EXPECT_EQ(body_of(GetParam().source), GetParam().fields);
}

// Position numbers count keyed fields too: in { a = 1, 2, 3 } the unkeyed values are #1 and #2,
// because a took position 0. An empty value still makes a field, but separators alone make none. A
// forgotten separator is no error here: a = 1 b = 2 becomes one field a with the value 1b=2. For
// ordered() { 1 } the table is the brace at token 6, after the root brace, a, =, ordered and the
// two parentheses.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Fields,
    ::testing::Values(
        FieldsCase{"Empty", "{}", {}}, FieldsCase{"SeparatorsOnly", "{ , ; ,, }", {}},
        FieldsCase{"TrailingAndMixedSeparators",
                   "{ a = 1; b = 2, }",
                   {{"a", "1", {}, {}}, {"b", "2", {}, {}}}},
        FieldsCase{"EmptyValue", "{ a = , b = 2 }", {{"a", "", {}, {}}, {"b", "2", {}, {}}}},
        FieldsCase{"UnkeyedFieldsCountEveryField",
                   "{ a = 1, 2, 3 }",
                   {{"a", "1", {}, {}}, {"#1", "2", {}, {}}, {"#2", "3", {}, {}}}},
        FieldsCase{"BracketedStringKeyIsDecoded",
                   "{ [ \"Т\\tи\" ] = 1, [\"\"] = 2 }",
                   {{"Т\tи", "1", {}, {}}, {"", "2", {}, {}}}},
        FieldsCase{"BracketedOtherKeysJoinTheirTexts",
                   "{ [1.5] = 1, [ x ] = 2, [a --c\n b] = 3 }",
                   {{"1.5", "1", {}, {}}, {"x", "2", {}, {}}, {"ab", "3", {}, {}}}},
        FieldsCase{"BracketWithoutEqualsHasNoKey", "{ [1] }", {{"#0", "[1]", {}, {}}}},
        FieldsCase{"BareTable", "{ a = { 1 } }", {{"a", "{1}", "{3", {}}}},
        FieldsCase{"NamedTable", "{ a = Input { 1 } }", {{"a", "Input{1}", "{4", "Input"}}},
        FieldsCase{"NamedGroupThenTable",
                   "{ a = ordered() { 1 } }",
                   {{"a", "ordered(){1}", "{6", "ordered"}}},
        FieldsCase{"NameAndGroupAlone", "{ a = f(x) }", {{"a", "f(x)", {}, {}}}},
        FieldsCase{"SeparatorsInsideNestedBracketsDoNotSplit",
                   "{ a = f(1, 2), b = { 3; 4 }, c = [[,]] }",
                   {{"a", "f(1,2)", {}, {}}, {"b", "{3;4}", "{12", {}}, {"c", "[[,]]", {}, {}}}},
        FieldsCase{"MissingSeparatorJoinsItems", "{ a = 1 b = 2 }", {{"a", "1b=2", {}, {}}}},
        FieldsCase{"DoubleEqualsKeepsTheSecond", "{ a == 1 }", {{"a", "=1", {}, {}}}},
        FieldsCase{"BracketsInLiteralsAndCommentsDoNotPair",
                   "{ a = \"{[(\", -- )]}\n b = 1 }",
                   {{"a", "\"{[(\"", {}, {}}, {"b", "1", {}, {}}}}),
    CaseName{});

TEST(LuaTables, PairsEveryOpeningBracket) {
    // Tokens are { a = f ( x ) [ 1 ] }, numbered 0 to 10, so the brackets open at 0, 4 and 7. An
    // ordinary token such as the name at 1 holds NO_PAIR.
    const LuaTables tables("{ a = f(x)[1] }");
    const auto& pairs = tables.pairs();
    EXPECT_EQ(pairs[0], 10u);
    EXPECT_EQ(pairs[4], 6u);
    EXPECT_EQ(pairs[7], 9u);
    EXPECT_EQ(pairs[1], LuaTables::NO_PAIR);
}

std::string nested(std::size_t depth) {
    return std::string(depth, '{') + std::string(depth, '}');
}

TEST(LuaTables, NestingLimitIsInclusive) {
    EXPECT_NO_THROW(LuaTables(nested(120)));
    // All three kinds count together ("[ [" keeps the lexer from seeing a long bracket).
    std::string mixed;
    for (int i = 0; i < 60; ++i) {
        mixed += "( [ ";
    }
    // Sixty rounds open 120 brackets, which still fit; this brace is the 121st. Nothing before it
    // is closed either, so the limit must be reported before the end of the source is reached.
    mixed += "{}";
    expect_refusal([&] { LuaTables tables(mixed); }, "Fusion table nesting exceeds limit");
}

struct PairingCase {
    std::string name;
    std::string source;
    std::string message;
};

class Pairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, RefusesWithItsMessage) {
    // Constructing the object is enough to refuse; no field has to be read.
    expect_refusal([&] { LuaTables tables(GetParam().source); }, GetParam().message);
}

// In { [ ) } the parenthesis meets an open square bracket, so counting brackets is not enough; the
// kinds must match in order. A close too many and a close too few have different messages.
INSTANTIATE_TEST_SUITE_P(
    Sources, Pairing,
    ::testing::Values(PairingCase{"TooDeep", nested(121), "Fusion table nesting exceeds limit"},
                      PairingCase{"WrongKindClosed", "{ [ ) }", "Unbalanced Fusion tables"},
                      PairingCase{"CloseWithNothingOpen", "}", "Unbalanced Fusion tables"},
                      PairingCase{"NeverClosed", "{ a = { 1 }", "Unclosed Fusion table"},
                      PairingCase{"LexerMessagesPassThrough", "{ a = \"x }",
                                  "Unclosed Lua string"}),
    CaseName{});

} // namespace
