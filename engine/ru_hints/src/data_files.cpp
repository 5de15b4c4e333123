/*
 * Checks what a path names before its bytes are read, and reports each refusal as an OS error that
 * carries the path.
 */
#include "data_files.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"

#include <cerrno>
#include <system_error>

namespace ru_hints::detail {

std::string read_data_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code) {
        core::throw_os_error(code, path);
    }
    if (status.type() == std::filesystem::file_type::directory) {
        core::throw_os_error(EISDIR, path);
    }
    if (status.type() != std::filesystem::file_type::regular) {
        core::throw_os_error(EINVAL, path);
    }
    return core::read_file(path, max_bytes);
}

void require_regular_file(const std::filesystem::path& path) {
    // The overload with an error code does not throw, so a failed query, a missing file or a
    // folder all end as ENOENT.
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        core::throw_os_error(ENOENT, path);
    }
}

} // namespace ru_hints::detail
