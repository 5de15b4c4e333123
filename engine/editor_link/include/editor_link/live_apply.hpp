// The live apply: reviewed corrections of an ActiveTimelineScan written into a newly
// imported copy of the project, never into the user's project, with a read-back of every
// write and a roll-back of the copy's Fusion inputs when anything fails after the import.
//
// Entry points:
//   apply_active(resolve, scan)        ActiveApplyResult of a verified corrected copy
//   _check_review(scan)                the reviewed entries whose text changes
//   _project_still_selected(pm, scan)  the scanned project and timeline, still open
//   _new_project_name(pm, original)    a free name with " [проверена орфография]"
//   _find_timeline(project, old)       the scanned timeline inside the copy, made current
#pragma once

#include "core/json.hpp"
#include "editor_link/live_scan.hpp"
#include "editor_link/resolve_bridge.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace editor_link {

// The marker of an imported copy's name, with its leading blank.
inline constexpr std::string_view COPY_MARKER = " [проверена орфография]";

// Takes a reviewed scan; returns the entries whose new_text differs from original_text,
// in scan order. Raises TypeError for a scan that is no object, and ResolveWorkflowError
// for a malformed list, bad ids, texts that are no texts, unusable replacements, an
// unknown way of writing a title and a review without changes.
core::Json _check_review(const core::Json& scan);

struct SelectedContext {
    Handle project;
    Handle timeline;
};

// Takes the project manager and the scan; returns the open project and timeline when
// they are still the scanned ones. Raises ResolveWorkflowError otherwise, and the
// ScriptError of a failed call unchanged.
SelectedContext _project_still_selected(const Handle& pm, const core::Json& data);

// Takes the project manager and the scanned project's name; returns the base name (any
// trailing markers removed) with the marker, or with the marker and the first free
// counter from 2 to 9999. Raises ResolveWorkflowError when every name is taken.
std::string _new_project_name(const Handle& pm, std::string_view original);

// Takes the imported copy and the scanned TimelineIdentity; returns the one timeline of
// the copy with that uuid (else that name) and makes it current. Raises
// ResolveWorkflowError when there is not exactly one, or when it cannot be made current.
Handle _find_timeline(const Handle& project, const core::Json& old);

// Takes the application object and a reviewed scan; saves and backs up the open project,
// proves nothing changed since the scan, builds the prepared archive, imports it as a
// copy, writes the Fusion edits into the copy with read-backs, saves and exports the copy
// and verifies the corrected archive; leaves the copy open. Returns ActiveApplyResult.
// Raises ValueError for a scan of another format, the ResolveWorkflowError sentences of
// every refusal (after a roll-back once the copy is open), and the failures of the
// archive layer before the import unchanged.
core::Json apply_active(const Handle& resolve, const core::Json& scan,
                        const std::filesystem::path& backups_dir = BACKUP_ROOT());

} // namespace editor_link
