/*
 * Builds test payloads as byte strings, layer upon layer, with no shared state. On the text side,
 * tool fields are joined into groups and whole tools texts. On the binary side, numbers and
 * strings become QtValue bodies, these become maps, and maps are compressed and turned into hex.
 * export_payload runs the whole binary chain on one tools text. The hex decoder and the zlib
 * helpers throw when their input or the library call fails.
 */
#include "composition_fixture.hpp"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace test_support::fusion {

namespace {

// UTF-8 to UTF-16 big-endian, for well-formed fixture texts.
std::string utf16be(std::string_view text) {
    std::string out;
    // Appends one 16-bit unit, high byte first.
    const auto unit = [&](std::uint32_t value) {
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
        out.push_back(static_cast<char>(value & 0xFF));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t length = 1;
        // The lead byte gives the sequence length and its own payload bits; each continuation byte
        // adds six more. For D0 A2, 0xD0 leaves 0x10, and 0x10 << 6 | 0x22 is 0x422, written as 04
        // 22.
        if (lead < 0x80) {
            cp = lead;
        } else if (lead < 0xE0) {
            cp = lead & 0x1Fu;
            length = 2;
        } else if (lead < 0xF0) {
            cp = lead & 0x0Fu;
            length = 3;
        } else {
            cp = lead & 0x07u;
            length = 4;
        }
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        i += length;
        // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction, which gives the units D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// The body shared by maps, hashes and the top-level map. Entries keep the given order and
// duplicate keys stay, so a test controls the exact bytes. Keys are bare strings, while values
// carry their type and null flag.
std::string entries_bytes(const std::vector<std::pair<std::string, QtValue>>& entries) {
    std::string out = be32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        out += qt_string(key);
        out += value.bytes();
    }
    return out;
}

} // namespace

// Most significant byte first: 258 gives 00 00 01 02.
std::string be32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

// Least significant byte first: 258 gives 02 01 00 00.
std::string le32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift <= 24; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

std::string to_hex(std::string_view bytes, bool upper, std::string_view separator) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        // Without the unsigned cast a byte above 0x7F could become a negative index into the
        // digits.
        const auto value = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[value >> 4]);
        out.push_back(digits[value & 15]);
    }
    return out;
}

// Takes digits of either case but no separators, so text made by to_hex with spaces between pairs
// throws. "7f" gives 7 * 16 + 15 = 127, and empty text gives empty bytes.
std::string from_hex(std::string_view hex) {
    std::string out;
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        throw std::invalid_argument("not hex");
    };
    // Checked before the loop, which reads digits in pairs and relies on hex[i + 1] being there.
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex");
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

std::string zlib_stream(std::string_view data, int level) {
    // compressBound gives the worst-case size. compress2 then overwrites `size` with the length
    // really used, and the string is cut to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  level) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(size);
    return out;
}

std::string zlib_inflate(std::string_view stream) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw std::runtime_error("inflateInit failed");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    int result = Z_OK;
    // Goes on only while inflate reports progress, so a truncated stream leaves the loop with an
    // error code instead of spinning.
    while (result == Z_OK) {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    // Bytes left after the end of the stream count as a failure too. inflateEnd runs before the
    // throw so that the zlib state is freed on both paths.
    const bool clean = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!clean) {
        throw std::runtime_error("not one complete zlib stream");
    }
    return out;
}

// The length counts bytes, not characters: "Hi" gives 4, then 00 48 00 69. Empty text has length 0
// and so differs from the null string.
std::string qt_string(std::string_view text) {
    const std::string units = utf16be(text);
    return be32(static_cast<std::uint32_t>(units.size())) + units;
}

std::string qt_null_string() {
    return be32(0xFFFFFFFFu);
}

// Four bytes of type, one of null flag, then the body. int32(1) comes out as 00 00 00 02, 00, 00
// 00 00 01.
std::string QtValue::bytes() const {
    std::string out = be32(type);
    out.push_back(static_cast<char>(null_flag));
    return out + body;
}

