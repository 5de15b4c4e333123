/*
 * Checks the shape of a pass's titles up front and prepares their text for checking and reporting.
 * item_text reads `new_text` without testing that it exists, so require_check_items must have
 * accepted the list before.
 */
#include "check_items.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>

namespace proof_pass {

void require_check_items(const core::Json& titles) {
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    for (const core::Json& item : titles) {
        if (!item.is_object()) {
            throw core::TypeError("A title to check must be a record");
        }
        for (const char* name : {"id", "new_text"}) {
            if (!item.contains(name)) {
                throw core::KeyError(std::string("'") + name + "'");
            }
        }
    }
}

std::string item_text(const core::Json& item) {
    const core::Json& value = item["new_text"];
    return value.is_string() ? value.get<std::string>() : core::py_str(value);
}

std::string progress_text(std::string_view text, std::size_t count) {
    std::string out = core::utf8_prefix(text, count);
    // Replacing after the cut leaves the length as it is, one character for one.
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

} // namespace proof_pass
