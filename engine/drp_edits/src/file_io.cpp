#include "file_io.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace drp_edits::detail {

namespace {

FaultHook& installed_hook() {
    static FaultHook hook;
    return hook;
}

ZipStream* as_stream(voidpf stream) {
    return static_cast<ZipStream*>(stream);
}

// minizip's callbacks are C code: they never throw and report failures by result.
voidpf ZCALLBACK open_stream(voidpf, const void* filename, int) {
    return const_cast<void*>(filename);
}

uLong ZCALLBACK read_stream(voidpf, voidpf handle, void* buffer, uLong size) {
    ZipStream* stream = as_stream(handle);
    std::size_t done = 0;
    char* out = static_cast<char*>(buffer);
    while (done < size) {
        const ssize_t got = ::pread(stream->fd, out + done, size - done,
                                    static_cast<off_t>(stream->position + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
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
    if (stream->discard) {
        return size;
    }
    if (stream->error != 0) {
        return 0;
    }
    const int failure = write_at(stream->fd, buffer, size, stream->position);
    if (failure != 0) {
        stream->error = failure;
        return 0;
    }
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
        stream->position += offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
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

int ZCALLBACK close_stream(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK error_of_stream(voidpf, voidpf handle) {
    return as_stream(handle)->error != 0 ? 1 : 0;
}

} // namespace

ScopedFaultHook::ScopedFaultHook(FaultHook hook)
    : m_previous(std::exchange(installed_hook(), std::move(hook))) {}

ScopedFaultHook::~ScopedFaultHook() {
    installed_hook() = std::move(m_previous);
}

int injected_fault(FileStep step) {
    const FaultHook& hook = installed_hook();
    return hook ? hook(step) : 0;
}

int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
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
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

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
    functions.opaque = nullptr;
    return functions;
}

} // namespace drp_edits::detail
