// The layers of comp_codec, from the inside out:
//   tokens       _lex, _decode_short            (lexer.cpp)
//   tables       LuaTables, Field               (tables.cpp)
//   parts        _inflate, _deflate, _compressed_header, _part, Part::encode
//                                               (compressed_part.cpp)
//   containers   _decode_hex, QtReader, _container   (container.cpp)
//   title rows   _records, composition_local_id (records.cpp)
//   update       _quote                         (update.cpp)
// The record types drop the leading underscore of their internal names: in C++ an
// underscore followed by a capital letter is reserved.
#pragma once

#include "comp_codec/comp_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace comp_codec::detail {

// Raises UnsupportedCompositionError with `message`, the byte offset where the input was
// refused (when known) and the decoding error behind it (when there is one).
[[noreturn]] void refuse(std::string message, std::optional<std::uint64_t> offset = std::nullopt,
                         std::exception_ptr cause = nullptr);

// Decodes the code point at byte `pos` of valid UTF-8 text and stores its byte length.
char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length) noexcept;

// ---- tokens ------------------------------------------------------------------------

enum class TokenKind : std::uint8_t { string, name, punct };

// "string", "name" or "punct".
std::string_view kind_text(TokenKind kind) noexcept;

// One token of a tools text: `text` is the source from `start` to `end` (a view into the
// source), `start` and `end` count code points (a tools text is at most MAX_RAW_BYTES
// long, so 32 bits hold them). A scan lexes millions of tokens, so a token is kept to 32
// bytes: the decoded value of a string token is not stored in it but read from its token
// list, and `decoded` is 1 + the index of a value kept there when escapes or line breaks
// make it differ from the source (0 when the value is the source itself). Trivial, so
// that the lexer's list grows by zeroing memory.
struct Token {
    std::string_view text;
    std::uint32_t start;
    std::uint32_t end;
    TokenKind kind;
    std::uint32_t decoded;

    bool operator==(const Token&) const = default;
};

