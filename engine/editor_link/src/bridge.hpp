// The embedded interpreter and the value rules of answers from the scripting module.
// Only editor_link's own sources include this header.
//
// Every answer of the editor stays a py::object until it has been checked: its type
// (text, number, map, list), its truth in the interpreter's own sense, and, for handles,
// its identity.
#pragma once

#include "editor_link/resolve_bridge.hpp"

#include <pybind11/embed.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace editor_link {

namespace py = pybind11;

struct Handle::Impl {
    py::object object;
};

namespace bridge {

// Starts the isolated interpreter once (no PYTHON* variables, no site folders, no user
// site, no bytecode, unbuffered, UTF-8 mode, no signal handlers). Raises RuntimeError
// when it cannot start.
void start_interpreter();

Handle wrap(py::object object);
// The object of a Handle; None for an empty one.
py::object unwrap(const Handle& handle);

// The failure being handled as the engine's failure (class name and text).
ScriptError script_error(const py::error_already_set& failure);

// A direct call: obj.method(args...); a failure of the lookup or the call raises
// ScriptError.
template <typename... Args>
py::object call(const py::handle& object, const char* method, Args&&... args) {
    try {
        return object.attr(method)(std::forward<Args>(args)...);
    } catch (const py::error_already_set& failure) {
        throw script_error(failure);
    }
}

// Whether a failure is of the ordinary kind (an Exception, not SystemExit and the like).
bool is_ordinary(const py::error_already_set& failure);

// obj.method(args...), or `fallback` when looking the method up or calling it fails with
// an ordinary failure. Nothing is logged.
template <typename... Args>
py::object safe_call(const py::handle& object, const char* method, const py::object& fallback,
                     Args&&... args) {
    try {
        return object.attr(method)(std::forward<Args>(args)...);
    } catch (const py::error_already_set& failure) {
        if (!is_ordinary(failure)) {
            throw script_error(failure);
        }
        return fallback;
    }
}

// A new object that no answer of the editor can be: a default that tells a failed call
// from any answer.
py::object marker();

// Set in the interpreter's sense: not None, False, zero, an empty text, list, tuple or
// map. An object whose truth test fails counts as set.
bool is_set(const py::handle& value);
bool is_none(const py::handle& value) noexcept;
bool is_exactly_false(const py::handle& value) noexcept;
bool is_text(const py::handle& value) noexcept;
bool is_map(const py::handle& value) noexcept;
bool is_sequence(const py::handle& value) noexcept; // a list or a tuple
// A plain value: text, integer, fractional number or boolean.
bool is_plain(const py::handle& value) noexcept;

// A number the link can work with: an integer (never a boolean) or a fractional number,
// finite and at most `limit` in magnitude. Anything else gives nothing.
std::optional<double> finite_number(const py::handle& value, double limit);

// The UTF-8 of a text object; nothing when it holds lone surrogates.
std::optional<std::string> utf8_text(const py::handle& text);
// str() of the value as UTF-8 (lone surrogates as U+FFFD); the empty text when str()
// fails.
std::string text_form(const py::handle& value);
// The value as the set-or-empty text form: the empty text when it is not set.
std::string set_text_form(const py::handle& value);

// _values: a map's values in its own order, a list's or tuple's items; otherwise empty.
std::vector<py::object> values(const py::handle& raw);

// The value of `key` in a map answer, or nothing.
std::optional<py::object> map_get(const py::handle& map, const char* key);

} // namespace bridge
} // namespace editor_link
