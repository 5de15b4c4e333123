// Text helpers of the hints: the Russian letters and the single-byte encoding the
// dictionary files key their words with. Lower case comes from core/text_case.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ru_hints::detail {

inline constexpr char32_t LETTER_YO = U'ё';
inline constexpr char32_t LETTER_IE = U'е';

// а to я, or ё.
constexpr bool is_russian_small(char32_t c) noexcept {
    return (c >= U'а' && c <= U'я') || c == LETTER_YO;
}
// А to Я, or Ё.
constexpr bool is_russian_capital(char32_t c) noexcept {
    return (c >= U'А' && c <= U'Я') || c == U'Ё';
}

// The dictionary byte of one character (see dictionary_bytes), or nothing.
constexpr std::optional<char> dictionary_byte(char32_t c) noexcept {
    if (c < 0x80) {
        return static_cast<char>(c);
    }
    if (c >= U'а' && c <= U'я') {
        return static_cast<char>(0xE0 + (c - U'а'));
    }
    if (c == LETTER_YO) {
        return static_cast<char>(0xB8);
    }
    return std::nullopt;
}

// The dictionary files' encoding (Windows-1251) of a text made of ASCII characters and
// the letters а to я and ё; nothing when the text holds any other character, which no
// dictionary key can hold either.
std::optional<std::string> dictionary_bytes(std::u32string_view text);

// The Python slice text[begin:end] with its clamping of out-of-range positions;
// negative positions count from the end.
std::u32string py_slice(std::u32string_view text, long long begin, long long end);

} // namespace ru_hints::detail
