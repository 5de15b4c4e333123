// The scripting host's value rules that the engine's texts and comparisons keep:
// truth, equality across number kinds, str()/repr() forms, integer parsing, white space.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool py_truthy(const Json& value) noexcept;

// Equality where objects compare without regard to key order and numbers by value
// across integers, floats and booleans (1 == 1.0 == true).
bool py_equal(const Json& a, const Json& b) noexcept;

// str(): null -> "None", booleans "True"/"False", integers in decimal, floats in repr
// form, texts as they are, lists and objects in repr form.
std::string py_str(const Json& value);

// repr() of a JSON value (texts quoted, lists "[...]", objects "{...}", null "None").
std::string py_repr(const Json& value);
// repr() of one text.
std::string py_repr_text(std::string_view text);
// repr() of a float: shortest round trip, ".0" for integral values, exponent form at
// magnitudes >= 1e16 or < 1e-4, "nan", "inf", "-inf".
std::string py_float_repr(double value);

// int() of a text: optional surrounding white space, optional sign, ASCII digits.
// Overflow of int64 and anything else gives nothing.
std::optional<std::int64_t> py_int(std::string_view text) noexcept;

// Why int() of a JSON value gives no int64: an integer above the int64 range, a float that
// is not finite or out of range once cut toward zero, a text that is no integer, or a value
// of another type.
enum class IntRefusal { none, too_large, float_out_of_range, not_an_integer_text, wrong_type };

// int() of a JSON value: booleans as 0 and 1, integers as they are, floats cut toward zero,
// integer texts as py_int reads them. Nothing, with `why` set, when there is no int64.
std::optional<std::int64_t> py_int_of(const Json& value, IntRefusal& why) noexcept;

// The host's white-space set (str.isspace / strip / split).
bool is_py_space(char32_t code_point) noexcept;
// strip() / lstrip() / rstrip() with the host's white-space set.
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
// split() with no separator: runs of white space separate, empty parts dropped.
std::vector<std::string> py_split(std::string_view text);
// splitlines(): breaks at LF, CR, CRLF, VT, FF, U+001C-001E, U+0085, U+2028, U+2029.
std::vector<std::string> py_splitlines(std::string_view text);

// lower() for names compared with ASCII words (suffixes, tags, generator labels): only
// A-Z change, which is what the host's lower() gives for those comparisons.
std::string ascii_lower(std::string_view text);
// The other direction: only a-z change (model keys and backend names in sentences).
std::string ascii_upper(std::string_view text);

// Whether repr() prints the code point as itself.
bool is_py_printable(char32_t code_point) noexcept;

} // namespace core
