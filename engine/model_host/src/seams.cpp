/*
 * Supplies outside facts and actions, such as free space, clocks, time-outs, renames and platform
 * data, through functions that first look at one process-wide Seams object. A field that is set
 * decides the result; where it is empty the function falls back to the system, a built-in default,
 * the caller's own value or nothing. No lock guards the object, so its fields have to be set while
 * no other thread reads them.
 */
#include "seams.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace model_host::seams {

Seams& current() {
    // Built on the first call, so it is ready even for code that runs during static
    // initialisation.
    static Seams seams;
    return seams;
}

void reset() {
    // A fresh object empties every field at once; pinned digests and ports are kept outside it and
    // need their own calls.
    current() = Seams{};
    restore_model_digests();
    restore_model_ports();
    restore_fallback_digest();
}

void pin_model_ports(std::string_view list) {
    while (!list.empty()) {
        // With "27b=41234,9b=41235" the first pass takes "27b=41234" and leaves "9b=41235"; the
        // next finds no comma, takes the rest and empties the list. Without the npos test, npos +
        // 1 would wrap to 0 and the loop would never end.
        const std::size_t comma = list.find(',');
        const std::string_view pair = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            // std::stoi throws on text that is no number or does not fit an int; pairs before it
            // stay pinned.
            pin_model_port(std::string(pair.substr(0, equals)),
                           std::stoi(std::string(pair.substr(equals + 1))));
        }
    }
}

std::uint64_t free_space(const std::filesystem::path& folder) {
    if (current().free_space) {
        return current().free_space(folder);
    }
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        core::throw_os_error(errno, folder);
    }
    // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize. The cast
    // comes first so the product is computed in 64 bits.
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
    // Replaces an existing target file in one step, but cannot cross file systems: that fails and
    // is thrown.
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

std::optional<std::chrono::milliseconds> readiness_interval() {
    return current().readiness_interval;
}

std::chrono::milliseconds readiness_deadline() {
    return current().readiness_deadline.value_or(std::chrono::seconds(240));
}

std::chrono::milliseconds evidence_interval() {
    return current().evidence_interval.value_or(std::chrono::milliseconds(250));
}

std::chrono::milliseconds child_timeout(std::chrono::milliseconds real) {
    return current().child_timeout.value_or(real);
}

std::optional<unsigned> logical_processors() {
    if (current().logical_processors) {
        // The outer optional tells whether the seam is set, the inner one is the answer, which may
        // itself be "cannot tell".
        return *current().logical_processors;
    }
    // The library returns 0 when it does not know the count.
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? std::nullopt : std::optional<unsigned>(count);
}

std::filesystem::path drm_root() {
    return current().drm_root.value_or("/sys/class/drm");
}

std::optional<std::filesystem::path> pci_ids() {
    if (current().pci_ids) {
        return *current().pci_ids;
    }
    for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::error_code code;
        if (std::filesystem::is_regular_file(candidate, code)) {
            return std::filesystem::path(candidate);
        }
    }
    return std::nullopt;
}

std::string local_time_text() {
    if (current().local_time_text) {
        return *current().local_time_text;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // Returns the length without the terminator: 19 for a four-digit year, well within the buffer.
    const std::size_t written = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, written);
}

std::string platform() {
    if (current().platform) {
        return *current().platform;
    }
#ifdef _WIN32
    return "win32";
#else
    return "linux";
#endif
}

std::string host_version() {
    return current().host_version.value_or(ONDRIVEL_VERSION);
}

} // namespace model_host::seams
