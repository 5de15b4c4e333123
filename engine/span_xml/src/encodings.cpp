/*
 * Finds the encoding an XML declaration names and rewrites escaped UTF-8 text in that encoding.
 * UTF-8 text passes through unchanged; for other names ICU supplies a table from each byte to its
 * code point, which is then inverted to encode. Encodings that are not single-byte or that change
 * ASCII give no table, and the caller gets a ValueError.
 */
#include "encodings.hpp"

#include "span_xml/span_xml.hpp"

#include "core/errors.hpp"
#include "core/utf8.hpp"

#include <unicode/ucnv.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace span_xml::detail {

namespace {

// Lets unique_ptr close the converter on every return path, the early refusals included.
struct CloseConverter {
    void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};

} // namespace

// Accepts "utf-8" and "utf8" in any mix of case. The length test comes first, so the fixed indexes
// stay inside the name.
bool is_utf8_name(std::string_view name) noexcept {
    if (name.size() != 5 && name.size() != 4) {
        return false;
    }
    const auto lower = [&](std::size_t i) {
        const char c = name[i];
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return name.size() == 5
               ? lower(0) == 'u' && lower(1) == 't' && lower(2) == 'f' && name[3] == '-' &&
                     name[4] == '8'
               : lower(0) == 'u' && lower(1) == 't' && lower(2) == 'f' && name[3] == '8';
}

// Gives the code point of each byte, or -1 for a byte that has none.
std::optional<std::array<int, 256>> single_byte_table(std::string_view name) {
    // ICU takes a C string, so a name holding a NUL would be cut short there and looked up as
    // another name.
    if (name.empty() || name.size() > 64 || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::string text(name);
    const std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(text.c_str(), &status));
    if (U_FAILURE(status) || !converter || ucnv_getMaxCharSize(converter.get()) != 1) {
        return std::nullopt;
    }
    status = U_ZERO_ERROR;
    // By default ICU puts a substitute character for an unmapped byte, which would pass for a real
    // mapping; stopping with an error lets the loop record -1.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::array<int, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        const char in = static_cast<char>(byte);
        UChar out[4];
        // ICU calls do nothing when handed a failed status, so without this one unmapped byte
        // would turn all later ones into -1.
        status = U_ZERO_ERROR;
        ucnv_reset(converter.get());
        const int32_t length = ucnv_toUChars(converter.get(), out, 4, &in, 1, &status);
        const bool single = U_SUCCESS(status) && length == 1 && !U16_IS_SURROGATE(out[0]);
        table[static_cast<std::size_t>(byte)] = single ? static_cast<int>(out[0]) : -1;
        // ASCII must keep its bytes, because markup such as "&#1052;" is written as plain ASCII
        // into the member.
        if (byte < 0x80 && table[static_cast<std::size_t>(byte)] != byte) {
            return std::nullopt;
        }
    }
    return table;
}

} // namespace span_xml::detail

namespace span_xml {

std::string declared_encoding(std::string_view xml) {
    if (xml.starts_with("\xEF\xBB\xBF")) {
        xml.remove_prefix(3);
    }
    // The white space after "<?xml" tells a declaration from a processing instruction such as
    // "<?xml-stylesheet".
    if (!xml.starts_with("<?xml") || xml.size() < 6 ||
        std::string_view(" \t\r\n").find(xml[5]) == std::string_view::npos) {
        return {};
    }
    const std::size_t close = xml.find("?>");
    const std::string_view declaration = xml.substr(0, close);
    std::size_t at = declaration.find("encoding");
    // The word may also occur without being the attribute's name: in version="encoding" a quote
    // follows it instead of "=", so the search moves on.
    while (at != std::string_view::npos) {
        std::size_t pos = at + 8;
        while (pos < declaration.size() &&
               std::string_view(" \t\r\n").find(declaration[pos]) != std::string_view::npos) {
            ++pos;
        }
        if (pos < declaration.size() && declaration[pos] == '=') {
            ++pos;
            while (pos < declaration.size() &&
                   std::string_view(" \t\r\n").find(declaration[pos]) != std::string_view::npos) {
                ++pos;
            }
            if (pos < declaration.size() && (declaration[pos] == '"' || declaration[pos] == '\'')) {
                const std::size_t end = declaration.find(declaration[pos], pos + 1);
                if (end != std::string_view::npos) {
                    return std::string(declaration.substr(pos + 1, end - pos - 1));
                }
            }
        }
        at = declaration.find("encoding", at + 8);
    }
    return {};
}

std::string encode_for_member(std::string_view escaped, std::string_view encoding) {
    if (encoding.empty() || detail::is_utf8_name(encoding)) {
        return std::string(escaped);
    }
    const std::optional<std::array<int, 256>> table = detail::single_byte_table(encoding);
    if (!table) {
        throw core::ValueError("Cannot write text in the member's encoding: " +
                               std::string(encoding));
    }
    std::unordered_map<char32_t, char> bytes;
    // Counting down lets the lowest byte win when several share a code point, so an ASCII
    // character always gets its ASCII byte.
    for (int byte = 255; byte >= 0; --byte) {
        const int code_point = (*table)[static_cast<std::size_t>(byte)];
        if (code_point >= 0) {
            bytes[static_cast<char32_t>(code_point)] = static_cast<char>(byte);
        }
    }
    std::string out;
    out.reserve(escaped.size());
    // With ISO-8859-1, "é" becomes the byte E9, while "М" (U+041C) has no byte and becomes
    // "&#1052;".
    for (const char32_t code_point : core::to_u32(escaped)) {
        const auto found = bytes.find(code_point);
        if (found != bytes.end()) {
            out.push_back(found->second);
        } else {
            // A character reference reads back as the character in any encoding.
            out += "&#" + std::to_string(static_cast<std::uint32_t>(code_point)) + ";";
        }
    }
    return out;
}

} // namespace span_xml
