// ASCII upper case for the runtime's own words (backend names, model keys, Windows
// device names); core::ascii_lower is the other direction.
#pragma once

#include <string>
#include <string_view>

namespace model_host::detail {

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace model_host::detail
