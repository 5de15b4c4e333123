// Short-lived child programs whose output the runtime reads: nvidia-smi and the engine's
// device listing. Started like the servers (argument vector, nothing inherited beyond
// 0-2, tied to the engine's life), bounded in time and in the output kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace model_host::detail {

struct ChildRequest {
    // The program: a path, or a bare name searched on PATH.
    std::filesystem::path program{};
    std::vector<std::string> arguments{};
    std::optional<std::vector<std::string>> environment{}; // "NAME=value"; absent: ours
    std::filesystem::path working_directory{};             // empty: ours
    std::chrono::milliseconds timeout{0};
};

struct ChildOutput {
    int exit_code = 0;  // minus the signal's number for a killed program
    std::string output; // standard output, UTF-8 with replacement, line ends as LF
    std::string error;  // standard error, the same
};

// Runs the program to its end. Raises the OSError kind of a failed start (a bare name
// that PATH does not hold is a FileNotFoundError) and core::TimeoutExpired, after killing
// it, when it outlives `timeout`. Each stream keeps its first and last 4 MiB.
ChildOutput run_child(const ChildRequest& request);

// The first executable regular file of that name in the PATH folders (empty entries
// skipped), or nothing.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Host-style text of a program: its name and arguments, for a time-out's message.
std::string command_text(const ChildRequest& request);

} // namespace model_host::detail
