/*
 * Exercises the XML reader that ties elements to raw byte offsets, together with its text
 * escaping, splicing and declared-encoding support. Tables of named cases feed parameterised
 * GoogleTest tests, while single tests cover what a row cannot express, such as pointer links and
 * very large inputs. The functions meet in a round trip: a parse yields content offsets, escaped
 * text is spliced between them, and the result is parsed again. The refusal tables compare whole
 * messages, so rewording an error in the library breaks rows here.
 */
#include "span_xml/span_xml.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using span_xml::parse_with_spans;

// Names each case of a table after its `name` field.
struct CaseName {
    // Works for any case struct whose `name` converts to a string. GoogleTest wants these names
    // unique within a suite and made of letters, digits and underscores.
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

// One document and the spans expected from it, listed in the order of their start tags.
struct SpanCase {
    const char* name;
    std::string xml;
    // tag, start, content_start, content_end, end, parent index (-1 for none), text
    struct Expected {
        // The local name: `<a:Title>` is expected as "Title".
        std::string tag;
        // Byte offsets into the raw input, with both ends one past the last byte. For `<x></x>`
        // they are 0, 3, 3, 7; a self-closing tag has its content start and end at the tag's own
        // end.
        std::size_t start, content_start, content_end, end;
        // Index into this same list, so a parent has to be listed before its children.
        int parent;
        // Decoded text, which can be shorter than the raw range: `&lt;&#x41;&amp;` takes 15 bytes
        // and reads as three characters.
        std::string text;
    };
    std::vector<Expected> spans;
};

class SpanTable : public testing::TestWithParam<SpanCase> {};

// Compares the flat span list by index, then follows the pointers from a span to its element and
// to its parent span.
TEST_P(SpanTable, OffsetsTagsAndTextMatch) {
    const SpanCase& c = GetParam();
    const span_xml::SpannedXml parsed = parse_with_spans(c.xml);
    // Fatal on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(parsed.spans.size(), c.spans.size());
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
        const auto& want = c.spans[i];
        const span_xml::Span& got = parsed.spans[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(got.tag, want.tag);
        EXPECT_EQ(got.start, want.start);
        EXPECT_EQ(got.content_start, want.content_start);
        EXPECT_EQ(got.content_end, want.content_end);
        EXPECT_EQ(got.end, want.end);
        // Fatal, since the next two checks dereference the pointer.
        ASSERT_NE(got.element, nullptr);
        EXPECT_EQ(got.element->tag, want.tag);
        EXPECT_EQ(got.element->text, want.text);
        if (want.parent < 0) {
            EXPECT_EQ(got.parent, nullptr);
        } else {
            // Compares addresses, not contents: a parent link must point at the entry inside this
            // very `spans` vector.
            EXPECT_EQ(got.parent, &parsed.spans[static_cast<std::size_t>(want.parent)]);
        }
    }
    // The outermost element starts first, so its span is at the front of the list.
    EXPECT_EQ(&parsed.root(), parsed.spans.front().element);
}

// Offsets count raw bytes while text is what an XML parser reports. "crlf_counts_raw" has content
// from 3 to 7, four bytes, yet reads as the three characters "a\nb"; a byte order mark moves the
// root's start to 3. An element's text stops at its first child, so "tail" and "more" appear in no
// row, but comments and processing instructions do not end it: "1", "2" and "3" join into "123".
INSTANTIATE_TEST_SUITE_P(
    Spans, SpanTable,
    testing::Values(
        SpanCase{"prefixed_nested",
                 "<a:Title x='1'><b:Text>Hi</b:Text></a:Title>",
                 {{"Title", 0, 15, 34, 44, -1, ""}, {"Text", 15, 23, 25, 34, 0, "Hi"}}},
        SpanCase{"self_closing", "<x/>", {{"x", 0, 4, 4, 4, -1, ""}}},
        SpanCase{"empty_element", "<x></x>", {{"x", 0, 3, 3, 7, -1, ""}}},
        SpanCase{"quoted_gt", "<x a='1>2'>t</x>", {{"x", 0, 11, 12, 16, -1, "t"}}},
        SpanCase{"double_quoted_gt", "<x a=\">\" b='\"'>t</x>", {{"x", 0, 15, 16, 20, -1, "t"}}},
        SpanCase{"cdata_is_text", "<x><![CDATA[<y>]]></x>", {{"x", 0, 3, 18, 22, -1, "<y>"}}},
        SpanCase{"crlf_counts_raw", "<x>a\r\nb</x>", {{"x", 0, 3, 7, 11, -1, "a\nb"}}},
        SpanCase{"byte_order_mark", "\xEF\xBB\xBF<x/>", {{"x", 3, 7, 7, 7, -1, ""}}},
        SpanCase{"declaration_and_comment",
                 "<?xml version='1.0'?>\n<!-- <y> --><x>1<!--c-->2<?pi <z/>?>3</x>",
                 {{"x", 34, 37, 59, 63, -1, "123"}}},
        SpanCase{"references_decoded", "<x>&lt;&#x41;&amp;</x>", {{"x", 0, 3, 18, 22, -1, "<A&"}}},
        SpanCase{"namespace_default",
                 "<x xmlns='urn:a'><y/></x>",
                 {{"x", 0, 17, 21, 25, -1, ""}, {"y", 17, 21, 21, 21, 0, ""}}},
        SpanCase{"prefixes_may_differ", "<p:x></q:x>", {{"x", 0, 5, 5, 11, -1, ""}}},
        SpanCase{"double_colon_names",
                 "<Gallery::GyGallery><Gallery::Still>s</Gallery::Still></Gallery::GyGallery>",
                 {{"GyGallery", 0, 20, 54, 75, -1, ""}, {"Still", 20, 36, 37, 54, 0, "s"}}},
        SpanCase{"text_before_first_child_only",
                 "<r>a<c>b</c>tail<d/>more</r>",
                 {{"r", 0, 3, 24, 28, -1, "a"},
                  {"c", 4, 7, 8, 12, 0, "b"},
                  {"d", 16, 20, 20, 20, 0, ""}}},
        SpanCase{"stray_lt_in_attribute_free_text",
                 "<r a='x'>1 &lt; 2</r>",
                 {{"r", 0, 9, 17, 21, -1, "1 < 2"}}}),
    CaseName());

TEST(SpanXml, ChildrenListTheDirectChildrenInOrder) {
    const auto parsed = parse_with_spans("<r><a><b/></a><c/></r>");
    // Start-tag order gives r, a, b, c at indexes 0 to 3; the lookups below rely on it.
    ASSERT_EQ(parsed.spans.size(), 4u);
    const span_xml::Span& root = parsed.spans[0];
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0]->tag, "a");
    EXPECT_EQ(root.children[1]->tag, "c");
    EXPECT_EQ(root.children[0]->children[0]->tag, "b");
    // The element tree keeps its own child list, which has to agree with the one on the spans.
    EXPECT_EQ(parsed.root().children.size(), 2u);
    // Same address expected: the span and the tree share one element object.
    EXPECT_EQ(parsed.root().find("c"), parsed.spans[3].element);
}

