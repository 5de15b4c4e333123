/*
 * Reproduces Python's rules for truth, equality, text conversion, whitespace and integer parsing
 * on JSON values and UTF-8 strings. Value conversion goes through py_str and py_repr, which call
 * each other so that strings are quoted inside containers but bare on their own. The strip and
 * split functions walk the text one code point at a time with shared helpers that find a point's
 * length, decode it and test it with is_py_space. Integer conversion builds on the same stripping
 * and reports failure through an empty optional. The functions keep no state between calls.
 */
#include "core/py.hpp"

#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace core {

// Zero of any numeric type is false, including -0.0, while NaN is true because it differs from
// 0.0. Strings are judged by length alone, so "0" and "False" are true.
bool py_truthy(const Json& value) noexcept {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !value.empty();
    }
    return false;
}

namespace {

bool is_numeric(const Json& value) {
    return value.is_number() || value.is_boolean();
}

// Compares two numbers (booleans count as 0 and 1) by value.
bool numbers_equal(const Json& a, const Json& b) {
    // Accepts booleans and signed integers only. The library's is_number_integer is also true for
    // unsigned values, so those have to be excluded explicitly.
    const auto as_int = [](const Json& v, std::int64_t& out) {
        if (v.is_boolean()) {
            out = v.get<bool>() ? 1 : 0;
            return true;
        }
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
            return true;
        }
        return false;
    };
    std::int64_t x = 0;
    std::int64_t y = 0;
    // Integers are compared as integers where possible, because a double has 53 bits of precision:
    // 9007199254740993 and 9007199254740992 differ here but would become the same double.
    if (as_int(a, x) && as_int(b, y)) {
        return x == y;
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    const auto as_double = [](const Json& v) {
        if (v.is_boolean()) {
            return v.get<bool>() ? 1.0 : 0.0;
        }
        // Unsigned must be tested before the general integer case, which would match it too and
        // read it as signed.
        if (v.is_number_unsigned()) {
            return static_cast<double>(v.get<std::uint64_t>());
        }
        if (v.is_number_integer()) {
            return static_cast<double>(v.get<std::int64_t>());
        }
        return v.get<double>();
    };
    return as_double(a) == as_double(b);
}

} // namespace

