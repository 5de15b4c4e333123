// The markup tokenizer behind parse_with_spans: finds comments, CDATA sections,
// processing instructions, declarations and tags in the raw bytes, pairs start and end
// tags by local name into spans, and hands the normalised copy (element names without
// their prefixes) to a sink in order.
#pragma once

#include "span_xml/span_xml.hpp"

#include <deque>
#include <span>
#include <string_view>
#include <vector>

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
    NormalizedSink(const NormalizedSink&) = default;
    NormalizedSink& operator=(const NormalizedSink&) = default;
    ~NormalizedSink() = default;
};

// True when the ASCII-upper-cased input holds "<!DOCTYPE" or "<!ENTITY" anywhere.
bool mentions_dtd(std::string_view xml) noexcept;

// Scans the whole input, appending one span per start tag to `spans` (names interned in
// `tags`), the index of its parent span (npos for the root) to `parents`, and the
// normalised copy to `sink`. Raises core::ParseError "Unbalanced Resolve XML tags" or
// "Unclosed Resolve XML element" (offset attached).
void tokenize(std::string_view xml, std::deque<Span>& spans, std::vector<std::size_t>& parents,
              TagPool& tags, NormalizedSink& sink);

// Raises core::ParseError "XML member holds more than MAX_XML_ELEMENTS elements" when the
// input has more start tags than that, before anything is built for them.
void refuse_too_many_elements(std::string_view xml);

// Points every node's `children` at its children, in document order, stored in `links`.
template <typename Node>
void link_children(std::deque<Node>& nodes, const std::vector<std::size_t>& parents,
                   std::vector<Node*>& links) {
    const std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> counts(nodes.size(), 0);
    for (const std::size_t parent : parents) {
        if (parent != none) {
            ++counts[parent];
        }
    }
    std::vector<std::size_t> next(nodes.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        next[i] = total;
        total += counts[i];
    }
    links.assign(total, nullptr);
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (parents[i] != none) {
            links[next[parents[i]]++] = &nodes[i];
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (counts[i] != 0) {
            nodes[i].children =
                std::span<Node* const>(links.data() + (next[i] - counts[i]), counts[i]);
        }
    }
}

} // namespace span_xml::detail
