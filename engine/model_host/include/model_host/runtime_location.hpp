// Which llama.cpp server program to run for a backend: one the user named through an
// environment variable, else one installed under RUNTIME_DIR, else (CPU only, outside
// Windows) one on the executable search path.
//
// Entry points:
//   _custom_exe()       the program the backend's environment variable names
//   locate_runtime()    the program and whether it is the unified "llama" program
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace model_host {

// The program files searched for: the server program and the unified program (which
// takes "serve" as its first argument).
#ifdef _WIN32
inline constexpr std::string_view SERVER_PROGRAM = "llama-server.exe";
inline constexpr std::string_view UNIFIED_PROGRAM = "llama.exe";
#else
inline constexpr std::string_view SERVER_PROGRAM = "llama-server";
inline constexpr std::string_view UNIFIED_PROGRAM = "llama";
#endif

struct RuntimeProgram {
    std::filesystem::path path;
    bool unified_cli = false; // the caller puts "serve" before the server's arguments
};

// ONDRIVEL_LLAMA_EXE for "cpu", ONDRIVEL_LLAMA_<BACKEND>_EXE otherwise; nothing when
// unset or empty. The value is taken as it is (no existence check).
std::optional<std::filesystem::path> _custom_exe(std::string_view backend);

// The first existing regular file among the candidates of the backend, or nothing.
// Raises ValueError "Неизвестный вариант программы запуска модели." for a text outside
// BACKENDS. Changes nothing.
std::optional<RuntimeProgram> locate_runtime(std::string_view backend = "cpu");

} // namespace model_host
