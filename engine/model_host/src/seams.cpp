#include "seams.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace model_host::seams {

Seams& current() {
    static Seams seams;
    return seams;
}

void reset() {
    current() = Seams{};
    restore_model_digests();
    restore_fallback_digest();
}

std::uint64_t free_space(const std::filesystem::path& folder) {
    if (current().free_space) {
        return current().free_space(folder);
    }
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        core::throw_os_error(errno, folder);
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

double monotonic_seconds() {
    if (current().monotonic_seconds) {
        return current().monotonic_seconds();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::milliseconds http_timeout(std::chrono::milliseconds real) {
    return current().http_timeout.value_or(real);
}

std::chrono::milliseconds terminate_timeout(std::chrono::milliseconds real) {
    return current().terminate_timeout.value_or(real);
}

std::chrono::milliseconds kill_wait(std::chrono::milliseconds real) {
    return current().kill_wait.value_or(real);
}

std::string machine() {
    if (current().machine) {
        return *current().machine;
    }
    struct utsname name {};
    if (::uname(&name) != 0) {
        return {};
    }
    return name.machine;
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (current().rename) {
        current().rename(from, to);
        return;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        core::throw_os_error(errno, from);
    }
}

void remove_file(const std::filesystem::path& path) {
    if (current().remove_file) {
        current().remove_file(path);
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        core::throw_os_error(errno, path);
    }
}

} // namespace model_host::seams
