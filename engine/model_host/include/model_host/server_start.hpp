// Starting one llama.cpp server for one catalogue model on one backend.
//
// Entry points:
//   _start_server()     starts, registers and waits for a server; returns the alias
//   _server_command()   the server's command line
//   _thread_count()     the "-t" value for a number of logical processors
//   _readiness_pause()  the pause between two readiness questions
//   server_log_path()   ROOT / "llama-<key>-<backend>.log"
//   _rotate_server_log() keeps one previous log; the path this start writes to
//
// A GPU backend counts as started only on the evidence of its own log
// (offload_evidence.hpp); without it the server is stopped again.
#pragma once

#include "model_host/http.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_host {

enum class GpuStrictness { fitted, strict };

// "-m MODEL --host 127.0.0.1 --port P --alias A -c 4096", the backend's layer arguments,
// "--parallel 1 --jinja --reasoning off -t N" and, for a GPU backend, "--verbosity 4
// --log-colors off"; "serve" first for the unified program. Program path first. Raises
// ValueError for a key outside MODEL_INFO.
std::vector<std::string> _server_command(std::string_view model_key,
                                         const std::filesystem::path& model_path,
                                         std::string_view backend,
                                         const std::filesystem::path& binary, bool unified_cli,
                                         GpuStrictness strictness, unsigned threads);

// Half the logical processors (4 when unknown), at least 2 and at most 8.
unsigned _thread_count(std::optional<unsigned> logical_processors);

// The current log of a model and backend, and its previous-start name.
std::filesystem::path server_log_path(std::string_view model_key, std::string_view backend);
std::filesystem::path previous_server_log_path(std::string_view model_key,
                                               std::string_view backend);

// Moves the current log to the previous-start name (replacing it) and removes the
// fallback logs of earlier starts; returns the current log's path. When the move is
// refused both files stay and the path is "llama-<key>-<backend>-<unix time>.log".
std::filesystem::path _rotate_server_log(std::string_view model_key, std::string_view backend);

// The pause after readiness question `round` (from 0): 50 ms, doubling up to 1 s.
std::chrono::milliseconds _readiness_pause(int round);

struct StartOptions {
    GpuStrictness strictness = GpuStrictness::fitted;
};

// Refuses when anything holds the model's port ("Порт … занят сервером (…). Закройте
// другой экземпляр Ондривела." for a server of a catalogue model, "Порт … занят другой
// программой, …" for anything else), stops every owned server, rotates the log, starts the
// program and registers it, waits (at most 240 rounds, and at most 240 seconds of wall
// clock, pausing as _readiness_pause says) until it serves the alias and, for a GPU
// backend, until its log shows a device model buffer (16 re-reads 0.25 s apart). Returns
// the alias. Raises RuntimeError with the log's path and its decisive lines for a server
// that ends or never answers, and its last lines when it shows no GPU evidence; the OSError kinds
// of creating ROOT, the log or the process; whatever `progress` raises.
std::string _start_server(std::string_view model_key, const std::filesystem::path& model_path,
                          std::string_view backend, const std::filesystem::path& binary,
                          bool unified_cli, const ProgressCallback& progress,
                          const StartOptions& options = {});

inline constexpr int READINESS_ROUNDS = 240;
inline constexpr int EVIDENCE_REREADS = 16;

} // namespace model_host
