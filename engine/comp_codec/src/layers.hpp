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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comp_codec::detail {

// Raises UnsupportedCompositionError with `message`, the byte offset where the input was
// refused (when known) and the decoding error behind it (when there is one).
[[noreturn]] void refuse(std::string message, std::optional<std::uint64_t> offset = std::nullopt,
                         std::exception_ptr cause = nullptr);

// Decodes the code point at byte `pos` of valid UTF-8 text and stores its byte length.
char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t &length) noexcept;

// ---- tokens ------------------------------------------------------------------------

enum class TokenKind { string, name, punct };

// "string", "name" or "punct".
std::string_view kind_text(TokenKind kind) noexcept;

// One token of a tools text. `start` and `end` count code points of the text; `text` is
// the source from `start` to `end`; `value` is the decoded text of a string token.
struct Token {
    TokenKind kind = TokenKind::punct;
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<std::string> value;

    bool operator==(const Token &) const = default;
};

// Takes a whole tools text (strict UTF-8); returns its tokens in source order. Raises
// UnsupportedCompositionError with a lexer or literal-decoder message, UnicodeDecodeError
// when the text is not UTF-8.
std::vector<Token> _lex(std::string_view source);

// Takes the source form of one quoted literal, quotes included (the first and last
// characters are not looked at); returns its decoded text. Raises
// UnsupportedCompositionError with a decoder message.
std::string _decode_short(std::string_view source);

// ---- tables ------------------------------------------------------------------------

// One field of a table body; `begin` and `end` are token indices (the value is the tokens
// from `begin` up to, not including, `end`).
struct Field {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::size_t> table;
    std::optional<std::string> constructor;

    bool operator==(const Field &) const = default;
};

// The tokens of one tools text with its brackets paired. The source must outlive the
// object.
class LuaTables {
public:
    static constexpr std::size_t NO_PAIR = static_cast<std::size_t>(-1);

    // Takes a tools text; lexes it and pairs its brackets. Raises
    // UnsupportedCompositionError with a lexer message or "Fusion table nesting exceeds
    // limit", "Unbalanced Fusion tables", "Unclosed Fusion table".
    explicit LuaTables(std::string_view source);

    // Takes the token index of an opening bracket; returns the fields of its table body in
    // source order. Raises nothing.
    std::vector<Field> fields(std::size_t opening) const;

    std::string_view source() const noexcept { return m_source; }
    const std::vector<Token> &tokens() const noexcept { return m_tokens; }
    // For each token index: the index of the matching closing bracket when the token is
    // an opening bracket, else NO_PAIR.
    const std::vector<std::size_t> &pairs() const noexcept { return m_pairs; }

private:
    std::string_view m_source;
    std::vector<Token> m_tokens;
    std::vector<std::size_t> m_pairs;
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

    bool operator==(const QtBytes &other) const {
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
    std::optional<QtBytes> variant(const std::string &key, std::int64_t depth = 0,
                                   std::shared_ptr<const QtPath> path = nullptr);

    std::size_t pos() const noexcept { return m_pos; }
    std::int64_t fields() const noexcept { return m_fields; }
    const std::vector<QtBytes> &byte_values() const noexcept { return m_byte_values; }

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

// One CompositionTitle with the string token it would replace (when it has a literal).
struct Record {
    core::Json title;
    std::optional<Token> literal;
};

// Takes one part; returns its title rows in tool order. Raises
// UnsupportedCompositionError.
std::vector<Record> _records(const Part &part);
// The same, charging the sizes of the rows' ids and paths to `identifier_bytes`, which
// may not pass MAX_RAW_BYTES over one payload.
std::vector<Record> _records(const Part &part, std::size_t &identifier_bytes);

// The compact JSON array text of `labels` (non-ASCII kept).
std::string compact_json_array(const std::vector<std::string> &labels);

// ---- update ------------------------------------------------------------------------

// Takes a replacement text and the literal token it replaces; returns the new literal.
// Raises ValueError for NUL or more than MAX_TEXT_BYTES, UnicodeEncodeError for text
// that is not UTF-8.
std::string _quote(std::string_view text, const Token &original);

} // namespace comp_codec::detail
