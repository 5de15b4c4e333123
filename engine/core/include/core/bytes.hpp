// Small byte-level helpers shared by the hand-written decoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// ASCII white space as the payload hex rules read it.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace detail {

inline constexpr unsigned char HEX_SPACE = 0xFE;
inline constexpr unsigned char HEX_OTHER = 0xFF;

// Per byte: its digit value, HEX_SPACE for ASCII white space, HEX_OTHER for the rest.
inline constexpr std::array<unsigned char, 256> HEX_CLASS = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned c = 0; c < 256; ++c) {
        const int digit = hex_digit(static_cast<char>(c));
        classes[c] = digit >= 0                             ? static_cast<unsigned char>(digit)
                     : is_ascii_space(static_cast<char>(c)) ? HEX_SPACE
                                                            : HEX_OTHER;
    }
    return classes;
}();

} // namespace detail

// Decodes payload hex text (digit pairs of either case, ASCII white space before any pair
// and after the last) into `out`, replacing its content. Returns the position of the first
// character that breaks the rules (a non-digit, white space inside a pair, a lone final
// digit: the position where its partner should stand), or npos when all of it decoded.
inline std::size_t decode_hex_pairs(std::string_view text, std::string& out) {
    out.resize(text.size() / 2);
    char* const begin = out.data();
    char* write = begin;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        const unsigned char high = detail::HEX_CLASS[data[pos]];
        if (high < 16) {
            if (pos + 1 >= size) {
                out.resize(static_cast<std::size_t>(write - begin));
                return pos + 1;
            }
            const unsigned char low = detail::HEX_CLASS[data[pos + 1]];
            if (low >= 16) {
                out.resize(static_cast<std::size_t>(write - begin));
                return pos + 1;
            }
            *write++ = static_cast<char>((high << 4) | low);
            pos += 2;
        } else if (high == detail::HEX_SPACE) {
            ++pos;
        } else {
            out.resize(static_cast<std::size_t>(write - begin));
            return pos;
        }
    }
    out.resize(static_cast<std::size_t>(write - begin));
    return std::string_view::npos;
}

// The big-endian 32-bit value at `at`; the caller has checked that four bytes are there.
constexpr std::uint32_t read_be32(std::string_view bytes, std::size_t at) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

} // namespace core
