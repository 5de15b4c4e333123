#include "request_path.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <system_error>

namespace engine_service {

std::filesystem::path request_path(const core::Json& value, const std::string& refusal) {
    const std::string text = core::py_str(value);
    const std::filesystem::path given = core::path_from_request(text, refusal);
    std::filesystem::path resolved = core::resolve_path(given);
    // The home folder or a link can lead to bytes that are not UTF-8; no answer or record
    // could name such a path, so it is refused before anything is read or written.
    if (!core::is_valid_utf8(resolved.native())) {
        throw core::ValueError(refusal);
    }
    return resolved;
}

bool something_exists(const std::filesystem::path& path) {
    std::error_code code;
    const auto status = std::filesystem::symlink_status(path, code);
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace engine_service
