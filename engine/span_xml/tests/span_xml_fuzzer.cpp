// Feeds arbitrary bytes to parse_with_spans and checks the span invariants it promises.
#include "span_xml/span_xml.hpp"

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    try {
        const span_xml::SpannedXml parsed = span_xml::parse_with_spans(xml);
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
                std::abort();
            }
        }
    } catch (const core::ParseError&) {
    }
    return 0;
}
