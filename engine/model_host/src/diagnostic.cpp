/*
 * Collects a plain-text report on the GPU set-up and can save it under the application's root
 * folder. A shared list of entries is filled in reading order: facts about the host first, then
 * one section for each backend, in which the program is located, its libraries are listed, its
 * devices are probed and the logs of past sessions are quoted. The entries are joined with line
 * breaks only at the end, so an entry may itself span several lines.
 */
#include "model_host/diagnostic.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "model_host/backends.hpp"
#include "model_host/catalog.hpp"
#include "model_host/gpu_detection.hpp"
#include "model_host/model_host.hpp"
#include "model_host/offload_evidence.hpp"
#include "model_host/runtime_location.hpp"
#include "model_host/server_start.hpp"
#include "seams.hpp"

#include <vector>

namespace model_host {

namespace {

// The library names each GPU section lists, as the engine's packages name them here.
#ifdef _WIN32
const std::vector<std::string> CUDA_LIBRARIES = {"ggml-cuda.dll", "cudart64_*.dll",
                                                 "cublas64_*.dll", "cublasLt64_*.dll"};
const std::vector<std::string> VULKAN_LIBRARIES = {"ggml-vulkan.dll"};
#else
// The star stands for the version suffix that shared objects carry after .so; the ggml library is
// looked up by its exact name.
const std::vector<std::string> CUDA_LIBRARIES = {"libggml-cuda.so", "libcudart.so*",
                                                 "libcublas.so*", "libcublasLt.so*"};
const std::vector<std::string> VULKAN_LIBRARIES = {"libggml-vulkan.so"};
#endif

// Goes through a JSON array because py_repr formats a core::Json value.
std::string list_form(const std::vector<std::string>& items) {
    core::Json list = core::Json::array();
    for (const std::string& item : items) {
        list.push_back(item);
    }
    return core::py_repr(list);
}

void add_section(std::vector<std::string>& entries, std::string_view backend) {
    entries.push_back("=== " + core::ascii_upper(backend) + " ===");
    const std::optional<RuntimeProgram> program = locate_runtime(backend);
    // Without a program there is no folder to search and nothing to probe, so the section ends
    // with this one remark.
    if (!program) {
        entries.emplace_back("Runtime not installed");
        return;
    }
    entries.push_back("EXE: " + program->path.string());
    const std::filesystem::path folder = program->path.parent_path();
    if (backend == "cuda" || backend == "vulkan") {
        // Both branches are const vectors of the same type, so the loop refers to the chosen one
        // without copying it.
        for (const std::string& pattern : backend == "cuda" ? CUDA_LIBRARIES : VULKAN_LIBRARIES) {
            entries.push_back(pattern + ": " + list_form(_matching_entries(folder, pattern)));
        }
    }
    // The cpu backend gets only its heading and program path, with no device query or offload
    // evidence.
    if (backend != "cpu") {
        const GpuProbe probe = probe_gpu(program->path, backend);
        entries.push_back("COMMAND: " + list_form(probe.command));
        // The exit code is optional; "None" marks a probe that yielded no code.
        entries.push_back("EXIT: " +
                          (probe.returncode ? std::to_string(*probe.returncode) : "None"));
        entries.push_back("DEVICE LIST:\n" + (probe.output.empty() ? "(empty)" : probe.output));
        for (const auto& [key, entry] : MODEL_INFO()) {
            const std::filesystem::path log = server_log_path(key, backend);
            // The overload with an error code treats an unreadable or absent log as "not a regular
            // file", so a model without a log is skipped instead of ending the report.
            std::error_code code;
            if (!std::filesystem::is_regular_file(log, code)) {
                continue;
            }
            entries.push_back("GPU EVIDENCE (last session): " +
                              core::py_repr(gpu_offload_report(log, 0, backend).to_json()));
            // Two limits hold at once, 80 lines and 18000 bytes, so very long lines cannot swell
            // the report.
            entries.push_back("LAST SERVER LOG " + log.string() + ":\n" +
                              log_tail(log, {.max_lines = 80, .max_bytes = 18000}));
        }
    }
    // An empty entry becomes a blank line between sections once the entries are joined.
    entries.emplace_back();
}

} // namespace

std::string gpu_diagnostic_text() {
    std::vector<std::string> entries;
    entries.emplace_back("Ondrivel R10 / GPU diagnostic");
    entries.push_back("Date: " + seams::local_time_text());
    entries.push_back("OS: " + seams::platform());
    entries.push_back("Python: " + seams::host_version());
    entries.push_back("GPU: " + core::py_repr(detected_gpu().to_json()));
    entries.push_back("nvidia-smi: " + _nvidia_driver_info());
    entries.emplace_back();
    for (const std::string_view backend : BACKENDS) {
        add_section(entries, backend);
    }
    std::string text;
    // The break goes before every entry but the first, so a closing empty entry leaves the text
    // ending in one line break.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += entries[i];
    }
    return text;
}

// The folder is created first, and the whole text is gathered before the write begins, so a
// failure while probing leaves an earlier report as it was.
std::filesystem::path write_gpu_diagnostic() {
    core::with_os_errors([] { std::filesystem::create_directories(ROOT()); });
    const std::string text = gpu_diagnostic_text();
    const std::filesystem::path report = ROOT() / GPU_DIAGNOSTIC_NAME;
    core::write_file_atomic(report, text, ".tmp");
    return report;
}

} // namespace model_host