// Storage whose new elements are left unwritten when a vector grows: the lexer grows its
// list ahead of the tokens it writes, and zeroing it first would cost a pass of its own.
template <typename T> struct GrowingAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = GrowingAllocator<U>; };
    GrowingAllocator() noexcept = default;
    template <typename U> GrowingAllocator(const GrowingAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

using TokenVector = std::vector<Token, GrowingAllocator<Token>>;

// The tokens of one text and the decoded literals they refer to. Move-only: its tokens
// may refer to it. Its storage is handed back to a small per-thread cache when it goes,
// so the many tool texts of a scan reuse it instead of faulting in fresh pages for each.
class TokenList : public TokenVector {
public:
    TokenList();
    TokenList(TokenList&&) noexcept = default;
    TokenList& operator=(TokenList&&) noexcept = default;
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    ~TokenList();

    // The decoded text of token `index` when it is a string token, else nothing.
    std::optional<std::string_view> value(std::size_t index) const;
    // Keeps `text` as a decoded value; returns the number a token's `decoded` holds.
    std::uint32_t keep(std::string text);

private:
    std::vector<std::string> m_decoded;
};

// Takes a whole tools text (strict UTF-8); returns its tokens in source order, viewing
// the text, which must outlive them. Raises UnsupportedCompositionError with a lexer or
// literal-decoder message, UnicodeDecodeError when the text is not UTF-8.
TokenList _lex(std::string_view source);

// Whether a text handed to the lexer still needs its UTF-8 check: the part decoder and the
// header test check theirs before, and a scan should not read every tool text twice.
enum class Utf8Text { unchecked, checked };

// The same, for a text whose UTF-8 the caller has checked when `text` says so.
TokenList _lex(std::string_view source, Utf8Text text);

// Takes the source form of one quoted literal, quotes included (the first and last
// characters are not looked at); returns its decoded text. Raises
// UnsupportedCompositionError with a decoder message.
std::string _decode_short(std::string_view source);

// The same decoding into `out`; true when the decoded bytes equal the literal's body as
// written (no escape changed anything), so that callers may keep a view of the body.
bool decode_short_into(std::string_view source, std::string& out);

// ---- tables ------------------------------------------------------------------------

// One field of a table body; `begin` and `end` are token indices (the value is the tokens
// from `begin` up to, not including, `end`). `key` and `constructor` are views into the
// source, into the token list or into the LuaTables the field came from, which must
// outlive the field.
struct Field {
    std::string_view key;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::size_t> table;
    std::optional<std::string_view> constructor;

    bool operator==(const Field&) const = default;
};

// The tokens of one tools text with its brackets paired. The source must outlive the
// object.
class LuaTables {
public:
    static constexpr std::size_t NO_PAIR = static_cast<std::size_t>(-1);

    // Takes a tools text; lexes it and pairs its brackets. Raises
    // UnsupportedCompositionError with a lexer message or "Fusion table nesting exceeds
    // limit", "Unbalanced Fusion tables", "Unclosed Fusion table".
    explicit LuaTables(std::string_view source, Utf8Text text = Utf8Text::unchecked);

    // Takes the token index of an opening bracket; returns the fields of its table body in
    // source order. Raises nothing.
    std::vector<Field> fields(std::size_t opening) const;
    // The same into `out` (emptied first), whose storage a walk reuses table after table.
    void fields(std::size_t opening, std::vector<Field>& out) const;

    std::string_view source() const noexcept { return m_source; }
    const TokenList& tokens() const noexcept { return m_tokens; }
    // The decoded text of the string token at `index`, else nothing.
    std::optional<std::string_view> value(std::size_t index) const { return m_tokens.value(index); }
    // For each token index: the index of the matching closing bracket when the token is
    // an opening bracket, else NO_PAIR.
    const std::vector<std::size_t>& pairs() const noexcept { return m_pairs; }

private:
    // A key that is no view of the source: "#N" past the common numbers, or a bracketed
    // key joined from tokens with space between them. Kept for the object's life.
    std::string_view built_key(std::string key) const;

    std::string_view m_source;
    TokenList m_tokens;
    std::vector<std::size_t> m_pairs;
    mutable std::forward_list<std::string> m_built_keys;
};

// ---- parts -------------------------------------------------------------------------

// One step of a Qt key path, shared by everything below it so that a long key is held
// once however many values stand under it.
struct QtPath {
    std::shared_ptr<const QtPath> parent;
    std::string label;
};

// Where one non-null QByteArray lies in the container bytes.
struct QtBytes {
    std::string key; // empty for an element of a list
    std::size_t length_pos = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::shared_ptr<const QtPath> path_node;

    // The keys from the top-level map down to the array ("#<index>" for list levels).
    std::vector<std::string> path() const;
    // Sum of the UTF-8 sizes of path() and its length, without building it.
    std::size_t path_size() const noexcept;

    bool operator==(const QtBytes& other) const {
        return key == other.key && length_pos == other.length_pos && start == other.start &&
               end == other.end && path() == other.path();
    }
};

// One tool text of a payload, with what is needed to write it back in its own form.
struct Part {
    std::string key;
    std::optional<QtBytes> qt;
    std::string header; // compressed form: the header bytes and their NUL
    std::string text;   // UTF-8; a stored byte-order mark stays as U+FEFF
    bool compressed = false;

    // Takes a new tool text (UTF-8); returns the part's bytes for it in the part's form.
    // Raises ValueError "Fusion composition exceeds size limit" above MAX_RAW_BYTES and
    // UnicodeEncodeError for text that is not UTF-8.
    std::string encode(std::string_view new_text) const;
};

// Takes one complete zlib stream and, optionally, its declared inflated length; returns
// the inflated bytes (at most MAX_RAW_BYTES). Raises UnsupportedCompositionError.
std::string _inflate(std::string_view data, std::optional<std::int64_t> expected = std::nullopt);

// Takes bytes and a zlib level; returns one zlib stream with the default window.
std::string _deflate(std::string_view data, int level);

// Takes the bytes before the first NUL of a part; returns whether they declare Fusion's
// compressed form. Raises UnsupportedCompositionError "Ambiguous Fusion compression flag".
bool _compressed_header(std::string_view data);

// Takes the stored bytes of one part, its key and its QByteArray; returns the decoded
// part. Raises UnsupportedCompositionError.
Part _part(std::string_view data, std::string key, std::optional<QtBytes> qt);

// ---- containers --------------------------------------------------------------------

// Takes hex text (either case, ASCII white space before or between byte pairs); returns
// the bytes. Raises ValueError (offset attached) for anything else.
std::string _decode_hex(std::string_view text);

// Small strict QDataStream reader; no heuristic string/blob searches.
class QtReader {
public:
    // Reads `data`, which must outlive the reader.
    explicit QtReader(std::string_view data) : m_data(data) {}

    // The next `length` bytes. Raises "Truncated Qt composition container".
    std::string_view take(std::int64_t length);
    // The next unsigned 32-bit big-endian number.
    std::uint32_t uint();
    // The next number, charged to the container's element budget.
    std::uint32_t count();
    // The next QString as UTF-8 (a null string reads as empty).
    std::string string();
    // Reads the next QVariant under `key` at nesting `depth` (a null path means the key
    // alone); returns the record of a non-null QByteArray, else nothing.
    std::optional<QtBytes> variant(const std::string& key, std::int64_t depth = 0,
                                   std::shared_ptr<const QtPath> path = nullptr);

    std::size_t pos() const noexcept { return m_pos; }
    std::int64_t fields() const noexcept { return m_fields; }
    const std::vector<QtBytes>& byte_values() const noexcept { return m_byte_values; }

private:
    std::string_view m_data;
    std::size_t m_pos = 0;
    std::int64_t m_fields = 0;
    std::vector<QtBytes> m_byte_values;
};

// The three results of decoding one payload.
struct Container {
    std::string bytes; // after any qCompress inflation; every QtBytes offset counts here
    bool qcompressed = false;
    std::vector<Part> parts;
};

// Takes the hex text of one payload; returns its container bytes, the qCompress flag and
// its parts in container order. Raises UnsupportedCompositionError.
Container _container(std::string_view encoded_hex);

// ---- title rows --------------------------------------------------------------------

// One CompositionTitle with the string token it would replace (when it has a literal):
// its text (a view of the part's text) and positions; its value is in the title.
struct Record {
    core::Json title;
    std::optional<Token> literal;
};

// Takes one part; returns its title rows in tool order. Raises
// UnsupportedCompositionError.
std::vector<Record> _records(const Part& part);
// The same, charging the sizes of the rows' ids and paths to `identifier_bytes`, which
// may not pass MAX_RAW_BYTES over one payload.
std::vector<Record> _records(const Part& part, std::size_t& identifier_bytes);

// The compact JSON array text of `labels` (non-ASCII kept).
std::string compact_json_array(const std::vector<std::string>& labels);

// ---- update ------------------------------------------------------------------------

// Takes a replacement text and the literal token it replaces; returns the new literal.
// Raises ValueError for NUL or more than MAX_TEXT_BYTES, UnicodeEncodeError for text
// that is not UTF-8.
std::string _quote(std::string_view text, const Token& original);

} // namespace comp_codec::detail
