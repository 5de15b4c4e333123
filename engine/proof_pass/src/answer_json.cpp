/*
 * Builds a JSON value from parser events while watching each object for repeated keys. Opening an
 * object or array pushes a level, and closing it pops the level and hands the finished value to
 * put, which stores it in the parent or, with no level left, as the result. A handler that returns
 * false stops the parser; read_answer_json then tells a repeated key from a syntax error by which
 * field was filled.
 */
#include "answer_json.hpp"

#include <set>
#include <vector>

namespace proof_pass {

namespace {

// Deeper nesting than any answer needs is refused as a syntax error, so a hostile
// answer cannot make the reader build an unbounded tree.
constexpr std::size_t MAX_DEPTH = 256;

using Items = core::Json::object_t::Container;

class Reader : public nlohmann::json_sax<core::Json> {
public:
    AnswerJson result;

    bool null() override { return put(core::Json(nullptr)); }
    bool boolean(bool value) override { return put(core::Json(value)); }
    bool number_integer(number_integer_t value) override { return put(core::Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(core::Json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return put(core::Json(value));
    }
    bool string(string_t& value) override { return put(core::Json(std::move(value))); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        // Objects and arrays share this stack, so the limit applies to both together: 256 levels
        // are accepted and the 257th is refused.
        if (m_stack.size() >= MAX_DEPTH) {
            return refuse("nesting deeper than " + std::to_string(MAX_DEPTH));
        }
        m_stack.push_back(Level{core::Json::object(), {}, {}, {}, true});
        return true;
    }
    bool key(string_t& value) override {
        Level& level = m_stack.back();
        // The name is copied into `seen` and, for the first repeat, into `repeated` before it is
        // moved into `key`; moving it earlier would record an unspecified string.
        level.key_is_new = level.seen.insert(value).second;
        if (!level.key_is_new && !level.repeated) {
            level.repeated = value;
        }
        level.key = std::move(value);
        return true;
    }
    bool end_object() override {
        // The level is taken off before put runs, so that put finds the parent on top and not the
        // object being closed.
        Level level = std::move(m_stack.back());
        m_stack.pop_back();
        // Judged at the closing brace, so inner objects report first: {"a":1,"a":{"b":1,"b":2}}
        // names "b". A text that breaks off before the brace is a syntax error instead.
        if (level.repeated) {
            result.repeated_key = std::move(level.repeated);
            return false;
        }
        return put(std::move(level.value));
    }
    bool start_array(std::size_t) override {
        if (m_stack.size() >= MAX_DEPTH) {
            return refuse("nesting deeper than " + std::to_string(MAX_DEPTH));
        }
        m_stack.push_back(Level{core::Json::array(), {}, {}, {}, true});
        return true;
    }
    bool end_array() override {
        Level level = std::move(m_stack.back());
        m_stack.pop_back();
        return put(std::move(level.value));
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& failure) override {
        return refuse(failure.what());
    }

private:
    struct Level {
        core::Json value;
        std::set<std::string> seen;
        std::optional<std::string> repeated;
        // Kept per level, so the parent's key is still there when a nested value is finished.
        std::string key;
        bool key_is_new = true;
    };

    bool put(core::Json value) {
        if (m_stack.empty()) {
            result.value = std::move(value);
            return true;
        }
        Level& level = m_stack.back();
        if (level.value.is_array()) {
            level.value.push_back(std::move(value));
        } else if (level.key_is_new) {
            // Appended without the object's own search for the key, which would make an
            // object of many keys cost their square: `seen` already knows it is new.
            Items& items = level.value.get_ref<core::Json::object_t&>();
            items.emplace_back(std::move(level.key), std::move(value));
        }
        // A repeated key's value is dropped: the object is refused anyway.
        return true;
    }

    bool refuse(std::string description) {
        result.syntax_error = std::move(description);
        return false;
    }

    std::vector<Level> m_stack;
};

} // namespace

AnswerJson read_answer_json(std::string_view text) {
    Reader reader;
    const bool complete = core::Json::sax_parse(text.begin(), text.end(), &reader,
                                                nlohmann::detail::input_format_t::json, true);
    // A value may already be stored when the parser fails: in "{} x" the object is complete before
    // the trailing text is refused. Clearing it keeps a partial success from reaching the caller.
    if (!complete || reader.result.repeated_key) {
        reader.result.value.reset();
    }
    if (!complete && !reader.result.repeated_key && reader.result.syntax_error.empty()) {
        reader.result.syntax_error = "incomplete JSON text";
    }
    // The move is spelled out because a member of a local object would otherwise be copied.
    return std::move(reader.result);
}

} // namespace proof_pass
