/*
 * Follows the /proc/self/exe link to the program and drops the file name; a failed or empty read
 * gives the relative path "engine" instead of an exception.
 */
#include "program_folder.hpp"

#include <system_error>

namespace ru_hints::detail {

std::filesystem::path program_folder() {
    std::error_code code;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code || program.empty()) {
        return std::filesystem::path("engine");
    }
    return program.parent_path();
}

} // namespace ru_hints::detail