TEST(SpanXml, AttributesKeepTheirQualifiedNames) {
    // Tags lose their prefix but attributes keep theirs, so "p:x" is found and plain "x" is not.
    // Values are decoded like text.
    const auto tree = span_xml::parse_span_xml("<a:r p:x='1' y=\"2 &amp; 3\"/>");
    EXPECT_EQ(tree.root().tag, "r");
    // Must hold before the dereference on the next line.
    ASSERT_NE(tree.root().get("p:x"), nullptr);
    EXPECT_EQ(*tree.root().get("p:x"), "1");
    EXPECT_EQ(*tree.root().get("y"), "2 & 3");
    EXPECT_EQ(tree.root().get("x"), nullptr);
}

// Text far longer than one feed piece, with references around every cut, reads back whole.
TEST(SpanXml, LongTextSurvivesTheFeedCuts) {
    std::string body;
    std::string expected;
    // One unit is 18 raw bytes and reads back as 9, so the body passes 3 MiB while the expected
    // text is half as long.
    while (body.size() < (std::size_t{3} << 20)) {
        body += "abc&amp;&#x44;xyz ";
        expected += "abc&Dxyz ";
    }
    const std::string xml = "<r><t>" + body + "</t></r>";
    const auto parsed = parse_with_spans(xml);
    ASSERT_EQ(parsed.spans.size(), 2u);
    EXPECT_EQ(parsed.spans[1].element->text, expected);
    // The 6 is the length of `<r><t>`. The offset follows the raw body size, not the decoded
    // length.
    EXPECT_EQ(parsed.spans[1].content_end, 6 + body.size());
}

