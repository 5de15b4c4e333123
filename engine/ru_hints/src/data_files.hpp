// Bounded reads of the dictionary files in the engine's data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ru_hints::detail {

// Takes a path and a size limit; returns the whole file. Only a regular file is read
// (a pipe or device in its place would block or never end). Raises OSError kinds (a
// missing file is FileNotFoundError) and ValueError when the file exceeds the limit.
std::string read_data_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Takes a path; returns when it names a regular file (links followed). Raises
// FileNotFoundError naming the path otherwise. Reads nothing.
void require_regular_file(const std::filesystem::path& path);

} // namespace ru_hints::detail
