/*
 * Turns errno values and std::error_code into one message form and throws the exception type that
 * fits, so that a caller can catch a missing file apart from other failures. The error_code
 * overload passes codes that carry errno numbers on to the errno overload.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace core {

std::string os_error_text(int errno_code, const std::filesystem::path& path) {
    std::string text = "[Errno " + std::to_string(errno_code) + "] " + std::strerror(errno_code);
    if (!path.empty()) {
        text += ": '" + path.string() + "'";
    }
    return text;
}

void throw_os_error(int errno_code, const std::filesystem::path& path) {
    std::string text = os_error_text(errno_code, path);
    switch (errno_code) {
    case ENOENT:
        throw FileNotFoundError(std::move(text), errno_code);
    case EEXIST:
        throw FileExistsError(std::move(text), errno_code);
    case EACCES:
    case EPERM:
        throw PermissionError(std::move(text), errno_code);
    case EISDIR:
        throw IsADirectoryError(std::move(text), errno_code);
    case ENOTDIR:
        throw NotADirectoryError(std::move(text), errno_code);
    case ETIMEDOUT:
        throw TimeoutError(std::move(text), errno_code);
    default:
        throw OSError(std::move(text), errno_code);
    }
}

void throw_os_error(const std::error_code& code, const std::filesystem::path& path) {
    // On POSIX both categories hold errno numbers, so the switch above applies. Numbers of other
    // categories mean something else: they become a plain OSError with code 0.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        throw_os_error(code.value(), path);
    }
    throw OSError(code.message() + (path.empty() ? "" : ": '" + path.string() + "'"), 0);
}

} // namespace core
