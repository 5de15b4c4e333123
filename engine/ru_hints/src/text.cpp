/*
 * Turns a text into dictionary bytes, one byte per character or nothing at all if one character
 * has none, and cuts slices whose positions count code points.
 */
#include "text.hpp"

#include <algorithm>

namespace ru_hints::detail {

std::optional<std::string> dictionary_bytes(std::u32string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (const char32_t c : text) {
        const auto byte = dictionary_byte(c);
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(*byte);
    }
    return bytes;
}

std::u32string py_slice(std::u32string_view text, long long begin, long long end) {
    const auto size = static_cast<long long>(text.size());
    const auto clamp = [size](long long position) {
        if (position < 0) {
            // The size is added only once, so a position still below zero clamps to 0: in a text
            // of 5, -2 becomes 3 and -9 becomes 0.
            position += size;
        }
        return std::clamp(position, 0LL, size);
    };
    const long long from = clamp(begin);
    const long long to = clamp(end);
    if (from >= to) {
        return {};
    }
    return std::u32string(
        text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

} // namespace ru_hints::detail
