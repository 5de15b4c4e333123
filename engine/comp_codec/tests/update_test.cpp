/*
 * Checks that editing titles rewrites their Lua literals and leaves the rest of the payload as it
 * was. A typical test scans a payload, builds an edit map and a map of the original texts from the
 * rows, calls update_composition and scans the result again. The expected bytes are rebuilt
 * independently with the fx builders, so a mistake shared by the codec's reader and writer still
 * shows. Refusal cases use a small payload with one editable and one driven title, and the Quote
 * cases test the literal writer alone.
 */
#include "case_name.hpp"
#include "composition_fixture.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

namespace fx = test_support::fusion;
using comp_codec::scan_composition;
using comp_codec::update_composition;
using comp_codec::detail::_decode_short;
using comp_codec::detail::_quote;
using comp_codec::detail::Token;
using comp_codec::detail::TokenKind;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;
using comp_codec_tests::expect_value_error;
using core::Json;

// The new text of the round trips: Cyrillic, both quotes, backslashes, line breaks.
const std::string NEW_TEXT = "Привет, \"мир\" — it's\nC:\\путь\\\r\n\tконец";
// The same written as a double-quoted literal, by hand.
const std::string NEW_LITERAL = R"("Привет, \"мир\" — it's\nC:\\путь\\\r\n\tконец")";

// Requires `from` to occur exactly once, so that an expected text cannot be changed in the wrong
// place. The second search starts one byte on and would also notice an overlapping match. The
// checks do not stop the function: when nothing is found, replace throws std::out_of_range for the
// position npos.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// A request for one title, from its id to the new text; originals_of builds the matching second
// argument.
Json edit(const Json& title, const std::string& text) {
    Json edits = Json::object();
    edits[title["id"].get<std::string>()] = text;
    return edits;
}

// Takes in every row, read-only ones included. Originals for titles that are not being edited do
// no harm, so tests pass the whole map with a single edit.
Json originals_of(const Json& titles) {
    Json originals = Json::object();
    for (const Json& title : titles) {
        originals[title["id"].get<std::string>()] = title["original_text"];
    }
    return originals;
}

// The rows of `before` with the row `id` reading `text`.
Json with_text(Json before, const std::string& id, const std::string& text) {
    // Other rows stay as they were, so comparing the result with a new scan also proves that no
    // neighbour changed.
    for (Json& title : before) {
        if (title["id"] == id) {
            title["original_text"] = text;
        }
    }
    return before;
}

// Four rows whose order the tests rely on: 0 is double-quoted, 1 is in apostrophes inside a group,
// 2 is driven by an expression and read-only, 3 is a long bracket inside a macro.
std::string export_tools() {
    return fx::tools_text({
        fx::text_plus("Template", "\"Исходный текст\""),
        fx::group("Group1", {fx::text_plus("[\"Подпись\"]", "'в группе'")}),
        fx::tool("Driven", "StyledText = Input { Expression = \"Template.StyledText\", },"),
        fx::group("Macro1", {fx::text_plus("Text1", "[[длинная\nстрока]]", "Text3D")},
                  "MacroOperator"),
    });
}

TEST(Update, ExportRoundTripChangesOnlyTheLiteral) {
    const std::string tools = export_tools();
    const std::string payload = fx::export_payload(tools);
    const Json before = scan_composition(payload);
    ASSERT_EQ(before.size(), 4u);
    EXPECT_FALSE(before[2]["editable"].get<bool>());

    const std::string id = before[0]["id"].get<std::string>();
    const std::string result =
        update_composition(payload, edit(before[0], NEW_TEXT), originals_of(before));

    // Same ids, only the edited text changed.
    EXPECT_EQ(scan_composition(result), with_text(before, id, NEW_TEXT));
    // Lower-case hex of a qCompress wrapper whose length matches what it inflates to.
    EXPECT_EQ(result, fx::to_hex(fx::from_hex(result)));
    // The first four bytes are the big-endian length of the inflated data and the zlib stream
    // follows, hence substr(4) for the one and substr(0, 4) for the other.
    const std::string wrapped = fx::from_hex(result);
    const std::string container = fx::zlib_inflate(wrapped.substr(4));
    EXPECT_EQ(fx::be32(static_cast<std::uint32_t>(container.size())), wrapped.substr(0, 4));
    // The container is the fixture's own layout for the tool text with only the literal
    // replaced: same map entries, header, lengths and every other character of the text.
    const std::string expected_tools = replace_once(tools, "\"Исходный текст\"", NEW_LITERAL);
    EXPECT_EQ(container, fx::export_container(expected_tools));
}

