// Which llama.cpp backends to try for a compute mode, the environment every llama.cpp
// program runs under, and the quick device listing of an installed server program.
//
// Entry points:
//   _gpu_backends()                 the GPU backends an adapter allows
//   select_backend_candidates()     the ordered backends of a mode
//   _backend_env()                  the environment of a llama.cpp program
//   probe_gpu(), _supports_gpu()    the program's own device listing
//   _missing_runtime_components()   required GPU libraries missing beside the program
#pragma once

#include "core/json.hpp"
#include "model_host/gpu_detection.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_host {

// "cuda", "vulkan" for an available NVIDIA adapter, "vulkan" for another available one,
// nothing without one.
std::vector<std::string> _gpu_backends(const GpuInfo& gpu);

struct CandidateOptions {
    bool installed_only = false;  // keep only backends whose program locate_runtime finds
    std::optional<GpuInfo> gpu{}; // absent: detected_gpu() (not asked in mode "cpu")
};

// "cpu" alone in mode "cpu"; the adapter's GPU backends in mode "gpu"; those and then
// "cpu" in mode "auto". Raises ValueError "Режим вычислений: auto, cpu или gpu." for
// another mode and RuntimeError "Режим «Только GPU»: совместимая видеокарта не
// обнаружена." for mode "gpu" without an available adapter. An empty list is no error.
std::vector<std::string> select_backend_candidates(std::string_view mode,
                                                   const CandidateOptions& options);

// The engine's environment ("NAME=value") without GGML_BACKEND_PATH and
// OLLAMA_LIBRARY_PATH, with the program's folder first on PATH.
std::vector<std::string> _backend_env(const std::filesystem::path& binary);

// One device listing of an installed program ("--list-devices", 25 s).
struct GpuProbe {
    bool available = false;
    std::optional<std::string> device; // absent for the CPU record only
    std::optional<int> returncode;     // absent when the program did not run to its end
    std::string output;                // the last 10000 characters of the output
    std::string reason;
    std::vector<std::string> command;

    // The record in its fixed key order; the CPU record has no "device".
    core::Json to_json() const;
};

// Runs "<binary> [cli] --list-devices" and looks for a "CUDA<n>:" (backend "cuda") or
// "Vulkan<n>:" line. Never raises because the program is missing, cannot start or
// hangs: those give the failure record. Nothing is run for "cpu".
GpuProbe probe_gpu(const std::filesystem::path& binary, std::string_view backend);

// The `available` of a new probe.
bool _supports_gpu(const std::filesystem::path& binary, std::string_view backend);

// The required library patterns of a GPU backend that match no file in the program's
// folder, in order: on Windows "ggml-cuda*.dll", "cudart64_*.dll", "cublas64_*.dll" /
// "ggml-vulkan*.dll"; on Linux the shared libraries of the same builds,
// "libggml-cuda*.so*", "libcudart.so*", "libcublas.so*" / "libggml-vulkan*.so*".
std::vector<std::string> _missing_runtime_components(const std::filesystem::path& binary,
                                                     std::string_view backend);

// The names of the entries of `folder` matching a "*" pattern, in listing order.
std::vector<std::string> _matching_entries(const std::filesystem::path& folder,
                                           std::string_view pattern);

inline constexpr std::size_t PROBE_OUTPUT_CHARACTERS = 10000;

} // namespace model_host
