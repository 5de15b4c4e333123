// The GPU diagnostic report: what decides whether the local model runs on the GPU, in
// one plain-text file that replaces the previous one.
//
// Entry points:
//   write_gpu_diagnostic()   writes ROOT / "GPU_DIAGNOSTIC_R10.txt"; returns its path
//   gpu_diagnostic_text()    the report's text
//
// The text is entries joined by "\n": a header (date, platform, host version, the
// detected adapter, the NVIDIA driver), then one section per backend ("cuda", "vulkan",
// "cpu") with the installed program, its GPU libraries, its own device listing and, for
// each catalogue model whose log of that backend exists, the GPU evidence and the log's
// last lines.
#pragma once

#include <filesystem>
#include <string>

namespace model_host {

// Runs the detections and probes and gathers the report in memory.
std::string gpu_diagnostic_text();

// Creates ROOT and replaces the report in one step. Raises the OSError kinds of the write.
std::filesystem::path write_gpu_diagnostic();

inline constexpr const char* GPU_DIAGNOSTIC_NAME = "GPU_DIAGNOSTIC_R10.txt";

} // namespace model_host
