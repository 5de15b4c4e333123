#include "paths.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "editor_link/live_scan.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace editor_link::detail {

bool something_at(const std::filesystem::path& path) noexcept {
    std::error_code code;
    return std::filesystem::symlink_status(path, code).type() !=
           std::filesystem::file_type::not_found;
}

bool is_drp_sized(const std::filesystem::path& path) noexcept {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code) || code) {
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    return !code && size >= MIN_DRP_BYTES;
}

py::object path_object(const std::filesystem::path& path) {
    const std::string& text = path.native();
    PyObject* const object =
        PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (object == nullptr) {
        throw bridge::script_error(py::error_already_set());
    }
    return py::reinterpret_steal<py::object>(object);
}

namespace {

// Removes the new file unless the copy finished.
struct PartialCopy {
    const std::filesystem::path& target;
    bool done = false;
    ~PartialCopy() {
        if (!done) {
            std::error_code ignored;
            std::filesystem::remove(target, ignored);
        }
    }
};

} // namespace

void copy_exclusive(const std::filesystem::path& source, const std::filesystem::path& target) {
    const core::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) {
        core::throw_os_error(errno, source);
    }
    struct stat source_status {};
    if (::fstat(input.get(), &source_status) != 0) {
        core::throw_os_error(errno, source);
    }
    core::UniqueFd output = core::create_exclusive(target);
    PartialCopy guard{target};
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(input.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            core::throw_os_error(errno, source);
        }
        if (got == 0) {
            break;
        }
        core::write_all(output.get(), std::string_view(buffer, static_cast<std::size_t>(got)),
                        target);
    }
    const timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (::futimens(output.get(), times) != 0) {
        core::throw_os_error(errno, target);
    }
    core::sync_fd(output.get(), target);
    output.close();
    guard.done = true;
}

} // namespace editor_link::detail
