// File access under the archive layer: minizip's I/O routed through POSIX descriptors,
// and the one place where tests can make a file step fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <ioapi.h>

namespace drp_edits::detail {

// The file steps that writing and publishing an archive go through.
enum class FileStep {
    create,      // exclusive creation of the temporary file
    write,       // one write(2) to an output file
    sync,        // fsync(2) of an output file
    link,        // link(2) of the finished file under the target name
    copy_create, // exclusive creation of the target by the copy fallback
    sync_folder, // fsync(2) of the target's folder after publishing
};

// A hook that tests install to fail a step: it returns an errno value, or 0 to let the
// step run. Without a hook every step runs.
using FaultHook = std::function<int(FileStep)>;

// Installs `hook` for its lifetime (tests only); the previous hook comes back after it.
class ScopedFaultHook {
public:
    explicit ScopedFaultHook(FaultHook hook);
    ScopedFaultHook(const ScopedFaultHook&) = delete;
    ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
    ~ScopedFaultHook();

private:
    FaultHook m_previous;
};

// The errno that the installed hook chooses for `step`, or 0.
int injected_fault(FileStep step);

// A hook that tests install to change the finished copy before it is read back, so that
// every verification of the write can be seen to fail.
using WrittenHook = std::function<void(const std::filesystem::path& temporary)>;

// Installs `hook` for its lifetime (tests only); the previous hook comes back after it.
class ScopedWrittenHook {
public:
    explicit ScopedWrittenHook(WrittenHook hook);
    ScopedWrittenHook(const ScopedWrittenHook&) = delete;
    ScopedWrittenHook& operator=(const ScopedWrittenHook&) = delete;
    ~ScopedWrittenHook();

private:
    WrittenHook m_previous;
};

// Runs the installed hook on the finished copy, if there is one.
void written_hook(const std::filesystem::path& temporary);

// write(2) of all of `size` bytes at `offset` (pwrite), retried on EINTR; returns 0 or an
// errno value. Passes through the fault hook.
int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset);
// write(2) of all bytes at the current position; same results as write_at.
int write_fully(int fd, const void* data, std::size_t size);
// fsync(2) through the fault hook; returns 0 or an errno value.
int sync_file(int fd);

// One open file as minizip sees it. The descriptor is owned elsewhere; `error` keeps the
// errno of the first failed call so the caller can report it after minizip gives up.
struct ZipStream {
    int fd = -1;
    std::uint64_t position = 0;
    int error = 0;
    bool short_read = false; // a read found the end of the file early
    bool discard = false;    // writes succeed without writing (abandoning an archive)
    // minizip reads the directory a field at a time; small reads are served from one
    // cached block of the file, so an entry costs a fraction of a system call.
    std::vector<char> cache;
    std::uint64_t cache_start = 0;
    std::size_t cache_size = 0;
};

// minizip's 64-bit I/O table over ZipStream. The "file name" handed to minizip's open
// functions is the ZipStream itself.
zlib_filefunc64_def zip_stream_functions();

} // namespace drp_edits::detail
