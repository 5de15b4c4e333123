// Local model runtime: the engine's data folder and the model servers this engine
// process started.
//
// Entry points:
//   ROOT()           the data folder, fixed on first use
//   stop_owned_ai()  stops every server this process started
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace model_host {

// The engine's data folder: LOCALAPPDATA when set and absolute, else XDG_DATA_HOME
// (when absolute), else ~/.local/share; then "Ondrivel". Computed once per process.
const std::filesystem::path& ROOT();

// Model keys of the servers this engine process started, in start order.
std::vector<std::string> owned_model_keys();

// Stops and forgets this process's server of the model; does nothing without one.
void stop_model(const std::string& key);

// Stops every server this engine process started, in start order. Harmless when there
// is none; writes nothing to standard output.
void stop_owned_ai();

} // namespace model_host
