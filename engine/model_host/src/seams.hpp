// Test seams of model_host: the few outside facts that a test must be able to set so
// that small fixture files and short waits stand in for multi-gigabyte models, full
// disks and stubborn servers. Production code reads them through the accessors below;
// only tests change them. Nothing here can turn a check off: a seam replaces a value
// (free space, a time, a digest), never a decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace model_host::seams {

struct Seams {
    // Bytes free on the volume holding a folder; empty: statvfs(3).
    std::function<std::uint64_t(const std::filesystem::path&)> free_space;
    // A monotonic clock in seconds; empty: steady_clock.
    std::function<double()> monotonic_seconds;
    // Replaces every HTTP time-out (connection, waits for data); empty: the real ones.
    std::optional<std::chrono::milliseconds> http_timeout;
    // Replaces the 7-second polite wait of stop_model and the 3-second wait after a kill.
    std::optional<std::chrono::milliseconds> terminate_timeout;
    std::optional<std::chrono::milliseconds> kill_wait;
    // Replaces the machine name that the installer checks ("x86_64" on a PC).
    std::optional<std::string> machine;
    // Replaces the renames of the runtime folder swap and the removal of a model file.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> rename;
    std::function<void(const std::filesystem::path&)> remove_file;

    // The server start: the pause between two readiness questions (its own schedule, 50 ms
    // growing to 1 s), the wall-clock
    // limit of the readiness wait (240 s) and the pause between two evidence reads (0.25 s).
    std::optional<std::chrono::milliseconds> readiness_interval;
    std::optional<std::chrono::milliseconds> readiness_deadline;
    std::optional<std::chrono::milliseconds> evidence_interval;
    // Replaces the time-out of every child program the runtime asks (nvidia-smi, the
    // engine's device listing).
    std::optional<std::chrono::milliseconds> child_timeout;
    // Replaces the logical processor count (nothing stands for "cannot tell").
    std::optional<std::optional<unsigned>> logical_processors;
    // Where the display adapters are listed (/sys/class/drm) and the PCI name database.
    std::optional<std::filesystem::path> drm_root;
    std::optional<std::filesystem::path> pci_ids;
    // The diagnostic report's date, platform and host version lines.
    std::optional<std::string> local_time_text;
    std::optional<std::string> platform;
    std::optional<std::string> host_version;
};

// The process-wide seams; tests assign to them and `reset()` restores everything,
// pinned digests included.
Seams& current();
void reset();

// Pins the catalogue digest of a model key, or the digest of the fallback runtime
// package, to a test file's digest (lower-case hexadecimal).
void pin_model_digest(const std::string& key, const std::string& digest);
void pin_fallback_digest(const std::string& digest);
// Moves a model's server to another port, so tests running side by side do not meet on
// the catalogue's fixed ports.
void pin_model_port(const std::string& key, int port);
// The same for each "key=port" of a comma-separated list ("27b=41234,9b=41235"), as the
// test programs take it from their environment; a pair without "=" is passed over.
void pin_model_ports(std::string_view list);
// Puts the recorded digests and ports back (called by reset()).
void restore_model_digests();
void restore_model_ports();
void restore_fallback_digest();

// The values production code uses.
std::uint64_t free_space(const std::filesystem::path& folder);
double monotonic_seconds();
std::chrono::milliseconds http_timeout(std::chrono::milliseconds real);
std::chrono::milliseconds terminate_timeout(std::chrono::milliseconds real);
std::chrono::milliseconds kill_wait(std::chrono::milliseconds real);
std::string machine();
void rename(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_file(const std::filesystem::path& path);
// The readiness pause a test fixed, or nothing: the start's own schedule.
std::optional<std::chrono::milliseconds> readiness_interval();
std::chrono::milliseconds readiness_deadline();
std::chrono::milliseconds evidence_interval();
std::chrono::milliseconds child_timeout(std::chrono::milliseconds real);
std::optional<unsigned> logical_processors();
std::filesystem::path drm_root();
// The PCI name database to read, or nothing when none is installed.
std::optional<std::filesystem::path> pci_ids();
std::string local_time_text();
std::string platform();
std::string host_version();

} // namespace model_host::seams
