#include "core/json.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

bool has_non_finite(const Json& value) {
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* current = stack.back();
        stack.pop_back();
        if (current->is_number_float()) {
            if (!std::isfinite(current->get<double>())) {
                return true;
            }
        } else if (current->is_structured()) {
            for (const auto& item : *current) {
                stack.push_back(&item);
            }
        }
    }
    return false;
}

namespace {

std::string dump_checked(const Json& value, int indent) {
    if (has_non_finite(value)) {
        throw ValueError("Out of range float values are not JSON compliant");
    }
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error& failure) {
        throw UnicodeEncodeError(failure.what());
    }
}

} // namespace

namespace {

// The compact protocol form written directly: every line the engine sends carries a
// Snapshot, megabytes for a large project, so the writer is the engine's own part of
// each answer. Texts that are not UTF-8 and floats go through the library, which words
// the refusal and formats the number; the output is byte for byte the library's.
class ProtocolWriter {
public:
    ProtocolWriter(std::string& out, const Json& root) : m_out(out), m_root(root) {}

    void write(const Json& value) {
        switch (value.type()) {
        case Json::value_t::object: {
            m_out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                if (!first) {
                    m_out.push_back(',');
                }
                first = false;
                text(key);
                m_out.push_back(':');
                write(item);
            }
            m_out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            m_out.push_back('[');
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) {
                    m_out.push_back(',');
                }
                first = false;
                write(item);
            }
            m_out.push_back(']');
            return;
        }
        case Json::value_t::string:
            text(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            if (value.get<bool>()) {
                m_out.append("true", 4);
            } else {
                m_out.append("false", 5);
            }
            return;
        case Json::value_t::null:
            m_out.append("null", 4);
            return;
        case Json::value_t::number_integer:
            integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            unsigned_integer(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw ValueError("Out of range float values are not JSON compliant");
            }
            m_out += library_form(value);
            return;
        default:
            m_out += library_form(value);
            return;
        }
    }

    void write_text(std::string_view value) { text(value); }

private:
    // A number that cannot be written is refused before a text that cannot, wherever
    // each sits: the refusal does not depend on the order of the walk.
    std::string library_form(const Json& value) const {
        try {
            return value.dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error& failure) {
            if (has_non_finite(m_root)) {
                throw ValueError("Out of range float values are not JSON compliant");
            }
            throw UnicodeEncodeError(failure.what());
        }
    }

    // The length of the well-formed UTF-8 sequence at `data[i]` (lead byte 0x80 or above),
    // or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
    static std::size_t sequence_at(const unsigned char* data, std::size_t i, std::size_t size) {
        const unsigned char lead = data[i];
        const auto follows = [&](std::size_t at, unsigned char low, unsigned char high) {
            return at < size && data[at] >= low && data[at] <= high;
        };
        if (lead >= 0xC2 && lead <= 0xDF) {
            return follows(i + 1, 0x80, 0xBF) ? 2 : 0;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xBF) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xBF) &&
                           follows(i + 3, 0x80, 0xBF)
                       ? 4
                       : 0;
        }
        return 0;
    }

    // Bytes that stand for themselves in a JSON string: ASCII from space on but the quote
    // and the backslash.
    static constexpr std::array<unsigned char, 256> PLAIN = [] {
        std::array<unsigned char, 256> plain{};
        for (unsigned c = 0x20; c < 0x80; ++c) {
            plain[c] = c != '"' && c != '\\' ? 1 : 0;
        }
        return plain;
    }();

    // A JSON string of UTF-8 text, checked and escaped in one pass.
    void text(std::string_view value) {
        static constexpr char HEX[] = "0123456789abcdef";
        const auto* data = reinterpret_cast<const unsigned char*>(value.data());
        const std::size_t size = value.size();
        const std::size_t mark = m_out.size();
        m_out.push_back('"');
        std::size_t run = 0; // start of the bytes not yet copied
        std::size_t i = 0;
        while (i < size) {
            // Runs of plain ASCII and of two-byte characters (Cyrillic) in tight loops.
            while (i < size && PLAIN[data[i]] != 0) {
                ++i;
            }
            if (i == size) {
                break;
            }
            const unsigned char byte = data[i];
            if (byte >= 0xC2 && byte <= 0xDF && i + 1 < size && (data[i + 1] & 0xC0) == 0x80) {
                i += 2;
                continue;
            }
            if (byte >= 0x80) {
                const std::size_t length = sequence_at(data, i, size);
                if (length == 0) {
                    m_out.resize(mark);
                    m_out += library_form(Json(std::string(value))); // raises the library's refusal
                    return;
                }
                i += length;
                continue;
            }
            m_out.append(value.data() + run, i - run);
            run = ++i;
            switch (byte) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\f':
                m_out += "\\f";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            default:
                m_out += "\\u00";
                m_out.push_back(HEX[byte >> 4]);
                m_out.push_back(HEX[byte & 0x0F]);
            }
        }
        m_out.append(value.data() + run, size - run);
        m_out.push_back('"');
    }

    void unsigned_integer(std::uint64_t value) {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), value);
        (void)error;
        m_out.append(digits, end);
    }

    void integer(std::int64_t value) {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), value);
        (void)error;
        m_out.append(digits, end);
    }

    std::string& m_out;
    const Json& m_root;
};

} // namespace

