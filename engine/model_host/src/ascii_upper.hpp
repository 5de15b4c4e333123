// ASCII upper case for the runtime's own words (backend names, model keys, Windows
// device names), as core gives it.
#pragma once

#include "core/py.hpp"

#include <string>
#include <string_view>

namespace model_host::detail {

inline std::string ascii_upper(std::string_view text) {
    return core::ascii_upper(text);
}

} // namespace model_host::detail
