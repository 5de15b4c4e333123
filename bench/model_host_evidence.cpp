// model_host_evidence_bench [runs]: the time of gpu_offload_report over a server log that
// fills its whole 24 MiB window (verbose start-up lines, a device buffer near the end),
// next to the floor any reader of that evidence pays: reading the same window from the
// file and passing over it once (memmem for "model buffer size"). The server runs with
// colours off; the same log with colour sequences on every line is timed too. The server
// start re-reads the evidence every 0.25 s, so the report must stay well below that; the
// log tail is timed beside it.
#include "model_host/offload_evidence.hpp"

#include "core/handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Body> double timed(int runs, Body body) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

// Reads the last `window` bytes and counts one needle in them.
std::size_t floor_pass(const std::filesystem::path& path, std::size_t window) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    ::fstat(fd.get(), &info);
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t start = size > window ? size - window : 0;
    std::string bytes(size - start, '\0');
    std::size_t held = 0;
    while (held < bytes.size()) {
        const ssize_t got = ::pread(fd.get(), bytes.data() + held, bytes.size() - held,
                                    static_cast<off_t>(start + held));
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    std::size_t found = 0;
    const char* at = bytes.data();
    const char* end = bytes.data() + held;
    static constexpr char NEEDLE[] = "model buffer size";
    while (const void* hit =
               ::memmem(at, static_cast<std::size_t>(end - at), NEEDLE, sizeof NEEDLE - 1)) {
        ++found;
        at = static_cast<const char*>(hit) + 1;
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / "ondrivel-evidence-bench.log";
    const auto write_log = [&](const std::string& colour, const std::string& reset) {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        const std::string lines =
            colour + "0.00.017.968" + reset + " I cmn  common_param: device_info:\n" + colour +
            "0.00.017.981" + reset +
            " I cmn  common_param:   - CUDA0   : NVIDIA GeForce RTX 4070 (12282 MiB, 11034 "
            "MiB free)\n" +
            colour + "0.00.098.239" + reset + " I load_tensors: offloaded 33/33 layers to GPU\n" +
            colour + "0.00.121.659" + reset +
            " I load_tensors:   CPU_Mapped model buffer size =   545.25 MiB\n" + colour +
            "0.00.122.353" + reset +
            " I llama_context:      CUDA0  output buffer size =     0.12 MiB\n" + colour +
            "0.00.124.140" + reset + " I print_info: n_head_kv        = 8 (metadata dump)\n";
        std::size_t written = 0;
        while (written < model_host::EVIDENCE_WINDOW_BYTES) {
            out << lines;
            written += lines.size();
        }
        out << "0.00.130.000 I load_tensors:        CUDA0 model buffer size =  4403.49 MiB\n";
    };
    write_log("", "");
    const model_host::GpuOffloadReport report = model_host::gpu_offload_report(log, 0, "cuda");
    const double evidence = timed(runs, [&] { model_host::gpu_offload_report(log, 0, "cuda"); });
    const double floor = timed(runs, [&] { floor_pass(log, model_host::EVIDENCE_WINDOW_BYTES); });
    const double tail =
        timed(runs, [&] { model_host::log_tail(log, {.max_lines = 28, .max_bytes = 4500}); });
    write_log("\x1b[34m", "\x1b[0m");
    const double coloured = timed(runs, [&] { model_host::gpu_offload_report(log, 0, "cuda"); });
    std::printf("log: %.1f MiB, verified %s, %lld layers, %.2f MiB on the device\n",
                static_cast<double>(model_host::EVIDENCE_WINDOW_BYTES) / 1048576.0,
                report.verified ? "yes" : "no", static_cast<long long>(report.layers),
                report.gpu_buffer_mib);
    std::printf("gpu_offload_report: %8.2f ms (median of %d)\n", evidence, runs);
    std::printf("floor (read window + one memmem pass): %8.2f ms  ratio %.2fx\n", floor,
                evidence / floor);
    std::printf("gpu_offload_report, colour sequences on every line: %8.2f ms\n", coloured);
    std::printf("log_tail (28 lines, 4500 characters): %8.3f ms\n", tail);
    std::printf("evidence re-read interval: 250 ms\n");
    std::filesystem::remove(log);
    return 0;
}