// Many unfinished tags with quotes: every "<" starts a walk that finds no ">" outside
// quotes. The walks share their work, so this ends quickly with a refusal.
TEST(SpanXml, UnfinishedTagsAreRefusedInOnePass) {
    for (const std::string unit : {"<a \"", "<a \"<b '", "<a '<b \"x\" "}) {
        std::string xml = "<r>";
        // With the 4-byte unit this makes about 262,000 tag starts. Walking from each one to the
        // end of the input would take quadratic time, which would show here as a very long run,
        // since no time limit is asserted.
        while (xml.size() < (std::size_t{1} << 20)) {
            xml += unit;
        }
        xml += "></r>";
        EXPECT_THROW((void)parse_with_spans(xml), core::ParseError) << unit;
    }
}

// An input that must be refused, with the complete error text expected.
struct RefusalCase {
    const char* name;
    std::string xml;
    std::string message;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, RaiseParseErrorWithTheirText) {
    const RefusalCase& c = GetParam();
    try {
        (void)parse_with_spans(c.xml);
        // FAIL records the failure and returns; it throws nothing, so the handler below does not
        // see it.
        FAIL() << "accepted";
    } catch (const core::ParseError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
        EXPECT_EQ(error.kind(), "ParseError");
    }
}

// Widens ASCII to UTF-16 by pairing each character with a zero byte: '<' becomes 3C 00, or 00 3C
// in big-endian order. Characters above 0x7F would come out wrong.
std::string utf16(std::string_view ascii, bool bom, bool big_endian = false) {
    std::string out;
    if (bom) {
        out = big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    }
    for (const char c : ascii) {
        out.push_back(big_endian ? '\0' : c);
        out.push_back(big_endian ? c : '\0');
    }
    return out;
}

// Shared by the rows where a document type or entity declaration is the reason for refusal.
const char* const DTD = "DTD/entities are not supported in Resolve projects";

// A root <r> holding `count` - 1 empty elements: `count` elements in all.
std::string elements(std::size_t count) {
    // The root counts as one, so the loop starts at 1: a count of 3 gives `<r><a/><a/></r>`. A
    // count of 0 still yields the root.
    std::string xml = "<r>";
    // The final size is 4 * count + 3 bytes, so appending never reallocates.
    xml.reserve(4 * count + 8);
    for (std::size_t i = 1; i < count; ++i) {
        xml += "<a/>";
    }
    return xml + "</r>";
}

// Several rows fix which refusal wins when more than one applies. A declaration is reported ahead
// of mismatched tags, even in lower case or inside a comment, and unbalanced tags are reported
// ahead of the parser's own complaint about `&bad`. Well-formed UTF-16 without a declaration is
// still refused, because its elements cannot be matched to byte spans. Columns in parser messages
// count from 0: in `<A>&bad;</A>` the reference is at column 3.
INSTANTIATE_TEST_SUITE_P(
    SpanXml, Refusals,
    testing::Values(
        RefusalCase{"doctype", "<!DOCTYPE x><x/>", DTD},
        RefusalCase{"entity_in_comment_lower_case", "<x><!-- <!entity --></x>", DTD},
        RefusalCase{"doctype_after_broken_tags", "<a></b><!doctype", DTD},
        RefusalCase{"utf16_doctype_caught_by_parser",
                    utf16("<?xml version='1.0' encoding='UTF-16'?><!DOCTYPE x [<!ENTITY e "
                          "'boom'>]><x>&e;</x>",
                          true),
                    DTD},
        RefusalCase{"utf16_without_bom_doctype",
                    utf16("<?xml version='1.0' encoding='UTF-16'?><!DOCTYPE x><x/>", false), DTD},
        RefusalCase{
            "utf16be_internal_subset",
            utf16("<!DOCTYPE x [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]><x>&b;</x>", true, true),
            DTD},
        RefusalCase{"utf16_plain_cannot_pair", utf16("<x><y/></x>", true),
                    "Cannot associate XML elements with original byte spans"},
        RefusalCase{"end_tag_mismatch", "<A></B>", "Unbalanced Resolve XML tags"},
        RefusalCase{"end_tag_without_start", "</A>", "Unbalanced Resolve XML tags"},
        RefusalCase{"inner_left_open", "<A><B></A>", "Unbalanced Resolve XML tags"},
        RefusalCase{"unclosed", "<A>", "Unclosed Resolve XML element"},
        RefusalCase{"scan_refusal_before_parser", "<A>&bad</B>", "Unbalanced Resolve XML tags"},
        RefusalCase{"parser_message_with_position", "<A>&bad;</A>",
                    "undefined entity: line 1, column 3"},
        RefusalCase{"parser_refuses_two_roots", "<a/><b/>",
                    "junk after document element: line 1, column 4"},
        RefusalCase{"cyrillic_name", "<r><\xD0\xB8\xD0\xBC\xD1\x8F/></r>",
                    "Cannot associate XML elements with original byte spans"},
        RefusalCase{"diacritic_inside_name", "<x\xC3\xA9/>", "XML element order is inconsistent"},
        RefusalCase{"empty_input", "", "no element found: line 1, column 0"},
        RefusalCase{"more_elements_than_the_limit", elements(span_xml::MAX_XML_ELEMENTS + 1),
                    "XML member holds more than 1000000 elements"}),
    CaseName());

