// Fuzz targets: any bytes as a runtime package. With PACKAGE_TAR the bytes are a tar
// stream (gzip-compressed here, so the fuzzer reaches the tar headers), otherwise a ZIP
// archive. Checking and unpacking must end in the unpacked files or a named failure,
// never a crash, a hang, unbounded memory or a file outside the destination.
#include "model_host/runtime_install.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"
#include "temp_dir.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string gzip(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(size)), '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Emptied (removed, then made again) for every input; gone when the run ends.
const std::filesystem::path& destination_root() {
    static const test_support::TempDir root;
    return root.path();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef PACKAGE_TAR
    const std::string bytes = gzip(data, size);
#else
    const std::string bytes(reinterpret_cast<const char*>(data), size);
#endif
    core::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
    if (!fd ||
        ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return 0;
    }
    const std::filesystem::path archive = "/proc/self/fd/" + std::to_string(fd.get());
    const std::filesystem::path destination = destination_root() / "out";
    std::error_code ignored;
    std::filesystem::remove_all(destination_root(), ignored);
    std::filesystem::create_directories(destination);
    try {
#ifdef PACKAGE_TAR
        model_host::_extract_tar_gz_safe(archive, destination, 1u << 24);
#else
        model_host::_extract_zip_safe(archive, destination, 1u << 24);
#endif
    } catch (const core::Error&) {
        // A refusal is a fine answer.
    }
    // Nothing may land beside the destination.
    for (const auto& entry : std::filesystem::directory_iterator(destination_root())) {
        if (entry.path() != destination) {
            __builtin_trap();
        }
    }
    std::filesystem::remove_all(destination_root(), ignored);
    return 0;
}
