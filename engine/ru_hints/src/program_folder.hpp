// The folder of the running engine program.
#pragma once

#include <filesystem>

namespace ru_hints::detail {

// The folder that holds the running program; the working folder's "engine" subfolder
// (the application folder is the engine's working folder) when the system cannot say.
std::filesystem::path program_folder();

} // namespace ru_hints::detail
