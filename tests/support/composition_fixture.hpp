// Builders of Fusion composition payloads for tests: Qt QDataStream maps, qCompress and
// Fusion's compressed parts, tools texts with Text+ tools and groups, and hex. Written
// from the formats themselves, independently of comp_codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support::fusion {

// ---- bytes -------------------------------------------------------------------------

std::string be32(std::uint32_t value);
std::string le32(std::uint32_t value);
// Lower-case hex (upper case when asked), optionally with `separator` between pairs.
std::string to_hex(std::string_view bytes, bool upper = false, std::string_view separator = {});
std::string from_hex(std::string_view hex);
// One zlib stream (RFC 1950) of `data` at `level`.
std::string zlib_stream(std::string_view data, int level);
// Inflates one complete zlib stream.
std::string zlib_inflate(std::string_view stream);

// ---- Qt QDataStream ----------------------------------------------------------------

// A QString: byte length and UTF-16 big-endian text of UTF-8 `text`.
std::string qt_string(std::string_view text);
// The null QString (length 0xFFFFFFFF).
std::string qt_null_string();

// One QVariant, serialised when it is made.
struct QtValue {
    std::uint32_t type = 0;
    std::uint8_t null_flag = 0;
    std::string body;

    std::string bytes() const; // type, null flag, body
    QtValue with_null_flag(std::uint8_t flag) const;

    static QtValue invalid();
    static QtValue boolean(bool value);
    static QtValue int32(std::int32_t value);
    static QtValue real(double value);
    static QtValue string(std::string_view text);
    static QtValue null_string();
    static QtValue string_list(const std::vector<std::string>& texts);
    static QtValue byte_array(std::string_view bytes);
    static QtValue null_byte_array();
    static QtValue map(const std::vector<std::pair<std::string, QtValue>>& entries);
    static QtValue hash(const std::vector<std::pair<std::string, QtValue>>& entries);
    static QtValue list(const std::vector<QtValue>& values);
    // Any type code with a hand-made body.
    static QtValue raw(std::uint32_t type, std::string body);
};

using QtEntries = std::vector<std::pair<std::string, QtValue>>;

// A top-level composition map: version, entry count, entries.
std::string qt_map(const QtEntries& entries, std::uint32_t version = 1);

// Qt's qCompress layout: big-endian length, then a zlib stream.
std::string qcompress(std::string_view data, int level = 6);

// ---- Fusion parts ------------------------------------------------------------------

inline constexpr std::string_view COMPRESSED_HEADER =
    "Composition { CurrentTime = 0, RenderRange = { 0, 100, }, Compressed = true, }";

// Fusion's compressed part: header, NUL, little-endian length of `tools_text`, zlib.
std::string fusion_compressed(std::string_view tools_text,
                              std::string_view header = COMPRESSED_HEADER, int level = 9);

// The layout project exports use: a qCompressed map {count, 0_name, 0_data} whose 0_data
// is a compressed part holding `tools_text` followed by one NUL byte. Returns hex.
std::string export_payload(std::string_view tools_text);
// The same container before hex and qCompress, for comparisons.
std::string export_container(std::string_view tools_text);

// ---- tools texts -------------------------------------------------------------------

// A double-quoted Lua literal of UTF-8 `text` (\\, \", \n, \r, \t escaped).
std::string lua_string(std::string_view text);

// `StyledText = Input { Value = <literal source>, },`
std::string styled_input(std::string_view literal_source);

// One tool field `<key> = <constructor> { ... Inputs = <inputs constructor> { <inputs> } }`.
// `key` is written as given (a name or a bracketed key such as ["Титр"]).
std::string tool(std::string_view key, std::string_view inputs,
                 std::string_view constructor = "TextPlus",
                 std::string_view inputs_constructor = "ordered() ");

// A Text+ tool with the usual inputs around one literal StyledText.
std::string text_plus(std::string_view key, std::string_view literal_source,
                      std::string_view constructor = "TextPlus");

// A Text+ tool as real exports write one that keeps stored versions of its settings:
// besides its own StyledText (`literal_source`), its CustomData holds a Settings table with
// one entry per stored literal, each a Tools table with a Text+ tool showing that literal.
std::string text_plus_with_stored_settings(std::string_view key, std::string_view literal_source,
                                           const std::vector<std::string>& stored_sources);

// A group tool holding `tools` in its own Tools table.
std::string group(std::string_view key, const std::vector<std::string>& tools,
                  std::string_view constructor = "GroupOperator");

// `{ Tools = ordered() { <tools> }, ActiveTool = "..." }`, on several lines.
std::string tools_text(const std::vector<std::string>& tools);

} // namespace test_support::fusion
