/*
 * Writes the container and its protobuf wrapping byte by byte, with numbers in little-endian
 * order. rich_container computes each size from the fragment count and text lengths, and
 * rich_message then nests the result five fields deep. Sizes inside the container include their
 * own four bytes, whereas protobuf lengths do not.
 */
#include "rich_fixture.hpp"

namespace fixtures {

std::string le32(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
    return out;
}

namespace {

// Keeps the low 16 bits: 98 becomes 62 00.
std::string le16(unsigned value) {
    return {static_cast<char>(value & 0xFFu), static_cast<char>((value >> 8) & 0xFFu)};
}

} // namespace

std::string rich_container(const RichLayout& layout) {
    const auto count = static_cast<std::uint32_t>(layout.fragments.size());
    std::string body;
    body += "\x0B\xB1";
    body += std::string(2, '\0');
    // Counts this field (4), the next value (2) and two 2-byte entries per fragment: 14 for two
    // fragments.
    body += le32(6 + 4 * count);
    body += le16(98);
    for (std::uint32_t i = 0; i < count; ++i) {
        body += le16(97);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        body += le16(96);
    }
    // The outer size covers itself, the inner size, the links and the three bytes after them; the
    // inner one covers itself and the links. Two fragments give 19 and 12.
    body += le32(11 + 4 * count);
    body += le32(4 + 4 * count);
    for (std::uint32_t i = 1; i <= count; ++i) {
        body += le32(i);
    }
    // The explicit length keeps the final zero byte, which a plain literal would lose.
    body += std::string("\x38\x04\x00", 3);
    for (std::uint32_t i = 0; i < count; ++i) {
        const RichFragment& fragment = layout.fragments[i];
        const auto bytes = static_cast<std::uint32_t>(fragment.text.size() * 2);
        // 14 is two sizes (8), the style reference (4) and two trailing bytes, so "Hi" gives 18
        // and then 8. Trailing bytes of another length are not counted.
        body += le32(bytes + 14);
        body += le32(bytes + 4);
        for (const char16_t unit : fragment.text) {
            body += le16(unit);
        }
        // Links use 1 to count, so default style references continue at count + 1: 3 and 4 for two
        // fragments.
        body += le32(fragment.style_reference.value_or(count + 1 + i));
        body += fragment.trailing;
    }
    const std::vector<std::string> styles =
        layout.style_bodies.value_or(std::vector<std::string>(count));
    for (const std::string& style : styles) {
        body += le32(static_cast<std::uint32_t>(style.size() + 4));
        body += style;
    }
    body += layout.tail;
    // The total includes its own four bytes and the tail; an empty layout gives 25.
    return le32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// The loop runs at least once, so 0 still yields a byte.
std::string pb_varint(std::uint64_t value) {
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(value & 0x7Fu);
        value >>= 7;
        if (value != 0) {
            byte = static_cast<unsigned char>(byte | 0x80u);
        }
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

std::string pb_bytes_field(std::uint64_t number, std::string_view payload) {
    return pb_varint(number << 3 | 2) + pb_varint(payload.size()) + std::string(payload);
}

std::string pb_varint_field(std::uint64_t number, std::uint64_t value) {
    return pb_varint(number << 3) + pb_varint(value);
}

// Works from the inside out, since each level's length depends on the finished level within. A
// container of another size can change all five lengths around it.
std::string rich_message(std::string_view container) {
    std::string level = pb_varint_field(2, 7) + pb_bytes_field(8, container);
    level = pb_bytes_field(1, level) + pb_bytes_field(4, "keep");
    level = pb_varint_field(5, 300) + pb_bytes_field(3, level);
    level = pb_bytes_field(9, level) + pb_varint_field(10, 1);
    return pb_bytes_field(2, "head") + pb_bytes_field(1, level) + pb_varint_field(15, 99);
}

} // namespace fixtures
