#include "request_path.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"

#include <system_error>

namespace engine_service {

std::filesystem::path request_path(const core::Json& value, const std::string& refusal) {
    const std::string text = core::py_str(value);
    const std::filesystem::path given = core::path_from_request(text, refusal);
    return core::resolve_path(given);
}

bool something_exists(const std::filesystem::path& path) {
    std::error_code code;
    const auto status = std::filesystem::symlink_status(path, code);
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace engine_service
