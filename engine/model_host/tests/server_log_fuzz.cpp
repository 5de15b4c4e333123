// Fuzz target: any bytes as a server log (the GPU evidence and the log tail) or, after a
// leading "D", as the PCI name database that names the system's adapters. Each must end
// in an answer that keeps its promises, never a crash, a hang or an escaping exception.
#include "model_host/gpu_detection.hpp"
#include "model_host/offload_evidence.hpp"

#include "core/files.hpp"
#include "core/handles.hpp"
#include "core/utf8.hpp"
#include "seams.hpp"
#include "temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The bytes as a file that the runtime opens by path.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size)
        : m_fd(::memfd_create("ondrivel-fuzz", MFD_CLOEXEC)) {
        if (!m_fd) {
            std::abort();
        }
        core::write_all(m_fd.get(), std::string_view(reinterpret_cast<const char*>(data), size));
    }
    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(m_fd.get()); }

private:
    core::UniqueFd m_fd;
};

// One card of every vendor the adapter words know, made once and removed when the run ends.
const std::filesystem::path& cards() {
    static const test_support::TempDir drm;
    static const std::filesystem::path root = [] {
        const std::filesystem::path& folder = drm.path();
        const char* const devices[][2] = {
            {"0x10de", "0x2504"}, {"0x8086", "0x9a49"}, {"0x1002", "0x73ff"}};
        for (int card = 0; card < 3; ++card) {
            const std::filesystem::path device =
                folder / ("card" + std::to_string(card)) / "device";
            std::filesystem::create_directories(device);
            core::write_file_atomic(device / "vendor", std::string(devices[card][0]) + "\n");
            core::write_file_atomic(device / "device", std::string(devices[card][1]) + "\n");
        }
        return folder;
    }();
    return root;
}

void check_log(const std::filesystem::path& log) {
    for (const char* backend : {"cuda", "vulkan", ""}) {
        const model_host::GpuOffloadReport report = model_host::gpu_offload_report(log, 0, backend);
        if (report.verified != (report.gpu_buffer_mib > 0.0) || report.layers < 0 ||
            report.reason.empty() || !core::is_valid_utf8(report.reason)) {
            std::abort();
        }
    }
    const std::string tail = model_host::log_tail(log, {.max_lines = 5, .max_bytes = 300});
    // A last empty line joins as a final "\n", as the host's line split gives it.
    if (!core::is_valid_utf8(tail) || core::code_point_count(tail) > 300) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 'D') {
        const MemoryFile database(data + 1, size - 1);
        model_host::seams::current().drm_root = cards();
        model_host::seams::current().pci_ids = database.path();
        for (const std::string& name : model_host::_adapter_names()) {
            if (!core::is_valid_utf8(name) || name.empty()) {
                std::abort();
            }
        }
        return 0;
    }
    const MemoryFile log(data, size);
    check_log(log.path());
    return 0;
}
