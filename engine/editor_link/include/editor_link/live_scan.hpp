// The live scan of the active timeline: the Fusion titles read through the editor's
// interface, the backup archive the editor exports, and the merge of both into one
// ActiveTimelineScan. The only file it writes is the backup.
//
// Entry points:
//   scan_active(resolve)       ActiveTimelineScan of the active timeline
//   scan_fusion(timeline)      live Fusion rows, unsupported rows and tool handles
//   export_backup(pm, project, folder)   a new backup archive of the open project
//   BACKUP_ROOT()              ~/Ondrivel_Backups, fixed on first use
#pragma once

#include "core/json.hpp"
#include "editor_link/resolve_bridge.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace editor_link {

// The format id written into every ActiveTimelineScan and checked by the apply.
inline constexpr std::string_view ACTIVE_SCAN_FORMAT = "resolve-active-timeline-ondrivel-r02";
// The smallest archive the editor's export may leave.
inline constexpr std::uintmax_t MIN_DRP_BYTES = 128;

// The user's home folder joined with "Ondrivel_Backups", computed on first use and kept.
const std::filesystem::path& BACKUP_ROOT();

struct FusionScan {
    core::Json entries = core::Json::array();     // live Fusion rows
    core::Json unsupported = core::Json::array(); // UnsupportedRecord rows
    std::map<std::string, Handle> handles;        // entry id -> its tool
};

// Takes a timeline; returns its Text+ and 3D-text titles with a proven static text, a row
// for everything that cannot be read safely, and the tool of every entry. Failures of
// the editor's calls become rows; nothing is written.
FusionScan scan_fusion(const Handle& timeline);

// Takes a project name and a folder; creates the folder (and its parents) and returns a
// path in it named "<safe name>__<local date_time>__<8 hex>.drp" that names no file yet.
// Raises the file-system error of a folder that cannot be created.
std::filesystem::path _new_backup_path(std::string_view name, const std::filesystem::path& root);

// Has the editor export the open project into a new backup in `folder` and checks that a
// file of at least 128 bytes was written; returns its path. Raises ResolveWorkflowError
// when the export reports failure or leaves no usable file, and the ScriptError of a
// failed call unchanged.
std::filesystem::path export_backup(const Handle& pm, const Handle& project,
                                    const std::filesystem::path& folder);

// Whether a row is written through the archive: its source is "drp" or its id begins
// "legacy:". Raises TypeError for a row that is no object.
bool _from_drp(const core::Json& row);

// Takes a TitleRecord of the backup; returns its live DRP ScanEntry (17 keys). Null fields
// count as absent. Raises TypeError for a title that is no object.
core::Json _offline_row(const core::Json& title);

struct MergedSources {
    core::Json entries = core::Json::array();
    core::Json warnings = core::Json::array();
};

// Takes the live DRP rows and the live Fusion rows; returns the merged entries and the
// warnings: every Fusion field offered once, by its DRP row when exactly one names it
// with the same text. Raises TypeError when either is not a list of objects.
MergedSources _merge_text_sources(const core::Json& offline, const core::Json& live);

// Takes the application object; exports a backup into `backups_dir`, reads the active
// timeline's titles from it and through Fusion, and returns the ActiveTimelineScan.
// Raises the ResolveWorkflowError of a missing project or timeline or a failed export;
// an unreadable backup is reported inside the scan instead.
core::Json scan_active(const Handle& resolve,
                       const std::filesystem::path& backups_dir = BACKUP_ROOT());

} // namespace editor_link
