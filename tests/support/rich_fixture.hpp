// Builds Rich styled-text containers and the protobuf messages around them straight
// from their byte layout, for tests of the title codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fixtures {

// One text fragment: UTF-16 code units as stored, its style reference (default:
// fragment count + 1 + index) and its two trailing bytes.
struct RichFragment {
    RichFragment(std::u16string text_units, std::optional<std::uint32_t> reference = std::nullopt,
                 std::string trailing_bytes = std::string("\x04\x01", 2))
        : text(std::move(text_units)), style_reference(reference),
          trailing(std::move(trailing_bytes)) {}

    std::u16string text;
    std::optional<std::uint32_t> style_reference;
    std::string trailing;
};

struct RichLayout {
    RichLayout(std::vector<RichFragment> all_fragments = {},
               std::optional<std::vector<std::string>> bodies = std::nullopt,
               std::string tail_bytes = {})
        : fragments(std::move(all_fragments)), style_bodies(std::move(bodies)),
          tail(std::move(tail_bytes)) {}

    std::vector<RichFragment> fragments;
    // Bytes after each style entry's size field; default one empty entry per fragment.
    std::optional<std::vector<std::string>> style_bodies;
    // Bytes appended after the last style entry (counted by the total length).
    std::string tail;
};

// The container bytes with a correct total length, fragment table and link table.
std::string rich_container(const RichLayout& layout);

// Little-endian 32-bit value.
std::string le32(std::uint32_t value);

// Protobuf pieces: a minimal varint, a length-delimited field, a varint field.
std::string pb_varint(std::uint64_t value);
std::string pb_bytes_field(std::uint64_t number, std::string_view payload);
std::string pb_varint_field(std::uint64_t number, std::uint64_t value);

// A message holding `container` on the field path 1, 9, 3, 1, 8, with a neighbouring
// field at every level so that untouched bytes can be checked.
std::string rich_message(std::string_view container);

} // namespace fixtures
