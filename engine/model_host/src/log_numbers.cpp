/*
 * Reads numbers written in the decimal digits of any script. Both public functions first turn the
 * text into ASCII digits and points; one then builds an integer, the other a floating-point value.
 * Text that doesn't fit gives an empty result, not an exception.
 */
#include "log_numbers.hpp"

#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <string>

namespace model_host::detail {

namespace {

// The ASCII form of a text of decimal digits (any script) and points; nothing when a
// character is neither.
std::optional<std::string> ascii_digits(std::string_view text) {
    if (!core::is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string out;
    for (const char32_t code_point : core::to_u32(text)) {
        if (code_point == U'.') {
            out.push_back('.');
            continue;
        }
        const std::int32_t value = u_charDigitValue(static_cast<UChar32>(code_point));
        if (value < 0 || value > 9 ||
            u_charType(static_cast<UChar32>(code_point)) != U_DECIMAL_DIGIT_NUMBER) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>('0' + value));
    }
    return out;
}

} // namespace

std::optional<std::int64_t> digits_value(std::string_view digits) {
    const std::optional<std::string> ascii = ascii_digits(digits);
    // Signs and spaces were already refused by ascii_digits(), so the result is never negative.
    if (!ascii || ascii->empty() || ascii->find('.') != std::string::npos) {
        return std::nullopt;
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : *ascii) {
        const int digit = c - '0';
        // Tests before multiplying, so nothing overflows: 9223372036854775807 is still exact,
        // while one more gives MAX, and further digits leave it there.
        value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
    }
    return value;
}

std::optional<double> decimal_number(std::string_view text) {
    const std::optional<std::string> ascii = ascii_digits(text);
    // At least one digit is needed, so a lone "." is refused.
    if (!ascii || ascii->find_first_of("0123456789") == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t point = ascii->find('.');
    if (point != std::string::npos && ascii->find('.', point + 1) != std::string::npos) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto parsed = std::from_chars(ascii->data(), ascii->data() + ascii->size(), value,
                                        std::chars_format::fixed);
    // The whole text must be consumed and the value must fit a double.
    if (parsed.ec != std::errc() || parsed.ptr != ascii->data() + ascii->size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace model_host::detail
