// Identity texts and the SeqRef string inside a FieldsBlob. The blob is a Qt data stream
// that also holds arbitrary binary data (thumbnails), so only the complete typed record
// counts: a bare UUID-shaped text found anywhere else may be there by chance.
#include "editor_link/sequence_catalog.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "identity.hpp"

#include <array>

namespace editor_link {

namespace {

// Key length 12, "SeqRef" in UTF-16BE, type 10 (QString), null flag 0, string length 72.
constexpr std::array<unsigned char, 25> SEQ_REF_PREFIX = {
    0x00, 0x00, 0x00, 0x0C, 0x00, 0x53, 0x00, 0x65, 0x00, 0x71, 0x00, 0x52, 0x00,
    0x65, 0x00, 0x66, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x48};
// The same 72 as the 0x48 that ends the prefix: 36 UTF-16 units of two bytes each, which is the
// length is_uuid_text demands.
constexpr std::size_t SEQ_REF_VALUE_BYTES = 72;

bool is_ascii_space(char character) noexcept {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
           character == '\v' || character == '\f';
}

int hex_value(char character) noexcept {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// Pairs of hex digits in either case, ASCII white space allowed between pairs only.
// Returns false for anything else.
bool decode_hex(std::string_view text, std::string& bytes) {
    bytes.clear();
    bytes.reserve(text.size() / 2);
    std::size_t position = 0;
    while (position < text.size()) {
        if (is_ascii_space(text[position])) {
            ++position;
            continue;
        }
        // A single digit left at the end has no partner, so the whole text is refused.
        if (position + 1 >= text.size()) {
            return false;
        }
        const int high = hex_value(text[position]);
        const int low = hex_value(text[position + 1]);
        // White space in the place of the second digit also gives -1 here, so "4 8" fails while
        // "48 00" passes.
        if (high < 0 || low < 0) {
            return false;
        }
        // For "48" this is (4 << 4) | 8 = 0x48.
        bytes.push_back(static_cast<char>((high << 4) | low));
        position += 2;
    }
    return true;
}

bool is_hex_digit(char character, bool lower_only) noexcept {
    if ((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')) {
        return true;
    }
    return !lower_only && character >= 'A' && character <= 'F';
}

} // namespace

namespace detail {

// White space goes first, so braces behind it are reached: " {AB-1} " becomes "ab-1". Braces need
// not pair up, and a text of braces only becomes empty. Both sides of an identity comparison must
// pass through here, since callers compare the results byte for byte.
std::string normalise_identity(std::string_view text) {
    std::string value = core::py_strip(text);
    for (char& character : value) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && (value[first] == '{' || value[first] == '}')) {
        ++first;
    }
    while (last > first && (value[last - 1] == '{' || value[last - 1] == '}')) {
        --last;
    }
    return value.substr(first, last - first);
}

// 32 digits and four dashes make 36 characters. The dashes stand at 8, 13 (8 + 1 + 4), 18 and 23.
// Braces are not accepted, so a braced text must be normalised first.
bool is_uuid_text(std::string_view text, bool lower_only) noexcept {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash ? text[index] != '-' : !is_hex_digit(text[index], lower_only)) {
            return false;
        }
    }
    return true;
}

} // namespace detail

// A falsy value such as null gives the empty text, which callers treat as no identity. Other
// values that are not strings are compared in their text form.
std::string _uuid(const core::Json& value) {
    if (!core::py_truthy(value)) {
        return {};
    }
    return detail::normalise_identity(value.is_string() ? value.get_ref<const std::string&>()
                                                        : core::py_str(value));
}

// Decodes the hex text, then tries the 72 bytes behind each occurrence of the typed prefix. The
// result is the normalised UUID when exactly one occurrence holds one, otherwise the empty text.
// Input that is too long or not pure hex also gives the empty text rather than an error.
std::string _qt_sequence_reference(std::string_view fields) {
    if (fields.empty() || fields.size() > MAX_FIELDS_BLOB_CHARS) {
        return {};
    }
    std::string blob;
    if (!decode_hex(fields, blob)) {
        return {};
    }
    const std::string_view prefix(reinterpret_cast<const char*>(SEQ_REF_PREFIX.data()),
                                  SEQ_REF_PREFIX.size());
    std::string found;
    std::size_t count = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = blob.find(prefix, from);
        if (at == std::string::npos) {
            break;
        }
        // The search goes on right behind the prefix, not behind the value, so a real record that
        // begins inside a chance match is still found.
        from = at + prefix.size();
        // At the end of the blob this may be shorter than 72 bytes. It then cannot give 36
        // characters and is refused below.
        const std::string_view value = std::string_view(blob).substr(from, SEQ_REF_VALUE_BYTES);
        std::string text;
        try {
            text = core::decode_utf16be(value);
        } catch (const core::UnicodeError&) {
            continue;
        }
        if (!detail::is_uuid_text(text, false)) {
            continue;
        }
        ++count;
        found = detail::normalise_identity(text);
    }
    // Occurrences are counted, not distinct ids: two records give nothing even when they hold the
    // same UUID.
    return count == 1 ? found : std::string();
}

} // namespace editor_link
