// Local model runtime: the engine's data folder and the model servers this engine
// process started.
//
// Entry points:
//   ROOT()           the data folder, fixed on first use
//   stop_owned_ai()  (owned_servers.hpp) stops every server this process started
#pragma once

#include "model_host/owned_servers.hpp"

#include <filesystem>

namespace model_host {

// The engine's data folder: LOCALAPPDATA when set and absolute, else XDG_DATA_HOME
// (when absolute), else ~/.local/share (made absolute); then "Ondrivel". Computed once per
// process, so a later change of the environment or the working folder does not move it.
const std::filesystem::path& ROOT();

} // namespace model_host
