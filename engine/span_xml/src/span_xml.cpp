// Sections: the expat feed (normalised copy in bounded pieces, tree building),
// parse_with_spans and parse_span_xml, escape_text, replace_spans.
#include "span_xml/span_xml.hpp"

#include "encodings.hpp"
#include "tokenizer.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/utf8.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

namespace span_xml {

namespace {

// Used both by the byte test in parse_with_spans and by raise_refusal, so a DTD is refused in the
// same words whichever of them sees it first.
constexpr const char* DTD_MESSAGE = "DTD/entities are not supported in Resolve projects";

// The normalised copy reaches expat in pieces of about this size, so that neither a
// whole copy of the member nor expat's own buffer of it is ever held.
constexpr std::size_t FEED_BYTES = std::size_t{1} << 20;

using Parser = core::UniqueHandle<XML_Parser, XML_ParserFree>;

// Builds the element tree from expat's callbacks and feeds it the normalised copy.
class TreeBuilder final : public detail::NormalizedSink {
public:
    TreeBuilder(ElementTree& tree, std::vector<std::size_t>& parents, std::size_t input_size)
        : m_tree(tree), m_parents(parents), m_parser(XML_ParserCreate(nullptr)) {
        if (!m_parser) {
            throw std::bad_alloc();
        }
        XML_Parser parser = m_parser.get();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
        XML_SetCharacterDataHandler(parser, &TreeBuilder::on_text);
        // A document type declaration is refused here too: a member in another encoding
        // (UTF-16 with its byte-order mark or declaration) hides it from the byte test.
        // No external-entity handler is ever installed and parameter entities stay off.
        XML_SetStartDoctypeDeclHandler(parser, &TreeBuilder::on_doctype);
        XML_SetEntityDeclHandler(parser, &TreeBuilder::on_entity);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        // Members may declare a single-byte encoding expat does not know (windows-1251);
        // its table comes from ICU.
        XML_SetUnknownEncodingHandler(parser, &TreeBuilder::on_unknown_encoding, nullptr);
        m_staging.reserve(std::min(FEED_BYTES * 2, input_size));
    }

    void text(std::string_view piece) override {
        while (!piece.empty()) {
            // `room` below is unsigned: without this flush, a staging buffer already past
            // FEED_BYTES would make the subtraction wrap round.
            if (m_staging.size() >= FEED_BYTES) {
                flush(false);
            }
            const std::size_t room = FEED_BYTES - m_staging.size();
            if (piece.size() <= room) {
                m_staging.append(piece);
                return;
            }
            // Cut long character data, but never inside an unfinished reference: expat
            // would scan a reference cut in two again from its "&" on every piece.
            std::size_t cut = room;
            // With room for 10 bytes and "aaaaaaa&amp;b", the head is "aaaaaaa&am": the "&" at 7
            // has no ";" after it, so the cut moves back from 10 to 7 and the reference goes whole
            // into the next piece.
            const std::string_view head = piece.substr(0, cut);
            const std::size_t amp = head.rfind('&');
            if (amp != std::string_view::npos && head.find(';', amp) == std::string_view::npos) {
                cut = amp;
            }
            // The reference starts the piece, so cutting before it would make no progress. It is
            // taken whole even past the limit: "&amp;xyz" with room for 3 bytes is cut at 5, after
            // the ";". With no ";" left, the rest goes in one go.
            if (cut == 0) {
                const std::size_t semicolon = piece.find(';');
                cut = semicolon == std::string_view::npos ? piece.size() : semicolon + 1;
            }
            m_staging.append(piece.substr(0, cut));
            piece.remove_prefix(cut);
            flush(false);
        }
    }

    // No flush here, whatever the size: a token may arrive in several parts, and they stay
    // together in m_staging until token_end.
    void markup(std::string_view piece) override { m_staging.append(piece); }

    void token_end() override {
        if (m_staging.size() >= FEED_BYTES) {
            flush(false);
        }
    }

    // Ends the document; a refusal is kept for raise_refusal.
    void finish() { flush(true); }

    // Raises the parser's refusal, if there was one.
    void raise_refusal() const {
        // An exception caught in a callback comes first, because it also stopped the parser and is
        // the real cause; expat's own message is the last choice.
        if (m_pending) {
            std::rethrow_exception(m_pending);
        }
        if (m_doctype) {
            throw core::ParseError(DTD_MESSAGE);
        }
        if (m_failed) {
            throw core::ParseError(m_message);
        }
    }

private:
    // Hands the staged bytes to expat and empties the buffer. The loop body runs at least once, so
    // finish() sends its closing call even when nothing is staged; without that call expat would
    // not report a document that ends too early.
    void flush(bool final) {
        // XML_Parse takes its length as an int, while one huge token can make the staging buffer
        // longer than that, so the bytes go in slices.
        constexpr auto most = static_cast<std::size_t>(std::numeric_limits<int>::max());
        std::string_view rest = m_staging;
        do {
            // After a refusal nothing more is fed, but the buffer is still cleared below, so the
            // tokenizer can run on without the copy piling up.
            if (m_failed || m_doctype || m_pending) {
                break;
            }
            const std::string_view piece = rest.substr(0, most);
            rest.remove_prefix(piece.size());
            const bool last = final && rest.empty();
            const auto status = XML_Parse(m_parser.get(), piece.data(),
                                          static_cast<int>(piece.size()), last ? 1 : 0);
            // Stopping the parser from a callback also makes XML_Parse return an error; the two
            // flags keep that from being recorded as a syntax error.
            if (status != XML_STATUS_OK && !m_doctype && !m_pending) {
                m_failed = true;
                XML_Parser parser = m_parser.get();
                // Line and column count in the normalised copy, where element prefixes are gone,
                // so the column can be smaller than in the member itself.
                m_message = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + ": line " +
                            std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                            std::to_string(XML_GetCurrentColumnNumber(parser));
            }
        } while (!rest.empty());
        m_staging.clear();
    }

