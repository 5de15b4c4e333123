// Feeds arbitrary bytes to parse_with_spans and checks the span invariants it promises;
// replacing any span's content by itself gives the input back, and replacing a leaf's
// content by escaped text reads back as that text.
#include "span_xml/span_xml.hpp"

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    try {
        const span_xml::SpannedXml parsed = span_xml::parse_with_spans(xml);
        std::vector<span_xml::Replacement> identity;
        std::size_t index = 0;
        for (const span_xml::Span& span : parsed.spans) {
            const bool empty = span.content_start == span.end;
            const bool ordered =
                span.start < span.content_start && span.content_start <= span.content_end &&
                (empty ? span.content_end == span.end : span.content_end < span.end) &&
                span.end <= size;
            const bool inside =
                span.parent == nullptr ||
                (span.parent->content_start <= span.start && span.end <= span.parent->content_end);
            if (!ordered || !inside || span.element == nullptr || span.element->tag != span.tag) {
                __builtin_trap();
            }
            // Disjoint ranges only: the leaves.
            if (span.children.empty() && index++ < 64) {
                identity.push_back(span_xml::Replacement{
                    static_cast<std::int64_t>(span.content_start),
                    static_cast<std::int64_t>(span.content_end),
                    std::string(
                        xml.substr(span.content_start, span.content_end - span.content_start))});
            }
        }
        if (span_xml::replace_spans(xml, identity) != xml) {
            __builtin_trap();
        }
        // Any text XML can carry, written into the first leaf with content, reads back.
        for (std::size_t i = 0; i < parsed.spans.size(); ++i) {
            const span_xml::Span& span = parsed.spans[i];
            if (!span.children.empty() || span.content_start == span.end) {
                continue;
            }
            const std::string text = "a&b<c>\r\nд\t\"'" + std::string(xml.substr(0, 8));
            std::string content;
            try {
                content = span_xml::encode_for_member(span_xml::escape_text(text),
                                                      span_xml::declared_encoding(xml));
            } catch (const core::ValueError&) {
                break; // characters XML cannot carry, or an encoding nothing is written in
            }
            const std::string changed = span_xml::replace_spans(
                xml, {span_xml::Replacement{static_cast<std::int64_t>(span.content_start),
                                            static_cast<std::int64_t>(span.content_end), content}});
            try {
                const span_xml::SpannedXml again = span_xml::parse_with_spans(changed);
                if (again.spans.size() != parsed.spans.size() ||
                    again.spans[i].element->text != text) {
                    __builtin_trap();
                }
            } catch (const core::ParseError&) {
                __builtin_trap(); // a text replacement made a readable member unreadable
            }
            break;
        }
    } catch (const core::ParseError&) {
    }
    return 0;
}
