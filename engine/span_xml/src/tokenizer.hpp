// The markup tokenizer behind parse_with_spans: finds comments, CDATA sections,
// processing instructions, declarations and tags in the raw bytes, pairs start and end
// tags by local name into spans, and hands the normalised copy (element names without
// their prefixes) to a sink in order.
#pragma once

#include "span_xml/span_xml.hpp"

#include <deque>
#include <string_view>

namespace span_xml::detail {

// Receives the normalised copy piece by piece.
class NormalizedSink {
public:
    // Character data between tokens; the sink may cut it into smaller pieces.
    virtual void text(std::string_view piece) = 0;
    // Part of one token; the sink keeps a token's parts together.
    virtual void markup(std::string_view piece) = 0;
    // A token has ended.
    virtual void token_end() = 0;

protected:
    NormalizedSink() = default;
    NormalizedSink(const NormalizedSink &) = default;
    NormalizedSink &operator=(const NormalizedSink &) = default;
    ~NormalizedSink() = default;
};

// True when the ASCII-upper-cased input holds "<!DOCTYPE" or "<!ENTITY" anywhere.
bool mentions_dtd(std::string_view xml) noexcept;

// Scans the whole input, appending one span per start tag to `spans` and the normalised
// copy to `sink`. Raises core::ParseError "Unbalanced Resolve XML tags" or "Unclosed
// Resolve XML element" (offset attached).
void tokenize(std::string_view xml, std::deque<Span> &spans, NormalizedSink &sink);

} // namespace span_xml::detail