TEST(Update, EveryLiteralFormReadsBack) {
    const std::string tools = export_tools();
    const std::string payload = fx::export_payload(tools);
    const Json before = scan_composition(payload);
    // Row 0 is covered by the test above, and row 2 is read-only and would be refused.
    for (const std::size_t index : {1u, 3u}) {
        const std::string result =
            update_composition(payload, edit(before[index], NEW_TEXT), originals_of(before));
        const std::string id = before[index]["id"].get<std::string>();
        EXPECT_EQ(scan_composition(result), with_text(before, id, NEW_TEXT));
    }
    // An apostrophe literal keeps its quote; a long bracket becomes a double-quoted literal.
    const std::string in_group =
        update_composition(payload, edit(before[1], "it's \"x\""), originals_of(before));
    // In apostrophes it's needs a backslash and "x" does not; in the double-quoted literal below
    // it is the other way round. Both come from the same new text.
    EXPECT_EQ(fx::zlib_inflate(fx::from_hex(in_group).substr(4)),
              fx::export_container(replace_once(tools, "'в группе'", R"('it\'s "x"')")));
    const std::string in_macro =
        update_composition(payload, edit(before[3], "it's \"x\""), originals_of(before));
    EXPECT_EQ(fx::zlib_inflate(fx::from_hex(in_macro).substr(4)),
              fx::export_container(replace_once(tools, "[[длинная\nстрока]]", R"("it's \"x\"")")));
}

TEST(Update, TwoLiteralsInTwoPartsEachWithItsOwnLengths) {
    const std::string first =
        fx::tools_text({fx::text_plus("A", "\"один\""), fx::text_plus("B", "\"два\"")});
    // The second part starts with a UTF-8 byte order mark, which has to be in the result as well.
    const std::string second = "\xEF\xBB\xBF" + fx::tools_text({fx::text_plus("C", "\"три\"")});
    // Builds both the payload and the expected result, so the two differ just in the tool texts.
    // The second part is compressed here, so the byte comparison holds only while the codec
    // compresses exactly as the fixture does.
    const auto container_of = [](const std::string& plain, const std::string& compressed) {
        return fx::qt_map({{"count", fx::QtValue::int32(2)},
                           {"1_data", fx::QtValue::byte_array(plain)},
                           {"1_name", fx::QtValue::string("Первый")},
                           {"2_data", fx::QtValue::byte_array(fx::fusion_compressed(compressed))},
                           {"2_name", fx::QtValue::string("Second")}});
    };
    const std::string payload = fx::to_hex(container_of(first, second), true);
    const Json before = scan_composition(payload);
    ASSERT_EQ(before.size(), 3u);
    Json edits = Json::object();
    // B is put in before A, although A comes first in the text. In UTF-8 A shrinks from 8 bytes to
    // 1 and B grows from 6 to 42. Writing A first would move B's literal back by 7 bytes, so
    // positions from the scan must not be applied to text that has already shifted.
    edits[before[1]["id"].get<std::string>()] = "второй текст подлиннее";
    edits[before[0]["id"].get<std::string>()] = "1";
    // An empty replacement is valid and leaves an empty literal; the title does not disappear.
    edits[before[2]["id"].get<std::string>()] = "";
    const std::string result = update_composition(payload, edits, originals_of(before));
    // No qCompress wrapper was there, none is added; the map is rebuilt with new lengths.
    EXPECT_EQ(
        fx::from_hex(result),
        container_of(replace_once(replace_once(first, "\"два\"", "\"второй текст подлиннее\""),
                                  "\"один\"", "\"1\""),
                     replace_once(second, "\"три\"", "\"\"")));
    // Rows are filled in by scan order, not by the order of the edits, since an update must not
    // reorder titles.
    Json after = before;
    after[0]["original_text"] = "1";
    after[1]["original_text"] = "второй текст подлиннее";
    after[2]["original_text"] = "";
    EXPECT_EQ(scan_composition(result), after);
}

TEST(Update, BareTextKeepsEveryByteOutsideTheLiteral) {
    // Surrounds the root table with things a rewrite could lose: a byte order mark and line break
    // before it, a comment, semicolon and NUL after it.
    const std::string tools = "\xEF\xBB\xBF\r\n" +
                              fx::tools_text({fx::text_plus("T", "\"старый\"")}) +
                              " -- комментарий\n;" + std::string(1, '\0');
    const std::string payload = fx::to_hex(tools, true, "\n");
    const Json before = scan_composition(payload);
    const std::string result =
        update_composition(payload, edit(before[0], NEW_TEXT), originals_of(before));
    // The payload was written with extra formatting arguments and the expected hex with the
    // defaults: a changed payload is written anew, and just the decoded bytes are kept.
    EXPECT_EQ(result, fx::to_hex(replace_once(tools, "\"старый\"", NEW_LITERAL)));
}

TEST(Update, NothingToChangeGivesTheInputBack) {
    const std::string payload =
        fx::to_hex(fx::tools_text({fx::text_plus("T", "\"a\"")}), true, " ");
    const Json before = scan_composition(payload);
    EXPECT_EQ(update_composition(payload, Json::object(), Json::object()), payload);
    // With no edits the payload is not even decoded, so text that is not hex comes back untouched.
    EXPECT_EQ(update_composition("not hex at all", Json::object(), Json::object()),
              "not hex at all");
    // An edit equal to the present text returns the original string, with its own hex formatting,
    // instead of a rebuilt one.
    EXPECT_EQ(update_composition(payload, edit(before[0], "a"), originals_of(before)), payload);
    // The request is still checked before anything is found equal.
    Json edits = edit(before[0], "a");
    edits["[\"composition\",\"missing\"]"] = "x";
    expect_value_error([&] { update_composition(payload, edits, originals_of(before)); },
                       "ValueError", "Fusion text input not found: [\"composition\",\"missing\"]");
}

TEST(Update, ArgumentsMustBeMaps) {
    // An empty payload and, in the second call, an empty edit map show that the argument types are
    // checked before any early return.
    EXPECT_THROW(update_composition("", Json::array(), Json::object()), core::TypeError);
    EXPECT_THROW(update_composition("", Json::object(), "x"), core::TypeError);
}

TEST(Update, CallersMapsAreNotChanged) {
    const std::string payload = fx::export_payload(export_tools());
    const Json before = scan_composition(payload);
    const Json edits = edit(before[0], "новое");
    const Json originals = originals_of(before);
    // Separate copies taken before the call, to compare with afterwards.
    const Json edits_copy = edits;
    const Json originals_copy = originals;
    update_composition(payload, edits, originals);
    EXPECT_EQ(edits, edits_copy);
    EXPECT_EQ(originals, originals_copy);
}

// One request that must fail. `kind` is the name reported by the error, which tells a plain
// ValueError from its more specific forms.
struct UpdateCase {
    std::string name;
    std::string payload;
    Json edits;
    Json originals;
    std::string kind;
    std::string message;
};

class UpdateRefusal : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateRefusal, RefusesWithItsMessage) {
    const UpdateCase& c = GetParam();
    // expect_value_error catches core::ValueError, so it also takes the
    // UnsupportedCompositionError cases; `kind` then tells them apart.
    expect_value_error([&] { update_composition(c.payload, c.edits, c.originals); }, c.kind,
                       c.message);
}

// T is editable with the text a. D has the literal d but also an Expression, so it can be found
// but not edited.
const std::string SIMPLE = fx::to_hex(
    fx::tools_text({fx::text_plus("T", "\"a\""),
                    fx::tool("D", "StyledText = Input { Value = \"d\", Expression = \"x\", },")}));
// Written out by hand, not taken from a scan, so a change of the id format fails here too. The
// first element is "composition" because SIMPLE is bare text.
const std::string T_ID = R"(["composition","Tools","T","StyledText"])";
const std::string D_ID = R"(["composition","Tools","D","StyledText"])";

// The value is Json and not a string, so cases can pass a number where a text belongs.
Json map_of(const std::string& id, const Json& value) {
    Json map = Json::object();
    map[id] = value;
    return map;
}

// DrivenInputUnchanged asks for the text D already has and is refused all the same, so being
// read-only is decided before equality. A missing, different or non-string original gives one and
// the same message. The NUL case passes the length 3, as the literal would otherwise end after a.
// The length 2097153 is one byte over 2 MiB, and ED A0 80 is the byte form of the surrogate
// U+D800, which UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(
    Requests, UpdateRefusal,
    ::testing::Values(
        UpdateCase{"UnknownId", SIMPLE, map_of("x", "b"), map_of("x", "a"), "ValueError",
                   "Fusion text input not found: x"},
        UpdateCase{"EmptyPayload", "", map_of(T_ID, "b"), map_of(T_ID, "a"), "ValueError",
                   "Fusion text input not found: " + T_ID},
        UpdateCase{"DrivenInput", SIMPLE, map_of(D_ID, "e"), map_of(D_ID, "d"),
                   "UnsupportedCompositionError", std::string(comp_codec::READ_ONLY_REASON)},
        UpdateCase{"DrivenInputUnchanged", SIMPLE, map_of(D_ID, "d"), map_of(D_ID, "d"),
                   "UnsupportedCompositionError", std::string(comp_codec::READ_ONLY_REASON)},
        UpdateCase{"MissingOriginal", SIMPLE, map_of(T_ID, "b"), Json::object(), "ValueError",
                   "Fusion text changed since extraction: " + T_ID},
        UpdateCase{"ChangedOriginal", SIMPLE, map_of(T_ID, "b"), map_of(T_ID, "z"), "ValueError",
                   "Fusion text changed since extraction: " + T_ID},
        UpdateCase{"OriginalNotAText", SIMPLE, map_of(T_ID, "b"), map_of(T_ID, 1), "ValueError",
                   "Fusion text changed since extraction: " + T_ID},
        UpdateCase{"ReplacementNotAText", SIMPLE, map_of(T_ID, 5), map_of(T_ID, "a"), "ValueError",
                   "Fusion replacement text must be a string"},
        UpdateCase{"ReplacementWithNul", SIMPLE, map_of(T_ID, std::string("a\0b", 3)),
                   map_of(T_ID, "a"), "ValueError", "Embedded NUL is unsupported in title text"},
        UpdateCase{"ReplacementTooLong", SIMPLE, map_of(T_ID, std::string(2097153, 'x')),
                   map_of(T_ID, "a"), "ValueError", "Fusion title text exceeds 2 MiB"},
        UpdateCase{"ReplacementNotUtf8", SIMPLE, map_of(T_ID, "\xED\xA0\x80"), map_of(T_ID, "a"),
                   "UnicodeEncodeError",
                   "'utf-8' codec can't encode characters: surrogates not allowed"},
        UpdateCase{"UnreadablePayload", "0g", map_of(T_ID, "b"), map_of(T_ID, "a"),
                   "UnsupportedCompositionError", "Invalid CompositionBA hex"}),
    CaseName{});

// The accepted side of the limit, one byte below the ReplacementTooLong case. Scanning the result
// shows that reading allows the same length as writing.
TEST(Update, ReplacementOfExactlyTwoMebibytes) {
    const std::string text(2097152, 'x');
    const std::string result = update_composition(SIMPLE, map_of(T_ID, text), map_of(T_ID, "a"));
    EXPECT_EQ(scan_composition(result)[0]["original_text"], text);
}

// A tool text of `size` bytes whose bulk is a comment after the root table.
std::string padded_tools(std::size_t size) {
    std::string text = fx::tools_text({fx::text_plus("T", "\"a\"")}) + " --[[";
    // Leaves two bytes for the closing brackets, so the result has exactly `size` bytes. `size`
    // must exceed the fixed text by at least those two, or the unsigned subtraction wraps round.
    text.append(size - text.size() - 2, 'x');
    return text + "]]";
}

TEST(Update, RebuiltSizesAreBounded) {
    // Sizes are set relative to the codec's own constant, so the test follows if that limit
    // changes.
    const std::size_t limit = static_cast<std::size_t>(comp_codec::MAX_RAW_BYTES);
    const std::string id = R"(["1_data","Tools","T","StyledText"])";
    // A compressed part whose new text would pass the limit: a plain value error.
    const std::string compressed = fx::to_hex(fx::qt_map(
        {{"1_data", fx::QtValue::byte_array(fx::fusion_compressed(padded_tools(limit - 1000)))}}));
    expect_value_error(
        [&] {
            // The part starts 1000 bytes below the limit, and replacing one letter by 2000 adds
            // 1999, which ends 999 bytes above it. The new text itself is far below 2 MiB, so its
            // own limit plays no role.
            update_composition(compressed, map_of(id, std::string(2000, 'b')), map_of(id, "a"));
        },
        "ValueError", "Fusion composition exceeds size limit");
    // Two plain parts whose container would pass the limit.
    const std::string plain = fx::to_hex(
        fx::qt_map({{"1_data", fx::QtValue::byte_array(padded_tools(limit / 2))},
                    {"2_data", fx::QtValue::byte_array(padded_tools(limit / 2 - 1000))}}));
    // Each part stays near half the limit and passes by itself. Together they start about 1000
    // bytes below it, and the added 1999 bytes carry the container over, which has its own
    // message.
    expect_value_error(
        [&] { update_composition(plain, map_of(id, std::string(2000, 'b')), map_of(id, "a")); },
        "ValueError", "Fusion container exceeds size limit");
}

// A string token with zero positions; the Quote cases vary nothing but its text, whose opening
// characters decide the form of the new literal.
Token literal(const std::string& text) {
    return Token{text, 0, 0, TokenKind::string, 0};
}

// `original` is the literal being replaced, `literal` the exact text expected in its place.
struct QuoteCase {
    std::string name;
    std::string text;
    std::string original;
    std::string literal;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, WritesTheLiteralAndReadsItBack) {
    const QuoteCase& c = GetParam();
    const std::string written = _quote(c.text, literal(c.original));
    EXPECT_EQ(written, c.literal);
    // Reading back guards against an expected literal that is itself mistyped: it has to decode to
    // the text it came from.
    EXPECT_EQ(_decode_short(written), c.text);
}

// Control characters take three decimal digits because of what may follow. The character 1 before
// the digit 5 becomes \0015; the short form \15 would be read as the single character 15. For the
// same reason the C++ string is split after \x01, or the 5 would join the hex escape. Bytes 1b and
// 7f become 27 and 127 in decimal. Characters outside ASCII are written as they are.
INSTANTIATE_TEST_SUITE_P(
    Texts, Quote,
    ::testing::Values(QuoteCase{"DoubleQuoted", "a\"b'c", "\"x\"", R"("a\"b'c")"},
                      QuoteCase{"Apostrophes", "a\"b'c", "'x'", R"('a"b\'c')"},
                      QuoteCase{"LongBracketBecomesDoubleQuoted", "a\"]]", "[[x]]", R"("a\"]]")"},
                      QuoteCase{"LineBreaksAndTab", "a\r\nb\tc\n", "\"\"", R"("a\r\nb\tc\n")"},
                      QuoteCase{"Backslashes", "C:\\a\\\\", "\"\"", R"("C:\\a\\\\")"},
                      QuoteCase{"ControlsAsThreeDigits",
                                "\x01"
                                "5\x1b\x7f",
                                "\"\"", R"("\0015\027\127")"},
                      QuoteCase{"NonAsciiKept", "Ёжик \u00a0\u2028😀", "\"\"",
                                "\"Ёжик \u00a0\u2028😀\""},
                      QuoteCase{"Empty", "", "'x'", "''"}),
    CaseName{});

} // namespace
