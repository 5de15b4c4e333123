// Fuzz target: any bytes as an archive. Opening, listing and reading every member must end
// in a result or a named failure, never a crash, a hang or unbounded memory; a member read
// whole and the same member read as a stream give the same bytes or fail the same way.
#include "drp_edits/zip_reader.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The largest member read whole: whatever sizes the directory claims, reading costs what
// the member holds, so no entry is passed over.
constexpr std::uint64_t READ_LIMIT = 209715200;

struct Outcome {
    std::optional<std::string> bytes;
    std::string failure; // the kind, when reading failed
};

Outcome read_whole(drp_edits::ZipReader& reader, std::size_t index) {
    Outcome outcome;
    try {
        outcome.bytes = reader.read(index, READ_LIMIT);
    } catch (const core::Error& failure) {
        outcome.failure = failure.kind();
    }
    return outcome;
}

Outcome read_streamed(drp_edits::ZipReader& reader, std::size_t index) {
    Outcome outcome;
    try {
        if (reader.entries()[index].uncompressed_size > READ_LIMIT) {
            throw core::ValueError("too large"); // as read() refuses it
        }
        drp_edits::ZipMemberStream stream = reader.open(index);
        std::vector<char> buffer(4093);
        std::string bytes;
        while (const std::size_t got = stream.read(buffer)) {
            bytes.append(buffer.data(), got);
        }
        outcome.bytes = std::move(bytes);
    } catch (const core::Error& failure) {
        outcome.failure = failure.kind();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    try {
        drp_edits::ZipReader reader(path);
        for (std::size_t i = 0; i < reader.entries().size(); ++i) {
            const Outcome whole = read_whole(reader, i);
            const Outcome streamed = read_streamed(reader, i);
            if (whole.bytes != streamed.bytes || whole.failure != streamed.failure) {
                __builtin_trap();
            }
            if (whole.bytes && whole.bytes->size() != reader.entries()[i].uncompressed_size) {
                __builtin_trap();
            }
            try {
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