// Changes a copy. The named factories all leave the flag at 0, so this is the way to get one of
// their values with another flag.
QtValue QtValue::with_null_flag(std::uint8_t flag) const {
    QtValue copy = *this;
    copy.null_flag = flag;
    return copy;
}

QtValue QtValue::invalid() {
    return {0, 0, {}};
}

QtValue QtValue::boolean(bool value) {
    return {1, 0, std::string(1, value ? '\1' : '\0')};
}

QtValue QtValue::int32(std::int32_t value) {
    return {2, 0, be32(static_cast<std::uint32_t>(value))};
}

// Writes the bit pattern of the double, high half first: 1.0 gives 3F F0 and six zero bytes.
QtValue QtValue::real(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return {6, 0,
            be32(static_cast<std::uint32_t>(bits >> 32)) +
                be32(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu))};
}

QtValue QtValue::string(std::string_view text) {
    return {10, 0, qt_string(text)};
}

// Null is expressed by the length inside the body alone; the null flag stays 0.
QtValue QtValue::null_string() {
    return {10, 0, qt_null_string()};
}

// The items are bare strings after the count, unlike those of list(), which each carry their own
// type and null flag.
QtValue QtValue::string_list(const std::vector<std::string>& texts) {
    std::string body = be32(static_cast<std::uint32_t>(texts.size()));
    for (const std::string& text : texts) {
        body += qt_string(text);
    }
    return {11, 0, body};
}

// The bytes go in unchanged after their length, with no conversion to UTF-16.
QtValue QtValue::byte_array(std::string_view bytes) {
    return {12, 0, be32(static_cast<std::uint32_t>(bytes.size())) + std::string(bytes)};
}

QtValue QtValue::null_byte_array() {
    return {12, 0, be32(0xFFFFFFFFu)};
}

QtValue QtValue::map(const std::vector<std::pair<std::string, QtValue>>& entries) {
    return {8, 0, entries_bytes(entries)};
}

// Has the same body as map(); only the type code differs.
QtValue QtValue::hash(const std::vector<std::pair<std::string, QtValue>>& entries) {
    return {28, 0, entries_bytes(entries)};
}

QtValue QtValue::list(const std::vector<QtValue>& values) {
    std::string body = be32(static_cast<std::uint32_t>(values.size()));
    for (const QtValue& value : values) {
        body += value.bytes();
    }
    return {9, 0, body};
}

// The body is not checked against the type, so a test can build unknown or malformed values.
QtValue QtValue::raw(std::uint32_t type, std::string body) {
    return {type, 0, std::move(body)};
}

// Here the version comes directly before the entries, with no type or null flag as a nested map
// would have.
std::string qt_map(const QtEntries& entries, std::uint32_t version) {
    return be32(version) + entries_bytes(entries);
}

// The length in front is that of the data before compression.
std::string qcompress(std::string_view data, int level) {
    return be32(static_cast<std::uint32_t>(data.size())) + zlib_stream(data, level);
}

// The length is little-endian here, unlike in qcompress, and counts `tools_text` exactly as
// passed. Any closing NUL must already be part of it.
std::string fusion_compressed(std::string_view tools_text, std::string_view header, int level) {
    std::string out(header);
    out.push_back('\0');
    out += le32(static_cast<std::uint32_t>(tools_text.size()));
    return out + zlib_stream(tools_text, level);
}

std::string export_container(std::string_view tools_text) {
    std::string text(tools_text);
    // Added before compression, so both the stored length and the compressed data include it: a
    // 10-byte text is stored with length 11.
    text.push_back('\0');
    return qt_map({{"count", QtValue::int32(1)},
                   {"0_name", QtValue::string("Composition1")},
                   {"0_data", QtValue::byte_array(fusion_compressed(text))}});
}

// The inner part is compressed at the default level of fusion_compressed, then the whole map again
// at level 6, and the result is lower-case hex.
std::string export_payload(std::string_view tools_text) {
    return to_hex(qcompress(export_container(tools_text), 6));
}

// Bytes other than the five escaped ones, UTF-8 included, pass through unchanged.
std::string lua_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out.push_back(c);
        }
    }
    return out + "\"";
}