// Start-tag look-alikes inside comments and CDATA are no elements: a member of exactly the
// limit is read however many of them it also holds.
TEST(SpanXml, ReadsAMemberOfExactlyTheElementLimit) {
    std::string xml = elements(span_xml::MAX_XML_ELEMENTS);
    // Offset 3 is just after `<r>`. The insert adds five look-alikes, so a count that took them
    // for elements would exceed the limit and refuse the input.
    xml.insert(3, "<!--<a<a<a--><![CDATA[<b<b]]>");
    const span_xml::SpannedXml parsed = parse_with_spans(xml);
    EXPECT_EQ(parsed.spans.size(), span_xml::MAX_XML_ELEMENTS);
}

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

class Escapes : public testing::TestWithParam<EscapeCase> {};

// Checks the exact escaped form, then that parsing it gives back the original text; a change to
// the escaping must satisfy both.
TEST_P(Escapes, ProduceCharacterDataThatReadsBack) {
    const EscapeCase& c = GetParam();
    const std::string escaped = span_xml::escape_text(c.text);
    EXPECT_EQ(escaped, c.escaped);
    const std::string xml = "<x>" + escaped + "</x>";
    EXPECT_EQ(span_xml::parse_span_xml(xml).root().text, c.text);
}

// A carriage return is written as `&#13;` because XML parsers turn a raw CR LF into a single LF,
// and the text would not read back. Quotes are left alone, which suits element content but not
// attribute values.
INSTANTIATE_TEST_SUITE_P(SpanXml, Escapes,
                         testing::Values(EscapeCase{"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
                                         EscapeCase{"quotes_stay", "\"'", "\"'"},
                                         EscapeCase{"crlf", "a\r\nb", "a&#13;\nb"},
                                         EscapeCase{"tab_and_delete", "\t\x7F", "\t\x7F"},
                                         EscapeCase{"beyond_bmp", "\xF0\x9F\x98\x80",
                                                    "\xF0\x9F\x98\x80"},
                                         EscapeCase{"empty", "", ""}),
                         CaseName());

TEST(SpanXml, EscapeRefusesCharactersXmlCannotCarry) {
    // Covers a NUL, a control character, an encoded surrogate, U+FFFE, U+FFFF and a byte that is
    // not UTF-8. The NUL is built with a count because a plain "\0" literal would give an empty
    // string.
    for (const std::string& bad :
         {std::string(1, '\0'), std::string("a\x0B"), std::string("\xED\xA0\x80"),
          std::string("\xEF\xBF\xBE"), std::string("\xEF\xBF\xBF"), std::string("\xFF")}) {
        try {
            (void)span_xml::escape_text(bad);
            // Non-fatal, so the remaining inputs are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& error) {
            EXPECT_STREQ(error.what(), "Text contains characters not allowed in XML");
        }
    }
}

// Since an empty `result` marks a refusal, a row cannot expect an empty output.
struct ReplaceCase {
    const char* name;
    // Start offset, end offset (one past the last byte replaced) and new text. Equal offsets make
    // an insertion.
    std::vector<span_xml::Replacement> replacements;
    std::string result; // empty: refused
};

class Replacements : public testing::TestWithParam<ReplaceCase> {};

TEST_P(Replacements, SpliceOrRefuse) {
    const ReplaceCase& c = GetParam();
    // Each digit equals its own offset, so results can be read directly: replacing 2 to 4 with "X"
    // and 0 to 1 with "Y" gives "Y1X456789".
    const std::string xml = "0123456789";
    const auto before = c.replacements;
    if (c.result.empty()) {
        try {
            (void)span_xml::replace_spans(xml, c.replacements);
            FAIL() << "accepted";
        } catch (const core::ValueError& error) {
            EXPECT_STREQ(error.what(), "Overlapping or invalid XML replacements");
        }
    } else {
        EXPECT_EQ(span_xml::replace_spans(xml, c.replacements), c.result);
    }
    ASSERT_EQ(c.replacements.size(), before.size());
}

// Ranges may come in any order and may touch, but not overlap; a repeated range counts as an
// overlap. Insertions at one offset are ordered by their text, so "y" then "x" at 5 gives "xy",
// and an insertion goes before a range starting at the same offset. Offsets are signed, so -1
// reaches the check as a negative number; 11 is refused because the input has 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    SpanXml, Replacements,
    testing::Values(ReplaceCase{"two_ranges", {{2, 4, "X"}, {0, 1, "Y"}}, "Y1X456789"},
                    ReplaceCase{"touching", {{0, 2, "A"}, {2, 4, "B"}}, "AB456789"},
                    ReplaceCase{
                        "insertions_in_byte_order", {{5, 5, "y"}, {5, 5, "x"}}, "01234xy56789"},
                    ReplaceCase{"insertion_before_range", {{5, 10, "Q"}, {5, 5, "x"}}, "01234xQ"},
                    ReplaceCase{"none", {}, "0123456789"},
                    ReplaceCase{"overlap", {{0, 3, "a"}, {2, 4, "b"}}, ""},
                    ReplaceCase{"reversed", {{5, 4, "a"}}, ""},
                    ReplaceCase{"past_end", {{0, 11, "a"}}, ""},
                    ReplaceCase{"negative", {{-1, 2, "a"}}, ""},
                    ReplaceCase{"given_twice", {{0, 3, "a"}, {0, 3, "a"}}, ""}),
    CaseName());

