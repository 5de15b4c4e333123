// BackendSession: the engine's one stateful object. It owns the scan, the review state,
// the settings and the status sentence, and runs every action on the main thread.
//
// Entry points:
//   BackendSession::dispatch()  one ordinary action -> its success ActionResult
//   BackendSession::perform()   one ordinary action -> the extra keys of its result
//   BackendSession::snapshot()  the whole visible state
//   BackendSession::append_answer()  an ActionResult with the Snapshot, as protocol text
//   _editable()                 whether a ScanEntry can be edited by its own flags
//   _write_json_atomic()        the writer of the engine's own JSON files
#pragma once

#include "core/json.hpp"
#include "decision_book/decision_book.hpp"
#include "editor_link/resolve_bridge.hpp"
#include "engine_service/cancel_event.hpp"
#include "engine_service/scan_document.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_service {

// Whether a ScanEntry can be edited now by its own flags: false when `editable` or
// `supported` is exactly false or `read_only` is true in the host's sense (or the entry
// is no record); true otherwise, also when the flags are missing.
bool _editable(const core::Json& row) noexcept;

// Replaces the file `path` by the indented JSON text of `data`, whole or not at all:
// a temporary ".tmp" file beside it, written, fsync'ed and renamed onto it, removed in
// every case. Creates missing folders. Raises OSError kinds, ValueError for NaN.
void _write_json_atomic(const std::filesystem::path& path, const core::Json& data);

// Sends one event object (ProgressEvent or SnapshotEvent) to the client.
using Emit = std::function<void(const core::Json&)>;
// Sends one event given as the protocol text of the event object.
using EmitText = std::function<void(std::string_view)>;

struct BackendSessionOptions {
    std::filesystem::path state_dir;           // empty: model_host's ROOT
    Emit emit;                                 // empty: events are dropped
    EmitText emit_text;                        // empty: SnapshotEvents go to `emit` too
    std::shared_ptr<CancelEvent> cancel_event; // empty: a new flag that is not set
};

class BackendSession {
public:
    // Loads nothing but the settings; creates no folder and writes no file.
    explicit BackendSession(BackendSessionOptions options = {});

    // The whole visible state as a new Snapshot object. Never throws: entries that break
    // the scan format are left out or shown read-only, an unreadable model file counts
    // as not installed, and anything else falls back to a frame with every key.
    core::Json snapshot() const noexcept;

    // Appends the protocol form of snapshot() to `out`, byte for byte core::append_protocol
    // of it, written from the session's records without building the tree. Each title's
    // row is kept between calls with the values it was written from: the entry's while the
    // scan keeps its version, the review's compared on every call with what the proposals
    // and the maps hold now. Code that changes a title needs to call nothing. Raises what
    // append_protocol(snapshot()) raises; `out` is then as it was.
    void append_snapshot(std::string& out) const;

    // Appends an ActionResult in the protocol form: the keys of the object `head`, then
    // "snapshot" with the Snapshot, then the keys of the object `tail` (a key already
    // there keeps its place and takes the later value): byte for byte append_protocol of
    // that object built as a tree. Raises what that raises; `out` is then as it was.
    void append_answer(std::string& out, const core::Json& head, const core::Json& tail) const;

    // Runs one ordinary action; returns its success ActionResult or raises the failure
    // whose text the client shows. Raises ValueError "Неизвестная команда или неверные
    // параметры." for an unknown action or params that are not an object.
    core::Json dispatch(const std::string& action, const core::Json& params);

    // Runs one ordinary action as dispatch() does, without building its result: returns
    // the keys its success ActionResult carries after "ok", "snapshot" and "message" (an
    // empty object for most actions). Raises as dispatch().
    core::Json perform(const std::string& action, const core::Json& params);

    // Appends "<time> <action>: <message>" to the action log; never fails because of the
    // file system.
    void _log(std::string_view action, std::string_view message) noexcept;

    // Sends a SnapshotEvent with the current Snapshot: its text through `emit_text`, the
    // Snapshot written as append_snapshot() writes it, or as an object through `emit` when
    // there is no `emit_text`. Raises what writing the Snapshot or sending raises.
    void _emit_snapshot();

