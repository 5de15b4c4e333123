/*
 * Connects minizip to an already open file descriptor and supplies the plain write and sync steps,
 * which return 0 or an errno value. The zip callbacks share a ZipStream that holds the descriptor,
 * the current position, a read cache and the error state, so the descriptor's own offset is
 * neither used nor moved by them. Zip writes go through write_at, which, like write_fully and
 * sync_file, first asks the installed fault hook whether to fail. Scoped objects install the hooks
 * and put the previous ones back.
 */
#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace drp_edits::detail {

namespace {

// A single slot for the whole process, built on first use, so it starts out empty and no hook runs
// until one is installed.
FaultHook& installed_hook() {
    static FaultHook hook;
    return hook;
}

ZipStream* as_stream(voidpf stream) {
    return static_cast<ZipStream*>(stream);
}

// minizip's callbacks are C code: they never throw and report failures by result.
voidpf ZCALLBACK open_stream(voidpf, const void* filename, int) {
    // The "filename" given to minizip must really be a pointer to a ZipStream. It is handed back
    // as the stream handle, which the other callbacks cast with as_stream. The mode is ignored
    // because the descriptor is already open.
    return const_cast<void*>(filename);
}

// Requests below this size are served through the cache; larger ones go straight into the caller's
// buffer.
constexpr std::size_t CACHE_BYTES = 65536;

// Reads up to `size` bytes at `offset`; the count read (short at the end of the file), or
// -1 with errno set.
ssize_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
    // pread may deliver less than asked, so the loop goes on from what has arrived until the
    // buffer is full or the file ends.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

uLong ZCALLBACK read_stream(voidpf, voidpf handle, void* buffer, uLong size) {
    ZipStream* stream = as_stream(handle);
    char* out = static_cast<char*>(buffer);
    if (size < CACHE_BYTES) {
        // The whole request must lie inside the cache. With bytes 0 to 65535 cached, 30 bytes at
        // 65500 are a hit, but 40 bytes there would reach 65540 and cause a refill starting at
        // 65500.
        const bool cached = stream->position >= stream->cache_start &&
                            stream->position + size <= stream->cache_start + stream->cache_size;
        if (!cached) {
            stream->cache.resize(CACHE_BYTES);
            const ssize_t got =
                read_at(stream->fd, stream->cache.data(), CACHE_BYTES, stream->position);
            if (got < 0) {
                stream->error = errno;
                // The failed refill may have overwritten part of the buffer, so its old contents
                // must no longer count as cached.
                stream->cache_size = 0;
                return 0;
            }
            stream->cache_start = stream->position;
            stream->cache_size = static_cast<std::size_t>(got);
        }
        const std::size_t at = static_cast<std::size_t>(stream->position - stream->cache_start);
        // Only the end of the file makes this smaller than the request. In a 100-byte file, 20
        // bytes at position 90 refill the cache with 10, return 10 and set short_read.
        const std::size_t done = std::min<std::size_t>(size, stream->cache_size - at);
        std::copy_n(stream->cache.data() + at, done, out);
        if (done < size) {
            stream->short_read = true;
        }
        stream->position += done;
        return static_cast<uLong>(done);
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(stream->fd, out + done, size - done,
                                    static_cast<off_t>(stream->position + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes read before the failure still count: they are returned and the position moves
            // past them, while the error is kept in the stream.
            stream->error = errno;
            break;
        }
        if (got == 0) {
            stream->short_read = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    stream->position += done;
    return static_cast<uLong>(done);
}

uLong ZCALLBACK write_stream(voidpf, voidpf handle, const void* buffer, uLong size) {
    ZipStream* stream = as_stream(handle);
    // Discarding reports full success but leaves the file, the position and the cache untouched.
    if (stream->discard) {
        return size;
    }
    // Once an error is recorded, later writes are refused, so nothing more reaches the file after
    // a failure.
    if (stream->error != 0) {
        return 0;
    }
    stream->cache_size = 0; // what the cache held may be written over
    const int failure = write_at(stream->fd, buffer, size, stream->position);
    if (failure != 0) {
        stream->error = failure;
        return 0;
    }
    // The position moves only after the complete write succeeds, though a failed one may have left
    // some bytes in the file.
    stream->position += size;
    return size;
}

ZPOS64_T ZCALLBACK tell_stream(voidpf, voidpf handle) {
    return as_stream(handle)->position;
}

long ZCALLBACK seek_stream(voidpf, voidpf handle, ZPOS64_T offset, int origin) {
    ZipStream* stream = as_stream(handle);
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        stream->position = offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
        // The offset is unsigned, so a backward step arrives as a wrapped value and the addition
        // wraps round to the right position.
        stream->position += offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
        // The size is asked for on each seek, since writes through the stream can have extended
        // the file.
        struct stat info {};
        if (::fstat(stream->fd, &info) != 0) {
            stream->error = errno;
            return -1;
        }
        stream->position = static_cast<std::uint64_t>(info.st_size) + offset;
        return 0;
    }
    default:
        return -1;
    }
}

// The descriptor stays open and the ZipStream remains the caller's, so its error and short_read
// can still be examined after minizip has closed the archive.
int ZCALLBACK close_stream(voidpf, voidpf) {
    return 0;
}

// A short read alone is not an error here; it shows only in the returned count and in short_read.
int ZCALLBACK error_of_stream(voidpf, voidpf handle) {
    return as_stream(handle)->error != 0 ? 1 : 0;
}

} // namespace

// The exchange installs the new hook and keeps the old one in a single step. Nested scopes
// therefore have to end in reverse order, or an outer hook would be restored wrongly.
ScopedFaultHook::ScopedFaultHook(FaultHook hook)
    : m_previous(std::exchange(installed_hook(), std::move(hook))) {}

ScopedFaultHook::~ScopedFaultHook() {
    installed_hook() = std::move(m_previous);
}

namespace {

WrittenHook& installed_written_hook() {
    static WrittenHook hook;
    return hook;
}

} // namespace

ScopedWrittenHook::ScopedWrittenHook(WrittenHook hook)
    : m_previous(std::exchange(installed_written_hook(), std::move(hook))) {}

ScopedWrittenHook::~ScopedWrittenHook() {
    installed_written_hook() = std::move(m_previous);
}

void written_hook(const std::filesystem::path& temporary) {
    if (const WrittenHook& hook = installed_written_hook()) {
        hook(temporary);
    }
}

// Zero means carry on with the real operation; any other value is returned by the caller as if it
// were the errno of that step.
int injected_fault(FileStep step) {
    const FaultHook& hook = installed_hook();
    return hook ? hook(step) : 0;
}

int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    // The hook is asked once per call and before the first byte, so an injected failure leaves the
    // file unchanged.
    if (const int failure = injected_fault(FileStep::write); failure != 0) {
        return failure;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote =
            ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A partial write is continued, not reported: if 4 of 10 bytes go out, the next pass
        // writes the remaining 6 at offset + 4.
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

// Unlike write_at, this writes at the descriptor's current offset and advances it, so successive
// calls append one after another. After a real failure, part of the data may already be written.
int write_fully(int fd, const void* data, std::size_t size) {
    if (const int failure = injected_fault(FileStep::write); failure != 0) {
        return failure;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

int sync_file(int fd) {
    if (const int failure = injected_fault(FileStep::sync); failure != 0) {
        return failure;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

zlib_filefunc64_def zip_stream_functions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = open_stream;
    functions.zread_file = read_stream;
    functions.zwrite_file = write_stream;
    functions.ztell64_file = tell_stream;
    functions.zseek64_file = seek_stream;
    functions.zclose_file = close_stream;
    functions.zerror_file = error_of_stream;
    // The callbacks ignore this argument, as all their state travels in the stream handle.
    functions.opaque = nullptr;
    return functions;
}

} // namespace drp_edits::detail
