// Whether a server's own log proves that the model's weights were placed on a GPU, and
// the last lines of a log for messages and reports.
//
// Entry points:
//   gpu_offload_report()    the evidence of one launch's log: GpuOffloadReport
//   gpu_offload_verified()  its `verified` alone
//   log_tail()              the last lines of a log, bounded in lines and characters
//   log_decisive_lines()    the error and failure lines of a log, then its last lines
//
// The evidence is a non-zero model buffer on a numbered device of the requested kind
// ("CUDA0 model buffer size = ...", "Vulkan1 ..."). The server's "offloaded N/M layers to
// GPU" line only echoes the requested layer count and appears whenever a GPU-capable
// backend is registered, even without a device, so it is reported but never decides.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace model_host {

struct GpuOffloadReport {
    bool verified = false;
    std::optional<std::string> backend; // the argument as passed
    std::int64_t layers = 0;            // the largest "offloaded N" of the window
    double gpu_buffer_mib = 0.0;        // the largest counted device model buffer
    std::string reason;                 // one sentence for the user

    // {verified, backend, layers, gpu_buffer_mib, reason} in that order.
    core::Json to_json() const;
};

// Reads at most the last 25165824 bytes of the log from `offset` on (UTF-8 with
// replacement) and weighs the evidence for `backend` (any letter case; nothing or empty:
// any device kind counts). Never raises for a missing or unreadable log: the report then
// says "Файл журнала недоступен". A buffer size that is not a number is skipped.
GpuOffloadReport gpu_offload_report(const std::filesystem::path& log_path, std::uint64_t offset = 0,
                                    std::optional<std::string_view> backend = std::nullopt);

// The `verified` of gpu_offload_report with the same arguments.
bool gpu_offload_verified(const std::filesystem::path& log_path, std::uint64_t offset = 0,
                          std::optional<std::string_view> backend = std::nullopt);

struct LogTailOptions {
    std::size_t max_lines = 24;   // 0: every line of the window
    std::size_t max_bytes = 2800; // characters of the joined lines; 0: all of them
};

// The last lines of the last 16000 bytes of a file, joined by "\n", cut to the last
// `max_bytes` characters; "(лог не найден)" when the file cannot be read.
std::string log_tail(const std::filesystem::path& path, const LogTailOptions& options = {});

struct DecisiveLinesOptions {
    std::size_t max_decisive = 8;          // error and failure lines, the first ones
    std::size_t last_lines = 4;            // then the log's last lines
    std::size_t max_line_characters = 300; // a longer line is cut with "…"
    std::size_t max_characters = 4000;
};

// The lines of a server log that say why a start failed: its error entries and the lines
// that report an error or a failure (each once, though the server writes some twice), then
// its last lines, in log order, "…" where lines were left out between them. Reads the last
// 65536 bytes; "(лог не найден)" when the file cannot be read.
std::string log_decisive_lines(const std::filesystem::path& path,
                               const DecisiveLinesOptions& options = {});

inline constexpr std::uint64_t DECISIVE_WINDOW_BYTES = 65536;
inline constexpr std::uint64_t EVIDENCE_WINDOW_BYTES = 25165824;
inline constexpr std::uint64_t LOG_TAIL_WINDOW_BYTES = 16000;

} // namespace model_host