    // The engine's progress callback: raises Cancelled when the cancel flag is set,
    // otherwise emits one ProgressEvent (download lines become a megabyte text). Raises
    // the conversion failure of a count that is no integer.
    void _progress(const core::Json& message, const core::Json& current = nullptr,
                   const core::Json& total = nullptr);

    // Overlays `settings` with the valid entries of "native_settings.json"; a missing,
    // oversized (above 65536 bytes) or malformed file is ignored.
    void _load_settings();
    // Returns `value` when the setting `key` may take it; raises ValueError otherwise.
    static core::Json _setting(std::string_view key, const core::Json& value);
    // Writes `settings` to "native_settings.json"; raises the write's failure.
    void _save_settings();

    // Empties the review state; leaves the scan, the Resolve handle, the last apply, the
    // status and the disconnected project.
    void _clear_review();
    // Raises ValueError without a (non-empty) scan or after the scan was applied.
    void _need_scan() const;
    // The ScanEntry (itself) whose id, as text, equals `key` as text; runs _need_scan
    // first. Raises ValueError when no entry matches or the entry is read-only.
    const core::Json& _row(const core::Json& key);
    // The model rows of the Snapshot, one per MODEL_KEYS key.
    core::Json _models() const;
    // The params' "model", else the selected model; raises ValueError "Для проверки
    // доступны модели 9B и 27B." for a value that is not one of MODEL_KEYS exactly.
    std::string _model_key(const core::Json& params) const;
    // Checks a GGUF file the user has against the model's digest, copies it into the
    // models folder through a temporary file, checks the copy and publishes it in one
    // replace. Raises ValueError refusals (before anything in the models folder changes)
    // and the file system's errors; the temporary file never remains.
    void _import_model(const core::Json& params);
    // The GPU part of the diagnosis: detects the adapter (kept as `gpu`), adds its name
    // to `lines` and writes the GPU report, whose path goes into `extras`.
    void _diagnose_gpu(std::vector<std::string>& lines, core::Json& extras);
    // The timeline watcher behind `poll`: while watching a live scan, sets the scan and
    // its review state aside when the editor's open project or timeline is no longer the
    // scanned one (the corrected copy after an apply), or cannot be read; the Snapshot then
    // shows what the editor shows, with what the set-aside review belongs to and holds.
    // While a review is set aside, puts it back once the editor shows its project and
    // timeline again. Raises only the failure of reading the project's name for the
    // disconnected project.
    void _poll();
    // Starts a new review cycle: drops the scan and the review state, sends a
    // SnapshotEvent, then scans the .drp file `file` (a path text; "~" expanded, links
    // resolved), or, without a file, connects to the running editor and scans its active
    // timeline, keeping the connection. Raises ValueError for a path that is no existing
    // .drp file; the connection's and the scans' failures pass unchanged.
    void _scan(const core::Json& file);
    // Checks every editable title with the model of `params` ("model", default the selected
    // one) in its mode ("mode", default "editor"): saves the model choice, makes the model's
    // server ready without downloading, sends the titles as "checking", runs the pass with
    // "Проверено d/t" progress, gives each title its result as soon as it is final (with
    // SnapshotEvents, at most a few a second) and accepts the results as a whole at the
    // end. A server that stops during the pass is started once more and the pass goes on
    // from the title it was at. A scan that was applied is read again first. Raises
    // ValueError refusals, the model service's and the pass's failures, RuntimeError naming
    // the server log when the server stops again or does not start again, and Cancelled
    // (with `failure_status` counting the titles answered). A failure before the first
    // title leaves the review as it was; one after it keeps the results of the titles
    // answered and gives every other title back its earlier state, explanation, proposal,
    // decision and manual edit.
    void _check(const core::Json& params);
    // Matches the CheckResults one to one with the editable titles, gives each a state and
    // an explanation, and keeps the proposals of confirmed answers as "pending"; the
    // review is replaced as a whole. Bad or missing results become title states.
    void _accept_results(const core::Json& results);
    // Writes the accepted proposals: in file mode into the new .drp `output_path` of
    // `params` (".drp" appended to another suffix; never an existing file or the source),
    // in live mode into a corrected copy in the editor. Returns {"apply_result": ...}.
    // Raises ValueError refusals and the write's failures; a failure changes no state.
    core::Json _apply(const core::Json& params);

