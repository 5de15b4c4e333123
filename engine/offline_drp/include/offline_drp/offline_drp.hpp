// The engine's file mode: a .drp project archive picked on disk is scanned into a
// FileModeScan (every text of every timeline and of the media pool), and after review
// the accepted texts are written into a new, verified archive. Nothing is kept between
// calls: the scan carries everything the write needs.
//
// Entry points:
//   scan_offline_drp(path)            FileModeScan of an archive
//   apply_offline_drp(scan, target)   FileModeApplyResult of a new archive
//   _identity(title)                  the FileEntryId of a title record
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace offline_drp {

// Takes an archive path ("~" expanded, made absolute, links resolved here); returns the
// FileModeScan: the archive document, the timeline catalogue, one ScanEntry per text in
// (timeline label, start, track, id) order, the unsupported records and one warning per
// member that could not be read. Reads only. Raises the failures of the archive scan and
// of the catalogue unchanged.
core::Json scan_offline_drp(const std::filesystem::path& path);

// How the scan runs.
struct ScanOfflineOptions {
    // Threads that read the archive's members: 0 for the default, 1 for the calling
    // thread alone. The FileModeScan is the same either way.
    std::size_t threads = 0;
};

// The same scan on `options.threads` threads.
core::Json scan_offline_drp(const std::filesystem::path& path, const ScanOfflineOptions& options);

// Takes a reviewed FileModeScan (each entry's `new_text` set) and the path of the new
// archive; checks every entry against the archive document the scan carries, then has
// the archive layer write and verify the new archive. Returns the FileModeApplyResult
// {output, modified_titles, sha256, edited_titles, original_project}. Raises TypeError
// for a scan that is not an object, KeyError for one without `drp_export` or
// `source_drp`, ValueError with a Russian sentence for each refusal (nothing is written
// then), and the write's own failures unchanged.
core::Json apply_offline_drp(const core::Json& scan, const std::filesystem::path& target);
// The same, taking the scan's archive document over instead of copying it (the engine
// hands over a copy of its scan made for the apply).
core::Json apply_offline_drp(core::Json&& scan, const std::filesystem::path& target);

// Takes a title record; returns "drp-file:" + the JSON array text of its `sequence_file`
// and `id` (", " between them, non-ASCII kept). Raises TypeError for a value that is not
// an object, KeyError when a key is missing.
std::string _identity(const core::Json& title);

// The format id of a FileModeScan and its mode.
inline constexpr std::string_view FILE_SCAN_FORMAT = "resolve-project-file-scan-v1";
inline constexpr std::string_view FILE_SCAN_MODE = "file";

} // namespace offline_drp
