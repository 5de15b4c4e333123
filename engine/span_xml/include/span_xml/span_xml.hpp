// Byte-span preserving XML: parses one project XML member into an element tree while
// keeping, for every element, the exact byte offsets of its tags and content in the
// member as read, and splices new content into chosen byte ranges so that every other
// byte stays as it was. Project XML is never written back from the tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace span_xml {

struct Element;
struct Span;
class ElementTree;
struct SpannedXml;
struct Replacement;

// Takes the member's bytes; returns the tree and one span per element in document order.
// Raises core::ParseError (the DTD refusal, more than MAX_XML_ELEMENTS elements, tag
// pairing, the XML parser's message with line and column, element association).
SpannedXml parse_with_spans(std::string_view xml);

// The same parse; returns only the tree. Raises core::ParseError.
ElementTree parse_span_xml(std::string_view xml);

// Takes UTF-8 text; returns the bytes to put between an element's tags so that an XML
// parser reads the text back. Raises core::ValueError for characters XML cannot carry.
std::string escape_text(std::string_view text);

// Takes a member's bytes; returns the encoding its XML declaration names, as written, or
// the empty text when it names none (the member is UTF-8 then).
std::string declared_encoding(std::string_view xml);

// Takes escape_text's bytes and the encoding a member declares; returns the same
// character data in that encoding, characters it cannot carry written as character
// references. Raises core::ValueError "Cannot write text in the member's encoding: " +
// the name for an encoding that is neither UTF-8 nor single-byte and ASCII-compatible.
std::string encode_for_member(std::string_view escaped, std::string_view encoding);

// Takes the member's bytes and (start, end, data) triples; returns the bytes with each
// range replaced. Raises core::ValueError for an overlapping, reversed or out-of-range
// triple, before anything is written.
std::string replace_spans(std::string_view xml, const std::vector<Replacement>& replacements);

// The most elements one member may hold. Every element costs a few hundred bytes of tree
// and spans, so a small member of millions of empty elements would cost gigabytes.
inline constexpr std::size_t MAX_XML_ELEMENTS = 1000000;

// One attribute as the parser read it: qualified name, decoded value.
struct Attribute {
    std::string name;
    std::string value;
};

// One element of the tree: its bare local name, attributes in document order, the
// character data before its first child (references decoded, line ends read as LF) and
// its child elements. Comments and processing instructions are not part of the tree.
// `tag` and `children` point into the ElementTree that owns the element.
struct Element {
    std::string_view tag;
    std::vector<Attribute> attributes;
    std::string text;
    std::span<Element* const> children;

    // The first direct child with that tag, or null.
    const Element* find(std::string_view child_tag) const noexcept;
    // The value of the attribute with that name, or null.
    const std::string* get(std::string_view name) const noexcept;
};

// The distinct element names of one document, each stored once.
class TagPool {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;

public:
    TagPool() = default;
    // The views of recent names point into this pool: a copy would point into another.
    TagPool(const TagPool&) = delete;
    TagPool& operator=(const TagPool&) = delete;
    TagPool(TagPool&& other) noexcept(std::is_nothrow_move_constructible_v<Names>)
        : m_names(std::move(other.m_names)), m_recent(std::exchange(other.m_recent, {})) {}
    TagPool& operator=(TagPool&& other) noexcept(std::is_nothrow_move_assignable_v<Names>) {
        m_names = std::move(other.m_names);
        m_recent = std::exchange(other.m_recent, {});
        return *this;
    }
    ~TagPool() = default;

    // Returns the pool's copy of `name`, adding it when new.
    std::string_view intern(std::string_view name);

private:
    static constexpr std::size_t RECENT_SLOTS = 64;
    // Where a non-empty `name` may sit among the recently met names.
    static std::size_t slot(std::string_view name) noexcept {
        return (name.size() * 31 + static_cast<unsigned char>(name.front()) +
                static_cast<unsigned char>(name.back()) * 7) %
               RECENT_SLOTS;
    }
    Names m_names;
    // Views of pool entries (set nodes never move), so a repeated name skips the hashing.
    std::array<std::string_view, RECENT_SLOTS> m_recent{};
};

// Owns every element of one parsed document, in document order (root first, then
// depth-first pre-order), with their names and child lists. Move-only: spans and
// elements point into it.
class ElementTree {
public:
    ElementTree() = default;
    ElementTree(const ElementTree&) = delete;
    ElementTree& operator=(const ElementTree&) = delete;
    ElementTree(ElementTree&&) = default;
    ElementTree& operator=(ElementTree&&) = default;
    ~ElementTree() = default;

    // The document element; the tree of a successful parse is never empty.
    const Element& root() const { return elements.front(); }

    std::deque<Element> elements;
    // Storage behind every element's `children` and `tag`.
    std::vector<Element*> child_links;
    TagPool tags;
};

// The byte span of one element in the member's bytes exactly as passed in.
// [start, content_start) is the start tag, [content_start, content_end) the raw content,
// [content_end, end) the end tag; for an empty-element tag content_start, content_end
// and end are equal.
struct Span {
    std::string_view tag;
    std::size_t start = 0;
    std::size_t content_start = 0;
    std::size_t content_end = 0;
    std::size_t end = 0;
    Element* element = nullptr;
    Span* parent = nullptr;
    std::span<Span* const> children;
};

// Result of parse_with_spans. Move-only: `parent`, `children`, `tag` and `element` point
// into the same object.
struct SpannedXml {
    ElementTree tree;
    std::deque<Span> spans;
    // Storage behind every span's `children`.
    std::vector<Span*> child_links;

    const Element& root() const { return tree.root(); }
};

// One splice of replace_spans: bytes [start, end) become `data`.
struct Replacement {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string data;
};

} // namespace span_xml