    // The proposal of a title, or nullptr.
    const decision_book::Proposal* proposal_for(std::string_view title_id) const noexcept;
    // Whether the file of the selected model is in the models folder.
    bool selected_model_installed() const;
    // Whether the title is an editable entry of the scan that the check left in state
    // "warning" or "error" (it has no proposal; the user may still skip it).
    bool failed_title(const std::string& title_id) const;

    // State, in the order the constructor sets it.
    std::filesystem::path state_dir;
    Emit emit;
    EmitText emit_text;
    std::shared_ptr<CancelEvent> cancel_event;
    core::Json settings;
    ScanDocument scan; // null when there is none; read only, replaced whole
    // The Resolve application object held from a live scan; empty when none.
    editor_link::Handle resolve;
    // One proposal per title id, kept in the order of the scan's entries.
    std::vector<decision_book::Proposal> proposals;
    core::Json decisions = core::Json::object();
    core::Json states = core::Json::object();
    core::Json explanations = core::Json::object();
    std::optional<std::string> checked_mode;
    std::optional<std::string> checked_model;
    core::Json last_apply; // null when there is none
    bool applied = false;
    core::Json gpu; // null before the first diagnosis
    // How many model servers had been started (model_host::last_server_start) when `gpu`
    // was detected or, before that, when the session began. The Snapshot shows the device
    // of a later start in place of the detected one.
    std::uint64_t gpu_start_number = 0;
    std::string status = "Откройте проект в DaVinci Resolve и обновите список титров.";
    core::Json disconnected_project = core::Json::object();
    std::filesystem::path log_dir;
    // The status a failing action leaves in place of its error text; the request loop
    // takes it (and empties it) when it answers the failure.
    std::optional<std::string> failure_status;
    // A live scan and its review that the timeline watcher set aside while the editor shows
    // another project or timeline; dropped by the next scan.
    struct SetAsideReview {
        ScanDocument scan;
        std::vector<decision_book::Proposal> proposals;
        core::Json decisions, states, explanations, last_apply;
        std::optional<std::string> checked_mode, checked_model;
        bool applied = false;
    };
    std::optional<SetAsideReview> set_aside;

private:
    core::Json build_snapshot() const;
    // The Snapshot's protocol text from the kept rows; raises any failure on the way.
    void write_snapshot(std::string& out) const;

    // The written rows of the Snapshot, kept between calls (session_snapshot.cpp).
    struct RowCache;
    struct RowCacheDeleter {
        void operator()(RowCache* cache) const noexcept;
    };
    mutable std::unique_ptr<RowCache, RowCacheDeleter> row_cache;

    // Keeps a detected GpuInfo record as `gpu`, newer than every server start so far.
    void keep_gpu(core::Json detected);
    // Writes `next` to the settings file, then makes it the session's settings, so a
    // failed write leaves the settings as they were.
    void store_settings(core::Json next);
    // Moves the scan and its review into `set_aside`, leaving none.
    void set_aside_review();
    // Makes `disconnected_project` show the editor's project `shown` (none: nothing open)
    // and its timeline's name, with what a set-aside review belongs to and holds.
    void show_disconnected(const editor_link::Handle& shown, const core::Json& timeline);
    // Enters a proposal at the place of its title in the scan's order.
    void place_proposal(decision_book::Proposal proposal);
    // One title's answer judged by the rules of _accept_results (`answers`: how many
    // results its id gets in all); its state, explanation and proposal (decision
    // "pending") replace the title's own.
    void accept_answer(const core::Json& entry, std::size_t answers, const core::Json& answer);
    void erase_proposal(std::string_view title_id);

    // model_select, model_install, model_remove and model_import.
    void model_action(const std::string& action, const core::Json& params);
    void review(const core::Json& params, bool every_proposal);
    void review_many(const core::Json& params);
    void manual(const core::Json& params);
    void export_report(const core::Json& params, core::Json& extras);
    void open_logs(core::Json& extras);
    void settings_set(const core::Json& params);
    void settings_reset();
    void diagnose(const core::Json& params, core::Json& extras);
};

} // namespace engine_service
