// Fuzz target: any bytes as a GGUF file the user chose, read from memory and through a
// file. Each read must end in a header that keeps its promises or in a ValueError with a
// sentence, the same both ways, never a crash, a hang or another escaping exception.
#include "model_host/gguf.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/mman.h>

namespace {

struct Outcome {
    std::optional<model_host::GgufHeader> header;
    std::string refusal;
};

template <typename Read> Outcome outcome(Read&& read) {
    try {
        return Outcome{read(), {}};
    } catch (const core::ValueError& refusal) {
        return Outcome{std::nullopt, refusal.what()};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Outcome memory = outcome([&] { return model_host::parse_gguf_header(bytes); });
    if (memory.header) {
        const model_host::GgufHeader& header = *memory.header;
        const bool kept = (header.version == 2 || header.version == 3) && header.tensor_count > 0 &&
                          !header.architecture.empty() && header.alignment > 0 &&
                          (header.alignment & (header.alignment - 1)) == 0 &&
                          header.data_offset <= header.data_end && header.data_end <= size &&
                          header.data_offset % header.alignment == 0;
        if (!kept) {
            std::abort();
        }
    } else if (memory.refusal.empty()) {
        std::abort();
    }

    const core::UniqueFd fd(::memfd_create("ondrivel-gguf-fuzz", MFD_CLOEXEC));
    if (!fd) {
        std::abort();
    }
    core::write_all(fd.get(), bytes);
    const Outcome file = outcome(
        [&] { return model_host::read_gguf_header("/proc/self/fd/" + std::to_string(fd.get())); });
    if (file.refusal != memory.refusal || file.header.has_value() != memory.header.has_value() ||
        (file.header && file.header->data_end != memory.header->data_end)) {
        std::abort();
    }
    return 0;
}