void append_protocol(std::string& out, const Json& value) {
    // A value that cannot be written leaves nothing of itself behind.
    const std::size_t mark = out.size();
    try {
        ProtocolWriter(out, value).write(value);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

void append_protocol_text(std::string& out, std::string_view text) {
    // A text alone holds no number, so its refusal is the text's own.
    static const Json no_root;
    ProtocolWriter(out, no_root).write_text(text);
}

std::string dump_protocol(const Json& value) {
    std::string out;
    out.reserve(4096);
    append_protocol(out, value);
    return out;
}

std::string dump_file(const Json& value) {
    return dump_checked(value, 2);
}

namespace {

void append_spaced(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ": ";
            append_spaced(out, item);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_spaced(out, item);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::number_float:
        out += py_float_repr(value.get<double>());
        return;
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return;
    }
}

} // namespace

std::string dump_spaced(const Json& value) {
    if (has_non_finite(value)) {
        throw ValueError("Out of range float values are not JSON compliant");
    }
    std::string out;
    try {
        append_spaced(out, value);
    } catch (const Json::type_error& failure) {
        throw UnicodeEncodeError(failure.what());
    }
    return out;
}

namespace {

// Builds the value from the parser's events: depth bounded, keys of one object found
// through an index once the object has more than a few, so that a line with a million
// keys costs as much as a line with a million array items.
class Builder final : public nlohmann::json_sax<Json> {
public:
    explicit Builder(LargeIntegers* large_integers) : m_large_integers(large_integers) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t& literal) override {
        if (!std::isfinite(value)) {
            return fail("Out of range float value " + literal);
        }
        const bool integer = literal.find_first_of(".eE") == string_t::npos;
        if (integer && m_large_integers != nullptr && m_frames.size() == 1 &&
            m_frames.back().node->is_object()) {
            m_large[m_frames.back().key] = literal;
        }
        return put(Json(value));
    }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& value) override {
        m_frames.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& failure) override {
        return fail(failure.what());
    }

    // The finished value; raises the refusal the parse ended with.
    Json take(bool completed) {
        if (!m_error.empty()) {
            throw JSONDecodeError(m_error);
        }
        if (!completed) {
            throw JSONDecodeError("Unexpected end of JSON text");
        }
        if (m_large_integers != nullptr) {
            for (auto& [key, literal] : m_large) {
                m_large_integers->emplace_back(key, std::move(literal));
            }
        }
        return std::move(m_root);
    }

private:
    using Items = Json::object_t::Container;
    static constexpr std::size_t INDEX_FROM = 16;

    // Where each key of one object stands: open addressing over the positions (plus one;
    // 0 is a free slot), hashed by the key, which stays in the object alone.
    class KeyIndex {
    public:
        explicit KeyIndex(const Items& items) { rebuild(items, items.size()); }

        // The position of `key`, or items.size() when it is not there yet.
        std::size_t find(const Items& items, const std::string& key) const {
            for (std::size_t slot = first_slot(key);; slot = (slot + 1) & mask()) {
                const std::uint32_t held = m_slots[slot];
                if (held == 0) {
                    return items.size();
                }
                if (items[held - 1].first == key) {
                    return held - 1;
                }
            }
        }

        // Records the item just appended at the end of `items`.
        void add(const Items& items) {
            if (items.size() * 2 > m_slots.size()) {
                rebuild(items, items.size());
                return;
            }
            place(items, items.size() - 1);
        }

    private:
        std::size_t mask() const noexcept { return m_slots.size() - 1; }
        std::size_t first_slot(const std::string& key) const noexcept {
            return std::hash<std::string_view>{}(key)&mask();
        }
        void place(const Items& items, std::size_t position) {
            std::size_t slot = first_slot(items[position].first);
            while (m_slots[slot] != 0) {
                slot = (slot + 1) & mask();
            }
            m_slots[slot] = static_cast<std::uint32_t>(position + 1);
        }
        void rebuild(const Items& items, std::size_t count) {
            std::size_t size = 64;
            while (size < count * 4) {
                size *= 2;
            }
            m_slots.assign(size, 0);
            for (std::size_t i = 0; i < count; ++i) {
                place(items, i);
            }
        }

        std::vector<std::uint32_t> m_slots;
    };

    struct Frame {
        Json* node;
        std::string key;
        // The keys of an object with more than INDEX_FROM of them.
        std::unique_ptr<KeyIndex> index;
    };

    bool fail(std::string message) {
        if (m_error.empty()) {
            m_error = std::move(message);
        }
        return false;
    }

    // Places a value in the innermost open container (or as the whole text); returns
    // where it now lives, or null for a duplicate key's old place taken over.
    Json* place(Json&& value) {
        if (m_frames.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Frame& frame = m_frames.back();
        if (frame.node->is_array()) {
            auto& array = frame.node->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        Items& items = frame.node->get_ref<Json::object_t&>();
        if (m_large_integers != nullptr && m_frames.size() == 1 && !value.is_number_float()) {
            m_large.erase(frame.key);
        }
        std::size_t found = items.size();
        if (frame.index) {
            found = frame.index->find(items, frame.key);
        } else {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].first == frame.key) {
                    found = i;
                    break;
                }
            }
        }
        if (found < items.size()) {
            // The last value wins and keeps the first one's place.
            items[found].second = std::move(value);
            return &items[found].second;
        }
        items.emplace_back(std::move(frame.key), std::move(value));
        if (frame.index) {
            frame.index->add(items);
        } else if (items.size() > INDEX_FROM) {
            frame.index = std::make_unique<KeyIndex>(items);
        }
        return &items.back().second;
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (m_frames.size() >= MAX_JSON_DEPTH) {
            return fail("JSON text nests deeper than " + std::to_string(MAX_JSON_DEPTH) +
                        " levels");
        }
        Json* node = place(std::move(container));
        m_frames.push_back(Frame{node, {}, nullptr});
        return true;
    }

    bool close() {
        m_frames.pop_back();
        return true;
    }

    LargeIntegers* m_large_integers;
    std::unordered_map<std::string, std::string> m_large;
    Json m_root;
    std::vector<Frame> m_frames;
    std::string m_error;
};

} // namespace

Json parse_json(std::string_view text, LargeIntegers* large_integers) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw JSONDecodeError(
            "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    Builder builder(large_integers);
    const bool completed = Json::sax_parse(text.begin(), text.end(), &builder,
                                           Json::input_format_t::json, true, false);
    return builder.take(completed);
}

} // namespace core
