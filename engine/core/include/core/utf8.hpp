// UTF-8 text helpers. "Characters" are Unicode code points; UTF-16 lengths are code
// units, the unit the client and CheckMatch offsets use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Byte offset of the first byte that breaks strict UTF-8 (overlong forms, encoded
// surrogates and values above U+10FFFF included), or nothing for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept {
    return !first_invalid_utf8(text).has_value();
}
// Raises UnicodeDecodeError (offset attached) unless the text is strict UTF-8.
void require_utf8(std::string_view text);

// The text with every byte that breaks UTF-8 replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view text) noexcept;
// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text) noexcept;

// Decodes strict UTF-8 into code points; raises UnicodeDecodeError.
std::u32string to_u32(std::string_view text);
// Encodes code points as UTF-8; raises UnicodeEncodeError for surrogates or values above
// U+10FFFF.
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string utf8_prefix(std::string_view text, std::size_t count) noexcept;

// UTF-8 with one optional byte-order mark removed ("utf-8-sig"); raises UnicodeDecodeError.
std::string decode_utf8_sig(std::string_view bytes);

// Strict UTF-16 decoders (paired surrogates only; a byte-order mark stays a character).
std::string decode_utf16le(std::string_view bytes);
std::string decode_utf16be(std::string_view bytes);
// UTF-8 text to UTF-16LE bytes.
std::string encode_utf16le(std::string_view text);

} // namespace core
