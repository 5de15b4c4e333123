// JSON records and the one writer of every JSON line and file the engine produces.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Records keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// An empty object with room for `keys` keys. An ordered object that grows copies the
// values it holds (its keys are const, so its elements are copied, not moved, when its
// storage is replaced): a record that will hold large values (a list of titles, a whole
// document) is made with room for all its keys first.
inline Json object_with_room(std::size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

// Compact protocol form: "," and ":" separators, keys in insertion order, UTF-8 kept,
// \" \\ \b \f \n \r \t and lower-case \u00xx for other C0 controls. Raises ValueError
// for NaN or infinite numbers and UnicodeEncodeError for texts that are not UTF-8.
std::string dump_protocol(const Json& value);
// The same form appended to `out`; on a refusal `out` is left as it was.
void append_protocol(std::string& out, const Json& value);
// The same form of a JSON string holding `text`, appended to `out`; on a refusal (a text
// that is not UTF-8) `out` is left as it was.
void append_protocol_text(std::string& out, std::string_view text);

// File form: as the protocol form but indented by 2 with ", " / ": " layout (one item a
// line), no trailing line feed.
std::string dump_file(const Json& value);

// The host's default JSON text with non-ASCII kept, the form of JSON embedded in texts
// that a peer reads (the model's user message, its request body): ", " and ": "
// separators, no indentation, keys in insertion order, escapes as in the protocol form,
// floats in repr form ("0.0"). Raises as dump_protocol.
std::string dump_spaced(const Json& value);

// Integer literals too large for 64 bits that stand as values of the top-level object,
// as (key, literal) pairs: the parsed value holds them as floats, which lose digits.
using LargeIntegers = std::vector<std::pair<std::string, std::string>>;

// Parses one JSON text strictly: a UTF-8 byte-order mark, invalid UTF-8, lone surrogate
// escapes, NaN, numbers beyond the float range, nesting deeper than MAX_JSON_DEPTH and
// trailing data are refused with JSONDecodeError carrying the parser's description.
// Duplicate keys: the last value wins, in the place of the first. Time is linear in the
// text, also for objects with very many keys. `large_integers`, when given, receives the
// top-level integer literals that do not fit 64 bits.
Json parse_json(std::string_view text, LargeIntegers* large_integers = nullptr);

// The deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// True when the value holds a NaN or infinite number anywhere.
bool has_non_finite(const Json& value);

// JSON type tests in the host's sense: an integer excludes booleans and floats.
inline bool is_integer(const Json& value) {
    return value.is_number_integer();
}
inline bool is_exactly_true(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}
inline bool is_exactly_false(const Json& value) {
    return value.is_boolean() && !value.get<bool>();
}

} // namespace core
