// Paths that arrive in request params.
#pragma once

#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace engine_service {

// The params value turned into text, a leading "~" expanded to the home folder, made
// absolute with links resolved. Raises ValueError `refusal` for a text holding NUL or a
// resolved path that is not UTF-8, OSError kinds when the links cannot be followed.
std::filesystem::path request_path(const core::Json& value, const std::string& refusal);

// Whether anything is at the path, a dangling link included; a path that cannot be
// examined counts as taken, so nothing is ever written over it.
bool something_exists(const std::filesystem::path& path);

} // namespace engine_service
