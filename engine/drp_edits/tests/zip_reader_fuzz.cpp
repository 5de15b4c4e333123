// Fuzz target: any bytes as an archive. Opening, listing and reading every member must end
// in a result or a named failure, never a crash, a hang or unbounded memory.
#include "drp_edits/zip_reader.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    try {
        drp_edits::ZipReader reader(path);
        std::vector<char> buffer(4096);
        for (std::size_t i = 0; i < reader.entries().size(); ++i) {
            try {
                if (reader.entries()[i].uncompressed_size <= (1u << 20)) {
                    (void)reader.read(i, 1u << 20);
                }
                drp_edits::ZipMemberStream stream = reader.open(i);
                while (!stream.read_raw().empty()) {
                }
            } catch (const core::Error&) {
            }
        }
        (void)reader.first_bad_member();
    } catch (const core::Error&) {
    }
    return 0;
}