    static TreeBuilder& self(void* data) { return *static_cast<TreeBuilder*>(data); }

    void stop_with_current_exception() {
        m_pending = std::current_exception();
        XML_StopParser(m_parser.get(), XML_FALSE);
    }

    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        TreeBuilder& builder = self(data);
        try {
            // Elements and m_parents grow in step, so entry i of m_parents belongs to element i;
            // link_children relies on that.
            const std::size_t index = builder.m_tree.elements.size();
            Element& element = builder.m_tree.elements.emplace_back();
            element.tag = builder.m_tree.tags.intern(name);
            for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
                element.attributes.push_back(Attribute{pair[0], pair[1]});
            }
            if (builder.m_open.empty()) {
                builder.m_parents.push_back(static_cast<std::size_t>(-1));
            } else {
                builder.m_parents.push_back(builder.m_open.back().index);
                builder.m_open.back().has_child = true;
            }
            builder.m_open.push_back({index, false});
        } catch (...) {
            // No exception may cross expat; it is raised again after XML_Parse returns.
            builder.stop_with_current_exception();
        }
    }

    static void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
        TreeBuilder& builder = self(data);
        // After XML_StopParser expat may still deliver the end of an empty element, and its start
        // may have failed before it was pushed, so the stack can be empty here.
        if (!builder.m_open.empty()) {
            builder.m_open.pop_back();
        }
    }

    static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
        TreeBuilder& builder = self(data);
        if (builder.m_open.empty() || length <= 0) {
            return;
        }
        // Only the character data before the first child belongs to the tree.
        if (builder.m_open.back().has_child) {
            return;
        }
        try {
            builder.m_tree.elements[builder.m_open.back().index].text.append(
                text, static_cast<std::size_t>(length));
        } catch (...) {
            builder.stop_with_current_exception();
        }
    }

    // Fills expat's byte map from the ICU table. An entry of -1 means the same on both sides, a
    // byte that is not valid, so the table is copied as it is.
    static int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
        try {
            const auto table = detail::single_byte_table(name);
            if (!table) {
                return XML_STATUS_ERROR; // expat reports the encoding as unknown
            }
            std::copy(table->begin(), table->end(), info->map);
            info->data = nullptr;
            // No converter is needed, since each byte maps straight to one code point and no entry
            // announces a multi-byte sequence.
            info->convert = nullptr;
            info->release = nullptr;
            return XML_STATUS_OK;
        } catch (...) {
            return XML_STATUS_ERROR; // no exception may cross expat
        }
    }

    static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                   int) {
        TreeBuilder& builder = self(data);
        builder.m_doctype = true;
        XML_StopParser(builder.m_parser.get(), XML_FALSE);
    }

    static void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
        TreeBuilder& builder = self(data);
        builder.m_doctype = true;
        XML_StopParser(builder.m_parser.get(), XML_FALSE);
    }

    struct Open {
        std::size_t index;
        bool has_child;
    };

    ElementTree& m_tree;
    std::vector<std::size_t>& m_parents;
    Parser m_parser;
    std::vector<Open> m_open;
    std::string m_staging;
    bool m_failed = false;
    bool m_doctype = false;
    std::string m_message;
    std::exception_ptr m_pending;
};

} // namespace

std::string_view TagPool::intern(std::string_view name) {
    // An unfilled slot of m_recent is an empty view and would match an empty name though the pool
    // holds none, so that name goes round the cache.
    if (name.empty()) {
        const auto found = m_names.find(name);
        return found != m_names.end() ? std::string_view(*found)
                                      : std::string_view(*m_names.emplace(name).first);
    }
    // A reference, so a miss overwrites the slot; a run of equal names then costs one comparison
    // each instead of a lookup.
    std::string_view& recent = m_recent[slot(name)];
    if (recent == name) {
        return recent;
    }
    const auto found = m_names.find(name);
    recent = found != m_names.end() ? std::string_view(*found)
                                    : std::string_view(*m_names.emplace(name).first);
    return recent;
}

const Element* Element::find(std::string_view child_tag) const noexcept {
    for (const Element* child : children) {
        if (child->tag == child_tag) {
            return child;
        }
    }
    return nullptr;
}

