// Single-byte encodings that project members may declare (windows-1251, KOI8-R, ...),
// read through ICU's converters: expat reads them with the table, edits are written back
// in them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace span_xml::detail {

// For each byte, the code point it stands for, or -1 for a byte the encoding does not
// define; nothing when `name` is not a single-byte encoding whose bytes below 0x80 are
// ASCII (the markup is read as bytes, so it must be ASCII).
std::optional<std::array<int, 256>> single_byte_table(std::string_view name);

// True when `name` is a spelling of UTF-8.
bool is_utf8_name(std::string_view name) noexcept;

} // namespace span_xml::detail
