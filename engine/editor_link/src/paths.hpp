// File helpers of the live link: the backups, prepared and corrected archives are new
// files, never written over anything.
#pragma once

#include "bridge.hpp"

#include <filesystem>

namespace editor_link::detail {

// Whether anything (a file, a folder, a dangling link) stands at `path`.
bool something_at(const std::filesystem::path& path) noexcept;

// Whether `path` is a regular file of at least MIN_DRP_BYTES bytes.
bool is_drp_sized(const std::filesystem::path& path) noexcept;

// The path as the interpreter's text (file-system encoding).
py::object path_object(const std::filesystem::path& path);

} // namespace editor_link::detail