const std::string* Element::get(std::string_view name) const noexcept {
    for (const Attribute& attribute : attributes) {
        if (attribute.name == name) {
            return &attribute.value;
        }
    }
    return nullptr;
}

// Builds two lists apart, spans from the raw bytes and elements from expat's reading of the
// normalised copy, and joins them by index. The cheap refusals come first, before anything is
// built.
SpannedXml parse_with_spans(std::string_view xml) {
    if (detail::mentions_dtd(xml)) {
        throw core::ParseError(DTD_MESSAGE);
    }
    detail::refuse_too_many_elements(xml);
    SpannedXml result;
    std::deque<Element>& elements = result.tree.elements;
    std::vector<std::size_t> span_parents;
    std::vector<std::size_t> element_parents;
    {
        TreeBuilder builder(result.tree, element_parents, xml.size());
        detail::tokenize(xml, result.spans, span_parents, result.tree.tags, builder);
        builder.finish();
        // Comes after tokenize, so an unbalanced tag is reported by the tokenizer, with its
        // offset, rather than by expat.
        builder.raise_refusal();
    }
    if (elements.size() != result.spans.size()) {
        throw core::ParseError("Cannot associate XML elements with original byte spans");
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Element& element = elements[i];
        // Without namespace processing a parsed name never holds "}"; the rule stays for
        // names a namespace-aware parser would qualify.
        if (const std::size_t brace = element.tag.rfind('}'); brace != std::string_view::npos) {
            element.tag = element.tag.substr(brace + 1);
        }
        // Equal counts do not prove that the two readings agree, so the names are compared pair by
        // pair before they are joined.
        if (element.tag != result.spans[i].tag) {
            core::ParseError error("XML element order is inconsistent");
            error.set_offset(result.spans[i].start);
            throw error;
        }
        result.spans[i].element = &element;
    }
    detail::link_children(elements, element_parents, result.tree.child_links);
    detail::link_children(result.spans, span_parents, result.child_links);
    return result;
}

ElementTree parse_span_xml(std::string_view xml) {
    // The tree is moved because its elements point at one another; a member-wise copy would leave
    // the links aimed at the old elements.
    return std::move(parse_with_spans(xml).tree);
}

std::string escape_text(std::string_view text) {
    const auto refuse = [] {
        throw core::ValueError("Text contains characters not allowed in XML");
    };
    if (!core::is_valid_utf8(text)) {
        // Bytes that are not UTF-8 (encoded surrogates among them) are no characters.
        refuse();
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // XML 1.0 allows only tab, line feed and carriage return below 0x20, and even a character
        // reference cannot carry the others.
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            refuse();
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (byte == 0xEF && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
            refuse();
        }
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        // Keeps "]]>" out of the result, which XML does not allow in character data. Quotes stay
        // as they are, so the result suits element content, not attribute values.
        case '>':
            out += "&gt;";
            break;
        // A bare carriage return would be read back as a line feed, because XML parsers normalise
        // line ends; the reference survives.
        case '\r':
            out += "&#13;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Offsets are bytes, with `end` exclusive. In "<a>xy</a>" replacing 3 to 5 by "z" gives
// "<a>z</a>", and `total` goes from 9 to 9 - 2 + 1 = 8.
std::string replace_spans(std::string_view xml, const std::vector<Replacement>& replacements) {
    std::vector<const Replacement*> sorted;
    sorted.reserve(replacements.size());
    for (const Replacement& replacement : replacements) {
        sorted.push_back(&replacement);
    }
    // The order covers start, end and data, so the result does not depend on the caller's order.
    // An insertion at 4 to 4 sorts before a replacement of 4 to 6 and both pass the check below;
    // the other way round, 4 < 6 would be refused.
    std::sort(sorted.begin(), sorted.end(), [](const Replacement* a, const Replacement* b) {
        if (a->start != b->start) {
            return a->start < b->start;
        }
        if (a->end != b->end) {
            return a->end < b->end;
        }
        return std::lexicographical_compare(
            a->data.begin(), a->data.end(), b->data.begin(), b->data.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    });
    const auto size = static_cast<std::int64_t>(xml.size());
    std::int64_t previous_end = -1;
    std::size_t total = xml.size();
    for (const Replacement* replacement : sorted) {
        if (replacement->start < previous_end || replacement->start < 0 ||
            replacement->start > replacement->end || replacement->end > size) {
            throw core::ValueError("Overlapping or invalid XML replacements");
        }
        previous_end = replacement->end;
        total = total - static_cast<std::size_t>(replacement->end - replacement->start) +
                replacement->data.size();
    }
    // Ranges are disjoint and sorted, so one forward pass builds the same bytes as
    // applying them from the last to the first.
    std::string out;
    out.reserve(total);
    std::size_t copied = 0;
    for (const Replacement* replacement : sorted) {
        const auto start = static_cast<std::size_t>(replacement->start);
        out.append(xml.substr(copied, start - copied));
        out.append(replacement->data);
        copied = static_cast<std::size_t>(replacement->end);
    }
    // Copies the tail, or the whole input when there are no replacements.
    out.append(xml.substr(copied));
    return out;
}

} // namespace span_xml
