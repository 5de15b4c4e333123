// Reading the scan's records: fields that may be missing, and ids and names in text form.
#pragma once

#include "core/json.hpp"
#include "core/py.hpp"

#include <string>

namespace editor_link::detail {

// The value under `key`, or null when the key is absent or `record` is no object.
inline const core::Json& field(const core::Json& record, const char* key) noexcept {
    static const core::Json none = nullptr;
    if (!record.is_object()) {
        return none;
    }
    const auto found = record.find(key);
    return found == record.end() ? none : *found;
}

// A text as it is; any other value in its text form (null is "None").
inline std::string text_of(const core::Json& value) {
    return value.is_string() ? value.get<std::string>() : core::py_str(value);
}

// A field as text: the empty text when it is absent or null.
inline std::string text_field(const core::Json& record, const char* key) {
    const core::Json& value = field(record, key);
    return value.is_null() ? std::string() : text_of(value);
}

} // namespace editor_link::detail