// A splice between a span's content offsets changes nothing else and re-parses to the
// new text.
TEST(SpanXml, SpliceKeepsEveryOtherByte) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\r\n<p:Doc a='1'>\r\n  <p:Name>old</p:Name>\r\n  <!-- keep -->"
        "<Other>x</Other>\r\n</p:Doc>\r\n";
    const auto parsed = parse_with_spans(xml);
    // Document order puts Doc at 0, Name at 1 and Other at 2.
    const span_xml::Span& name = parsed.spans[1];
    ASSERT_EQ(name.tag, "Name");
    // Holds markup characters and a CR LF, so it survives only if it is escaped before splicing.
    const std::string text = "new & <better>\r\nline";
    const std::string out = span_xml::replace_spans(
        xml, {{static_cast<std::int64_t>(name.content_start),
               static_cast<std::int64_t>(name.content_end), span_xml::escape_text(text)}});
    EXPECT_EQ(out.substr(0, name.content_start), xml.substr(0, name.content_start));
    // The output differs in length from the input, so the unchanged tail is measured in the
    // original and compared from the end.
    const std::size_t tail = xml.size() - name.content_end;
    EXPECT_EQ(out.substr(out.size() - tail), xml.substr(name.content_end));
    const auto again = parse_with_spans(out);
    // The same indexes still apply, because escaped text adds no elements.
    EXPECT_EQ(again.spans[1].element->text, text);
    EXPECT_EQ(again.spans[2].element->text, "x");
}

} // namespace