// The source is inserted as it stands, so plain text has to go through lua_string first.
std::string styled_input(std::string_view literal_source) {
    return "StyledText = Input { Value = " + std::string(literal_source) + ", },";
}

// The result is a complete field with its indent and closing comma, ready to be joined by group or
// tools_text. `inputs_constructor` is followed directly by the brace, so it brings its own
// trailing space.
std::string tool(std::string_view key, std::string_view inputs, std::string_view constructor,
                 std::string_view inputs_constructor) {
    std::string out = "\t\t" + std::string(key) + " = " + std::string(constructor) + " {\n";
    out += "\t\t\tCtrlWZoom = false,\n";
    out += "\t\t\tInputs = " + std::string(inputs_constructor) + "{\n";
    out += "\t\t\t\t" + std::string(inputs) + "\n";
    out += "\t\t\t},\n";
    out += "\t\t\tViewInfo = OperatorInfo { Pos = { 550, 115.5 } },\n";
    out += "\t\t},\n";
    return out;
}

std::string text_plus(std::string_view key, std::string_view literal_source,
                      std::string_view constructor) {
    // StyledText stands between other inputs, with Width and Height before it and Font and Size
    // after it.
    const std::string inputs = "Width = Input { Value = 1920, },\n\t\t\t\tHeight = Input { Value = "
                               "1080, },\n\t\t\t\t" +
                               styled_input(literal_source) +
                               "\n\t\t\t\tFont = Input { Value = \"Open Sans\", },\n\t\t\t\tSize "
                               "= Input { Value = 0.08, },";
    return tool(key, inputs, constructor);
}

// The tool's own text comes first and the stored copies follow inside CustomData, where each inner
// tool is named Text. An empty `stored_sources` still writes an empty Settings table.
std::string text_plus_with_stored_settings(std::string_view key, std::string_view literal_source,
                                           const std::vector<std::string>& stored_sources) {
    std::string out = "\t\t" + std::string(key) + " = TextPlus {\n";
    out += "\t\t\tInputs = ordered() {\n\t\t\t\t" + styled_input(literal_source) + "\n\t\t\t},\n";
    out += "\t\t\tViewInfo = OperatorInfo { Pos = { 550, 115.5 } },\n";
    out += "\t\t\tCustomData = {\n\t\t\t\tSettings = {\n";
    for (std::size_t i = 0; i < stored_sources.size(); ++i) {
        // Keys count from 1, as in Lua arrays, so the first stored source becomes [1].
        out += "\t\t\t\t\t[" + std::to_string(i + 1) + "] = {\n";
        out += "\t\t\t\t\t\tTools = ordered() {\n";
        out += "\t\t\t\t\t\t\tText = TextPlus { Inputs = ordered() { " +
               styled_input(stored_sources[i]) + " }, },\n";
        out += "\t\t\t\t\t\t},\n\t\t\t\t\t},\n";
    }
    out += "\t\t\t\t},\n\t\t\t},\n\t\t},\n";
    return out;
}

// The output has the same shape as that of tool(), so groups can be nested. Its Inputs refer to
// Text1 whatever `tools` contains.
std::string group(std::string_view key, const std::vector<std::string>& tools,
                  std::string_view constructor) {
    std::string out = "\t\t" + std::string(key) + " = " + std::string(constructor) + " {\n";
    out += "\t\t\tInputs = ordered() { MainInput1 = InstanceInput { SourceOp = \"Text1\", "
           "Source = \"Input\", }, },\n";
    out += "\t\t\tTools = ordered() {\n";
    for (const std::string& inner : tools) {
        out += inner;
    }
    out += "\t\t\t},\n\t\t},\n";
    return out;
}

// ActiveTool is fixed and does not depend on `tools`; an empty list gives an empty Tools table. No
// NUL is added here, since export_container appends it.
std::string tools_text(const std::vector<std::string>& tools) {
    std::string out = "{\n\tTools = ordered() {\n";
    for (const std::string& item : tools) {
        out += item;
    }
    out += "\t},\n\tActiveTool = \"Template\"\n}";
    return out;
}

} // namespace test_support::fusion