// Numbers and booleans are compared before the types are, so true equals 1 and 1.0. Containers are
// walked here instead of using the library's ==, so that the same rule reaches nested values: [1]
// equals [true].
bool py_equal(const Json& a, const Json& b) noexcept {
    if (is_numeric(a) && is_numeric(b)) {
        return numbers_equal(a, b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!py_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Keys are unique, so with equal sizes it is enough to find each key of a in b. The order
        // of the keys does not matter.
        for (const auto& [key, value] : a.items()) {
            const auto found = b.find(key);
            if (found == b.end() || !py_equal(value, *found)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Takes the shortest digits that read back as the same double, then places the decimal point by
// Python's rules. For 1234.5, to_chars gives 1.2345e+03, which splits into digits "12345" and
// exponent 3.
std::string py_float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(scientific.substr(e + 1));
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    // The sign is taken off so that it is not counted as a digit, and put back in front of the
    // result. Negative zero therefore prints as -0.0.
    if (negative) {
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    std::string out = negative ? "-" : "";
    // Scientific form is used from 1e16 upwards and below 1e-4. The exponent has a sign and at
    // least two digits: 1e16 gives "1e+16" and 0.00001 gives "1e-05".
    if (exponent >= 16 || exponent < -4) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        out += exp_text;
        return out;
    }
    if (exponent < 0) {
        // The zeros after the point number one less than the size of the exponent: 0.0001 has
        // exponent -4, so three zeros come before the digit 1.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    // Number of digits before the decimal point. For 1234.5 it is 4, giving "1234.5"; for 100.0 it
    // is 3 with the single digit "1", so two zeros are padded and ".0" marks the value as a float.
    const auto point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
        out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

bool is_py_printable(char32_t cp) noexcept {
    // The ordinary space belongs to the space separator category rejected below, so it must be
    // accepted first.
    if (cp == U' ') {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

// Works on code points so that a character outside ASCII is kept or escaped as a whole. Backslash
// and the chosen quote get a backslash, and characters that do not print become numeric escapes.
std::string py_repr_text(std::string_view text) {
    const std::u32string points = to_u32(text);
    const bool has_single = points.find(U'\'') != std::u32string::npos;
    const bool has_double = points.find(U'"') != std::u32string::npos;
    // Double quotes are used only when the text has a single quote and no double one. Thus it's is
    // written "it's" with no escape, while text holding both kinds keeps single quotes and escapes
    // the inner ones.
    const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    for (const char32_t cp : points) {
        if (cp == quote || cp == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x7F ? (cp >= 0x20) : is_py_printable(cp)) {
            // Printable ASCII takes the quick range test; 0x7F and above go to the Unicode
            // category lookup, which rejects 0x7F as a control character.
            append_utf8(out, cp);
        } else {
            char escape[16];
            if (cp <= 0xFF) {
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            } else if (cp <= 0xFFFF) {
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            } else {
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(cp));
            }
            out += escape;
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

// Handles strings, arrays and objects itself and leaves plain scalars to py_str. Nested items come
// back through py_repr, so ["a", null] gives ['a', None].
std::string py_repr(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return py_repr_text(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            out += first ? "" : ", ";
            first = false;
            out += py_repr(item);
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += first ? "" : ", ";
            first = false;
            out += py_repr_text(key) + ": " + py_repr(item);
        }
        return out + "}";
    }
    default:
        return py_str(value);
    }
}

// Differs from py_repr for a top-level string, which is returned without quotes or escapes. Arrays
// and objects go to py_repr, so strings inside them are quoted.
std::string py_str(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "None";
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return py_float_repr(value.get<double>());
    case Json::value_t::string:
        return value.get<std::string>();
    default:
        return py_repr(value);
    }
}

// Changes only the bytes A to Z. Bytes of multi-byte characters are all 0x80 or above, so UTF-8
// text stays intact and keeps its length.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// The same set of characters as SPACE_CLASS_BODY in pattern.cpp; change both together, or \s and
// the strip functions will disagree.
bool is_py_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

namespace {

// Byte length of the valid UTF-8 code point that ends just before `end`.
std::size_t last_point_length(std::string_view text, std::size_t end) {
    // Needs end > 0, which the caller's loop ensures. It backs up over continuation bytes to the
    // lead byte: for U+3000, stored as E3 80 80, it moves two bytes back and returns 3.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
        --start;
    }
    return end - start;
}

char32_t point_at(std::string_view text, std::size_t pos, std::size_t length) {
    return to_u32(text.substr(pos, length))[0];
}

std::size_t point_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length, so pos must stand at the start of a code point; a lead of
    // 0xE2 means 3 bytes. The minimum keeps the range within the text.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(length, text.size() - pos);
}

std::size_t skip_space_forward(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t length = point_length(text, pos);
        if (!is_py_space(point_at(text, pos, length))) {
            break;
        }
        pos += length;
    }
    return pos;
}

std::size_t skip_space_backward(std::string_view text, std::size_t begin, std::size_t end) {
    while (end > begin) {
        const std::size_t length = last_point_length(text, end);
        if (!is_py_space(point_at(text, end - length, length))) {
            break;
        }
        end -= length;
    }
    return end;
}

} // namespace

std::string py_lstrip(std::string_view text) {
    return std::string(text.substr(skip_space_forward(text, 0)));
}

std::string py_rstrip(std::string_view text) {
    return std::string(text.substr(0, skip_space_backward(text, 0, text.size())));
}

std::string py_strip(std::string_view text) {
    const std::size_t begin = skip_space_forward(text, 0);
    // The backward scan stops at begin. For text made only of spaces both are text.size(), so the
    // length below is 0 and cannot wrap around.
    const std::size_t end = skip_space_backward(text, begin, text.size());
    return std::string(text.substr(begin, end - begin));
}

// Runs of whitespace act as one separator and produce no empty parts: " a  b " gives "a" and "b",
// and blank text gives an empty list. At the top of the loop pos is on a non-space character, so
// each round makes progress.
std::vector<std::string> py_split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = skip_space_forward(text, 0);
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size()) {
            const std::size_t length = point_length(text, end);
            if (is_py_space(point_at(text, end, length))) {
                break;
            }
            end += length;
        }
        parts.emplace_back(text.substr(pos, end - pos));
        pos = skip_space_forward(text, end);
    }
    return parts;
}

std::vector<std::string> py_splitlines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = point_length(text, pos);
        const char32_t cp = point_at(text, pos, length);
        // A narrower set than is_py_space: space, tab and 0x1F, for example, do not end a line.
        const bool is_break = cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C ||
                              (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 ||
                              cp == 0x2029;
        if (!is_break) {
            pos += length;
            continue;
        }
        lines.emplace_back(text.substr(start, pos - start));
        pos += length;
        // "\r\n" counts as one break. Without this step it would add an empty line after each
        // Windows line ending.
        if (cp == U'\r' && pos < text.size() && text[pos] == '\n') {
            ++pos;
        }
        start = pos;
    }
    // Only a non-empty remainder is added, so a final break does not create an extra line:
    // "a\r\nb\n" gives "a" and "b", while "\n\n" gives two empty lines.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

std::optional<std::int64_t> py_int(std::string_view text) noexcept {
    std::string stripped;
    // Stripping allocates and decodes, either of which may throw. The function is noexcept, so an
    // escaping exception would end the program; it is reported as "no integer" instead.
    try {
        stripped = py_strip(text);
    } catch (...) {
        return std::nullopt;
    }
    std::string_view digits = stripped;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Reached with nothing left for empty or blank text and for a sign on its own.
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so the accumulator cannot wrap. With magnitude
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
        // refused.
        if (magnitude > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed only
    // with a minus sign.
    const std::uint64_t limit = negative ? (static_cast<std::uint64_t>(INT64_MAX) + 1) : INT64_MAX;
    if (magnitude > limit) {
        return std::nullopt;
    }
    if (negative) {
        // That largest negative magnitude has no positive int64 counterpart to negate, so
        // INT64_MIN is returned directly.
        return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

// An empty result comes with the reason in `why`, which is reset to none first so that a value
// from an earlier call does not linger. Booleans count as 1 and 0.
std::optional<std::int64_t> py_int_of(const Json& value, IntRefusal& why) noexcept {
    why = IntRefusal::none;
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    // Must come before the general integer test, which also accepts unsigned values; there,
    // numbers above the int64 maximum would be read without this range check.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            why = IntRefusal::too_large;
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // Truncation goes toward zero, so -1.9 becomes -1. The range is checked before the cast,
        // because casting an out-of-range double, an infinity or NaN to an integer is undefined.
        const double number = std::trunc(value.get<double>());
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 ||
            number < -9223372036854775808.0) {
            why = IntRefusal::float_out_of_range;
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        if (const std::optional<std::int64_t> parsed =
                py_int(value.get_ref<const std::string&>())) {
            return parsed;
        }
        why = IntRefusal::not_an_integer_text;
        return std::nullopt;
    }
    // Left for values with no integer reading, such as null, arrays and objects.
    why = IntRefusal::wrong_type;
    return std::nullopt;
}

} // namespace core
