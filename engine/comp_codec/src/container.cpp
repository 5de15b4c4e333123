// Composition containers: hex text, the qCompress wrapper, a bare tool text or a
// QDataStream map whose byte arrays hold the tool texts.
#include "layers.hpp"

#include "core/bytes.hpp"
#include "core/utf8.hpp"
#include "core/work_budget.hpp"

#include <unicode/uchar.h>

#include <set>

namespace comp_codec::detail {

namespace {

using core::read_be32;

// Peels a payload in _container: hex to bytes, perhaps one zlib wrapper, then either a single tool
// text or a Qt map. QtReader walks the map with one cursor, so even unwanted values must be
// consumed to the byte for the next one to line up. Byte arrays are recorded on the way with their
// positions, and after the walk those with a part key become Parts through _part. Key paths are
// linked nodes that share their parents and are spelled out only when needed.
constexpr std::uint32_t NULL_LENGTH = 0xFFFFFFFFu;

// The first four bytes are the length, so the zlib header sits at 4 and 5. For 78 9C (hex), 120 *
// 256 + 156 = 30876 = 31 * 996, which passes. A version 1 map has its entry count there, and a
// count starting with 0x78 would be far above MAX_FIELDS.
bool is_qcompress(std::string_view bytes) noexcept {
    if (bytes.size() <= 6) {
        return false;
    }
    const auto cmf = static_cast<unsigned char>(bytes[4]);
    const auto flg = static_cast<unsigned char>(bytes[5]);
    return cmf == 0x78 && (cmf * 256u + flg) % 31u == 0;
}

// A Qt map of version 1 starts with a zero byte, which is neither skipped nor an opening, so the
// two forms cannot be confused.
bool is_bare_tool_text(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (c != 0xEF && c != 0xBB && c != 0xBF && c != 0x20 && c != 0x0D && c != 0x0A &&
            c != 0x09) {
            break;
        }
        ++pos;
    }
    const std::string_view rest = bytes.substr(pos);
    return rest.substr(0, 13) == "Composition {" || rest.substr(0, 1) == "{" ||
           rest.substr(0, 8) == "return {";
}

// One or more decimal digits (any script's) followed by "_data", the whole key.
bool is_part_key(std::string_view key) {
    constexpr std::string_view suffix = "_data";
    // The size test demands at least one character before the suffix: 12_data passes and _data
    // alone does not.
    if (key.size() <= suffix.size() || key.substr(key.size() - suffix.size()) != suffix) {
        return false;
    }
    const std::u32string digits = core::to_u32(key.substr(0, key.size() - suffix.size()));
    for (const char32_t c : digits) {
        // The Unicode category decides, so Arabic-Indic digits pass but a superscript two does
        // not.
        if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string _decode_hex(std::string_view text) {
    std::string out;
    const std::size_t failed = core::decode_hex_pairs(text, out);
    if (failed != std::string_view::npos) {
        core::ValueError error("non-hexadecimal number found in fromhex() arg at position " +
                               std::to_string(failed));
        // The offset travels with the error so that _container can hand it on to refuse.
        error.set_offset(failed);
        throw error;
    }
    return out;
}

// Each read goes through here. The signed 64-bit length holds any 32-bit count without wrapping,
// and comparing with the bytes left avoids an overflowing sum. The cursor moves only after the
// check, and the result is a view, not a copy.
std::string_view QtReader::take(std::int64_t length) {
    if (length < 0 || length > MAX_RAW_BYTES ||
        static_cast<std::uint64_t>(length) > m_data.size() - m_pos) {
        refuse("Truncated Qt composition container", m_pos);
    }
    const std::string_view bytes = m_data.substr(m_pos, static_cast<std::size_t>(length));
    m_pos += static_cast<std::size_t>(length);
    return bytes;
}

std::uint32_t QtReader::uint() {
    return read_be32(take(4), 0);
}

// The sum runs over the whole container and is checked before any item is read: two lists of 60000
// items each are refused at the second.
std::uint32_t QtReader::count() {
    const std::size_t at = m_pos;
    const std::uint32_t value = uint();
    m_fields += value;
    if (m_fields > MAX_FIELDS) {
        refuse("Too many Qt container fields", at);
    }
    return value;
}

std::string QtReader::string() {
    const std::size_t at = m_pos;
    const std::uint32_t length = uint();
    // A null string reads as an empty one, so as map keys the two count as duplicates.
    if (length == NULL_LENGTH) {
        return std::string();
    }
    // The length counts bytes, two for each UTF-16 unit: the text ab is stored with length 4.
    if (length % 2 != 0) {
        refuse("Odd Qt UTF-16 string length", at);
    }
    const std::string_view bytes = take(length);
    try {
        return core::decode_utf16be(bytes);
    } catch (const core::UnicodeDecodeError&) {
        refuse("Invalid Qt UTF-16 string", at, std::current_exception());
    }
}

// Nodes link from the value up to the root, so the labels are gathered backwards and then
// reversed.
std::vector<std::string> QtBytes::path() const {
    std::vector<std::string> labels;
    for (const QtPath* node = path_node.get(); node != nullptr; node = node->parent.get()) {
        labels.push_back(node->label);
    }
    return std::vector<std::string>(labels.rbegin(), labels.rend());
}

// Adds up the labels without building strings, so the size can be checked before path() is called.
std::size_t QtBytes::path_size() const noexcept {
    std::size_t size = 0;
    for (const QtPath* node = path_node.get(); node != nullptr; node = node->parent.get()) {
        size += node->label.size() + 1;
    }
    return size;
}

// Consumes exactly one value. Only a byte array that is not null is returned; arrays deeper inside
// are found through byte_values(). A call without a path starts a new one from the key.
std::optional<QtBytes> QtReader::variant(const std::string& key, std::int64_t depth,
                                         std::shared_ptr<const QtPath> path) {
    if (!path) {
        path = std::make_shared<const QtPath>(QtPath{nullptr, key});
    }
    // Maps and lists recurse, so this limit also bounds the native stack.
    if (depth > MAX_DEPTH) {
        refuse("Qt container nesting exceeds limit", m_pos);
    }
    const std::size_t at = m_pos;
    const std::uint32_t type = uint();
    const auto flag = static_cast<unsigned char>(take(1)[0]);
    // A set null flag does not shorten the value: its payload is still read below.
    if (flag != 0 && flag != 1) {
        refuse("Invalid Qt QVariant null flag", at + 4);
    }
    switch (type) {
    case 0:
        return std::nullopt;
    case 1:
        take(1);
        return std::nullopt;
    case 2:
    case 3:
        take(4);
        return std::nullopt;
    case 4:
    case 5:
    case 6:
        take(8);
        return std::nullopt;
    case 10:
        string();
        return std::nullopt;
    case 11: {
        const std::uint32_t items = count();
        for (std::uint32_t i = 0; i < items; ++i) {
            string();
        }
        return std::nullopt;
    }
    case 12: {
        const std::size_t length_pos = m_pos;
        const std::uint32_t length = uint();
        // The null marker has no content after it, so nothing is taken and nothing is recorded.
        if (length == NULL_LENGTH) {
            return std::nullopt;
        }
        const std::size_t start = m_pos;
        take(length);
        // Positions are kept rather than content: length_pos marks the four length bytes, and
        // start and end enclose the data.
        m_byte_values.push_back(QtBytes{key, length_pos, start, m_pos, std::move(path)});
        return m_byte_values.back();
    }
    case 8:
    case 28: {
        // The set belongs to this one map, so the same key may appear again in another map.
        std::set<std::string> seen;
        const std::uint32_t items = count();
        for (std::uint32_t i = 0; i < items; ++i) {
            const std::size_t key_at = m_pos;
            std::string child = string();
            if (!seen.insert(child).second) {
                refuse("Duplicate Qt map key", key_at);
            }
            auto child_path = std::make_shared<const QtPath>(QtPath{path, child});
            // The result can be dropped, because a byte array has already been added to
            // m_byte_values.
            variant(child, depth + 1, std::move(child_path));
        }
        return std::nullopt;
    }
    case 9: {
        const std::uint32_t items = count();
        for (std::uint32_t i = 0; i < items; ++i) {
            auto child_path = std::make_shared<const QtPath>(QtPath{path, "#" + std::to_string(i)});
            // List items get an empty key, so a byte array directly in a list never becomes a
            // part; one in a map inside the list still can.
            variant(std::string(), depth + 1, std::move(child_path));
        }
        return std::nullopt;
    }
    default:
        // The size of an unknown type is not known, so it cannot be skipped and reading has to
        // stop.
        refuse("Unsupported Qt QVariant type " + std::to_string(type), at);
    }
}

Container _container(std::string_view encoded_hex) {
    constexpr auto hex_limit = static_cast<std::size_t>(3 * MAX_RAW_BYTES);
    // The limit counts characters while size() counts bytes, so the slower count runs only when
    // the bytes exceed it.
    if (encoded_hex.size() > hex_limit && core::code_point_count(encoded_hex) > hex_limit) {
        refuse("CompositionBA exceeds size limit");
    }
    std::string decoded;
    try {
        decoded = _decode_hex(encoded_hex);
    } catch (const core::ValueError& failure) {
        refuse("Invalid CompositionBA hex", failure.offset(), std::current_exception());
    }
    core::charge_work(decoded.size());
    Container result;
    if (decoded.empty()) {
        return result;
    }
    // Still needed after the hex limit: hex without separators at that limit would decode to one
    // and a half times MAX_RAW_BYTES.
    if (static_cast<std::int64_t>(decoded.size()) > MAX_RAW_BYTES) {
        refuse("CompositionBA exceeds decoded size limit");
    }
    if (is_qcompress(decoded)) {
        const std::uint32_t expected = read_be32(decoded, 0);
        result.bytes = _inflate(std::string_view(decoded).substr(4), expected);
        result.qcompressed = true;
        // Swapping with an empty string releases the memory, which clear() need not do.
        std::string().swap(decoded);
    } else {
        result.bytes = std::move(decoded);
    }
    if (is_bare_tool_text(result.bytes)) {
        result.parts.push_back(_part(result.bytes, "composition", std::nullopt));
        return result;
    }

    // The reader views result.bytes, so that string must stay unchanged while it is in use.
    QtReader reader(result.bytes);
    if (reader.uint() != 1) {
        refuse("Unknown CompositionBA container version", 0);
    }
    std::set<std::string> seen;
    const std::uint32_t entries = reader.count();
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t key_at = reader.pos();
        std::string key = reader.string();
        if (!seen.insert(key).second) {
            refuse("Duplicate Qt composition map key", key_at);
        }
        reader.variant(key);
    }
    // The cursor must land exactly on the end; leftover bytes mean the entries did not account for
    // the whole container.
    if (reader.pos() != result.bytes.size()) {
        refuse("Trailing Qt composition container bytes", reader.pos());
    }
    const std::string_view bytes = result.bytes;
    // Part keys repeat the keys above them; their sum is bounded like any other layer so a
    // long key over many arrays cannot multiply memory.
    std::size_t key_bytes = 0;
    std::size_t text_bytes = 0;
    for (const QtBytes& record : reader.byte_values()) {
        if (!is_part_key(record.key)) {
            continue;
        }
        key_bytes += record.path_size() + 2;
        if (key_bytes > static_cast<std::size_t>(MAX_RAW_BYTES)) {
            refuse("Qt composition part keys exceed size limit", record.length_pos);
        }
        // A top-level array keeps its plain key, such as 0_data. A nested one gets its whole path
        // as a JSON array, so equal keys in different maps stay distinct.
        std::string part_key =
            record.path_node->parent == nullptr ? record.key : compact_json_array(record.path());
        result.parts.push_back(_part(bytes.substr(record.start, record.end - record.start),
                                     std::move(part_key), record));
        // Compressed parts may each inflate up to the limit; together they may not pass it
        // either, or a small container could hold many times the limit.
        text_bytes += result.parts.back().text.size();
        // Two texts of 20000000 bytes each pass alone, but the second brings the sum to 40000000
        // and is refused.
        if (text_bytes > static_cast<std::size_t>(MAX_RAW_BYTES)) {
            refuse("Fusion tools exceed total size limit", record.length_pos);
        }
    }
    // Unlike an empty payload, which returned early without parts, a map with no part key is an
    // error.
    if (result.parts.empty()) {
        refuse("Composition container has no readable tools data");
    }
    return result;
}

} // namespace comp_codec::detail
