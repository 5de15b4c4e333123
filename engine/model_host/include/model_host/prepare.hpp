// Making sure the server of one catalogue model runs in a compute mode: the runtime's one
// way to start a server.
//
// Entry points:
//   prepare_local_ai()       reuse, or verify the model and try the mode's backends in turn
//   _existing_owned_match()  whether this process's server of the model fits the mode
//   needs_download()         whether the model file or a fitting engine is missing
//   last_server_start()      what the last server start of prepare_local_ai found
#pragma once

#include "model_host/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model_host {

enum class Downloads { allowed, forbidden };

struct PrepareOptions {
    Downloads downloads = Downloads::allowed;
    std::string backend_mode = "auto"; // "auto", "cpu" or "gpu"
};

// Returns the model's alias once its server runs in the mode. Reuses a fitting server of
// this process; otherwise verifies (or, with downloads allowed, installs) the model file
// and tries each candidate backend: installs or finds its engine, pre-checks a GPU engine
// (repairing missing libraries where it may), and starts the server. Raises ValueError
// for an unknown key or mode; RuntimeError when another instance serves the model, for
// the file and engine refusals, and with every attempt's failure once all failed (a GPU
// diagnostic report's path appended when a GPU backend was a candidate). What `progress`
// raises before the attempts leaves unchanged; inside an attempt it is that attempt's
// failure, and in modes "auto" and "gpu" the failure's status raises it again.
std::string prepare_local_ai(std::string_view model_key = "4b",
                             const ProgressCallback& progress = {},
                             const PrepareOptions& options = {});

// True when this process's server of the model still runs, serves the alias and fits the
// mode: any backend for "auto", "cpu" for "cpu", a GPU backend for "gpu".
bool _existing_owned_match(std::string_view model_key, std::string_view mode);

// What a server start of prepare_local_ai found: the model, the backend its server runs
// on and, on a GPU backend, the adapter the GPU detection named.
struct ServerStartRecord {
    std::string model_key;
    std::string backend;      // "cpu", "cuda" or "vulkan"
    std::string device;       // the adapter's name; empty on the CPU or when none was named
    std::uint64_t number = 0; // how many servers prepare_local_ai started so far, this one too
};

// The last server that prepare_local_ai started in this process (a reused one is no new
// start), or nothing before the first.
std::optional<ServerStartRecord> last_server_start();

// True when the model file is missing, or no engine that fits the mode is installed.
// Never downloads, hashes or starts anything. Raises ValueError for an unknown key.
bool needs_download(std::string_view model_key, std::string_view backend_mode = "auto");

} // namespace model_host
