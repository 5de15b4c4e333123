/*
 * Checks, decodes and encodes UTF-8 and converts it to and from UTF-16. Decoding rests on
 * decode_one, which the checker and to_u32 share, so they agree on what is valid; encoding rests
 * on append_utf8, which to_utf8 and the UTF-16 decoder share. Input that cannot be decoded throws
 * UnicodeDecodeError carrying a byte offset, and a character that cannot be encoded throws
 * UnicodeEncodeError. The counting and prefix functions look at lead bytes alone and check
 * nothing, so their results are meaningful for valid text.
 */
#include "core/utf8.hpp"

#include "core/errors.hpp"

#include <cstdint>
#include <cstring>

namespace core {

namespace {

// Decodes one code point at `pos`; returns its length or 0 when the bytes are invalid.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) noexcept {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and fail the range
    // tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could only spell values below 0x80, and leads above 0xF4 only values past
    // U+10FFFF, so neither gets a branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. Callers keep pos below the size, so
    // the subtraction cannot wrap.
    if (text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    // Well-formed bits can still be refused: E0 80 AF gives 0x2F, below the three-byte minimum,
    // and ED A0 80 gives the surrogate 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    out = value;
    return length;
}

[[noreturn]] void throw_decode(std::size_t pos) {
    UnicodeDecodeError error("'utf-8' codec can't decode byte at position " + std::to_string(pos) +
                             ": invalid utf-8");
    error.set_offset(pos);
    throw error;
}

} // namespace

// The result is the offset where the bad sequence starts, not of the byte that broke it: "ab\xC3"
// gives 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Eight ASCII bytes at a time: most of what is checked is markup and indentation.
        if (text.size() - pos >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, 8);
            // The mask tests the top bit of each byte, so byte order does not matter. A word with
            // one non-ASCII byte falls through to the single steps below.
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t ignored = 0;
        const std::size_t length = decode_one(text, pos, ignored);
        if (length == 0) {
            return pos;
        }
        pos += length;
    }
    return std::nullopt;
}

void require_utf8(std::string_view text) {
    if (const auto bad = first_invalid_utf8(text)) {
        throw_decode(*bad);
    }
}

// Only one byte is skipped per failure, so a cut sequence can yield several marks: "a\xE2\x82"
// becomes "a" and two U+FFFD.
std::string utf8_replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Valid runs are copied whole; each byte that starts no valid sequence becomes U+FFFD.
    while (pos < text.size()) {
        const std::optional<std::size_t> bad = first_invalid_utf8(text.substr(pos));
        if (!bad) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, *bad));
        out += "\xEF\xBF\xBD";
        pos += *bad + 1;
    }
    return out;
}

std::size_t code_point_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) {
            ++count;
        }
    }
    return count;
}

// A lead of 0xF0 or more stands for a code point past U+FFFF, which takes a surrogate pair: "a😀"
// counts 3.
std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0u) != 0x80u) {
            count += byte >= 0xF0 ? 2 : 1;
        }
    }
    return count;
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t value = 0;
        const std::size_t length = decode_one(text, pos, value);
        if (length == 0) {
            throw_decode(pos);
        }
        out.push_back(value);
        pos += length;
    }
    return out;
}

// The check comes before the first push, so a refused character leaves the string as it was. As an
// example, 0x20AC is written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        throw UnicodeEncodeError(
            "'utf-8' codec can't encode a surrogate or out-of-range character");
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) {
        append_utf8(out, cp);
    }
    return out;
}

// Cuts just before the lead byte that follows the first `count` code points: "жab" with 2 stops at
// byte 3 and gives "жa". Shorter text comes back whole.
std::string utf8_prefix(std::string_view text, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0u) != 0x80u) {
            if (seen == count) {
                return std::string(text.substr(0, pos));
            }
            ++seen;
        }
    }
    return std::string(text);
}

// One leading byte order mark is dropped, and a later one stays as text. Offsets in a decode error
// count from after the dropped mark.
std::string decode_utf8_sig(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    require_utf8(bytes);
    return std::string(bytes);
}

namespace {

std::string decode_utf16(std::string_view bytes, bool little_endian, const char* codec) {
    const auto fail = [&](std::size_t pos) {
        UnicodeDecodeError error(std::string("'") + codec +
                                 "' codec can't decode bytes in position " + std::to_string(pos));
        error.set_offset(pos);
        throw error;
    };
    // Refusing an odd length first is what lets unit() read pos + 1 without a bounds check.
    if (bytes.size() % 2 != 0) {
        fail(bytes.size() - 1);
    }
    const auto unit = [&](std::size_t pos) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[pos]);
        const auto b = static_cast<unsigned char>(bytes[pos + 1]);
        return little_endian ? static_cast<char32_t>(a | (b << 8))
                             : static_cast<char32_t>((a << 8) | b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size(); pos += 2) {
        char32_t first = unit(pos);
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (pos + 4 > bytes.size()) {
                fail(pos);
            }
            const char32_t second = unit(pos + 2);
            if (second < 0xDC00 || second > 0xDFFF) {
                fail(pos);
            }
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step past the second
            // unit keeps it from being read as a lone low surrogate.
            first = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            pos += 2;
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
            fail(pos);
        }
        append_utf8(out, first);
    }
    return out;
}

} // namespace

std::string decode_utf16le(std::string_view bytes) {
    return decode_utf16(bytes, true, "utf-16-le");
}

std::string decode_utf16be(std::string_view bytes) {
    return decode_utf16(bytes, false, "utf-16-be");
}

// Invalid UTF-8 throws from to_u32 before anything is written. U+1F600 becomes D83D DE00, stored
// low byte first as 3D D8 00 DE.
std::string encode_utf16le(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    const auto put = [&](char32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (char32_t cp : to_u32(text)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

} // namespace core