namespace {

// Members that declare a single-byte encoding expat does not know are read through its
// table; encodings that are not single-byte and ASCII-compatible are refused.
struct EncodingCase {
    const char* name;
    std::string xml;
    std::string text;    // the root's text, UTF-8
    std::string refusal; // instead, the ParseError's text
};

class Encodings : public testing::TestWithParam<EncodingCase> {};

// A row with a refusal takes the first branch and returns; otherwise only the root's text is
// compared.
TEST_P(Encodings, ReadDeclaredSingleByteEncodings) {
    const EncodingCase& c = GetParam();
    if (!c.refusal.empty()) {
        try {
            (void)span_xml::parse_span_xml(c.xml);
            FAIL() << "accepted";
        } catch (const core::ParseError& error) {
            EXPECT_EQ(std::string(error.what()), c.refusal);
        }
        return;
    }
    EXPECT_EQ(span_xml::parse_span_xml(c.xml).root().text, c.text);
}

// Puts the body in an attribute as well as in the text, so both pass through the decoder. It goes
// in unescaped and must hold no markup or double quote.
std::string declared(std::string_view encoding, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?><r a=\"" +
           std::string(body) + "\">" + std::string(body) + "</r>";
}

// Bodies are raw bytes in the declared encoding, and the expected text is UTF-8. Column 30 in the
// refusals is where the encoding's name begins: `<?xml version="1.0" encoding="` is 30 characters
// long.
INSTANTIATE_TEST_SUITE_P(
    SpanXml, Encodings,
    testing::Values(
        EncodingCase{"Windows1251", declared("windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет",
                     ""},
        EncodingCase{"Cp1251Alias", declared("cp1251", "\xE6"), "ж", ""},
        EncodingCase{"Koi8R", declared("KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"), "Привет", ""},
        EncodingCase{"Latin1", declared("ISO-8859-1", "Caf\xE9"), "Café", ""},
        EncodingCase{"Windows1251Punctuation", declared("windows-1251", "\x97\xAB\xBB"), "—«»", ""},
        EncodingCase{"MultiByte", declared("Shift_JIS", "a"), "",
                     "unknown encoding: line 1, column 30"},
        EncodingCase{"NotAsciiCompatible", declared("IBM037", "a"), "",
                     "unknown encoding: line 1, column 30"},
        EncodingCase{"Unknown", declared("no-such-encoding", "a"), "",
                     "unknown encoding: line 1, column 30"}),
    CaseName());

// The name is returned as written. A byte order mark, single quotes and spaces around the equals
// sign are accepted, while an `encoding` on the root or in an `xml-stylesheet` instruction is
// ignored, although the latter also begins with `<?xml`.
TEST(SpanXml, DeclaredEncodingIsReadFromTheDeclarationOnly) {
    EXPECT_EQ(span_xml::declared_encoding("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r/>"),
              "windows-1251");
    EXPECT_EQ(span_xml::declared_encoding("\xEF\xBB\xBF<?xml version='1.0' encoding = 'KOI8-R' "
                                          "standalone='yes'?><r/>"),
              "KOI8-R");
    EXPECT_EQ(span_xml::declared_encoding("<?xml version=\"1.0\"?><r encoding=\"x\"/>"), "");
    EXPECT_EQ(span_xml::declared_encoding("<r/>"), "");
    EXPECT_EQ(span_xml::declared_encoding("<?xml-stylesheet encoding=\"x\"?><r/>"), "");
}

TEST(SpanXml, TextIsWrittenInTheMembersEncoding) {
    using span_xml::encode_for_member;
    // An existing `&amp;` passes through unchanged, so the caller has to escape the text first.
    // Escaping afterwards would damage the character references this function writes.
    EXPECT_EQ(encode_for_member("Привет &amp; 日", "UTF-8"), "Привет &amp; 日");
    EXPECT_EQ(encode_for_member("Привет", ""), "Привет");
    EXPECT_EQ(encode_for_member("Привет — ok", "windows-1251"), "\xCF\xF0\xE8\xE2\xE5\xF2 \x97 ok");
    // Characters the encoding lacks become decimal references: U+0436 is 1078 and U+1F600 is
    // 128512, while é fits in one byte. US-ASCII has no é, so there it becomes 233.
    EXPECT_EQ(encode_for_member("Café ж 😀", "ISO-8859-1"), "Caf\xE9 &#1078; &#128512;");
    EXPECT_EQ(encode_for_member("é", "US-ASCII"), "&#233;");
    // Refused even for a plain "a": the encoding itself is rejected, not the character.
    try {
        (void)encode_for_member("a", "Shift_JIS");
        FAIL() << "accepted";
    } catch (const core::ValueError& error) {
        EXPECT_STREQ(error.what(), "Cannot write text in the member's encoding: Shift_JIS");
    }
}

} // namespace
