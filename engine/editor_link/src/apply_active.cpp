// The live apply through an imported copy. Everything it relies on is read again right
// before it acts (backup digest, open project and timeline, archive texts, live Fusion
// texts, the copy's texts) and every write is read back. Once the copy is open, any
// failure restores the Fusion inputs changed in it, saves it, reopens the user's project
// and is reported as one sentence. Nothing is ever deleted.
//
// Sections: helpers, the corrected archive's read-back, apply_active.
#include "editor_link/live_apply.hpp"

#include "bridge.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"
#include "editor_link/sequence_catalog.hpp"
#include "paths.hpp"
#include "records.hpp"

#include <map>
#include <utility>

namespace editor_link {

namespace {

using core::Json;
using detail::field;
using detail::text_of;

// Whether a failure is one the archive checks name: damaged data, input/output, values.
bool is_archive_failure(const std::exception& failure) {
    // Tests the failure's class and not its text. Kinds outside these four are passed on unchanged
    // by the check of the exported archive.
    return dynamic_cast<const core::BadZipFile*>(&failure) != nullptr ||
           dynamic_cast<const core::EOFError*>(&failure) != nullptr ||
           dynamic_cast<const core::OSError*>(&failure) != nullptr ||
           dynamic_cast<const core::ValueError*>(&failure) != nullptr;
}

// Only the last extension is replaced: "Film__a1.drp" with "__prepared.drp" gives
// "Film__a1__prepared.drp" in the same folder. The backup's name is new in each run, and these
// names inherit that.
std::filesystem::path beside(const std::filesystem::path& source, const char* suffix) {
    return source.parent_path() / (source.stem().string() + suffix);
}

// One write to undo. Keeping the tool itself lets the roll-back reach the same input without
// scanning the copy again.
struct FusionChange {
    py::object tool;
    std::string original;
    std::string id;
};

// ---- the corrected archive's read-back

// A title of the corrected archive at the place of an edit: same kind, track, frames and,
// for Fusion titles, the same composition and tool path.
bool same_place(const Json& title, const Json& edit) {
    // A value that is no integer counts as 0, on both sides of the comparison.
    const auto number = [](const Json& value) {
        return value.is_number_integer() ? value.get<std::int64_t>() : std::int64_t{0};
    };
    const std::int64_t start = number(field(edit, "start"));
    const Json& kind = field(edit, "kind");
    // The title stores a start and a duration, the edit a start and an end. An edit from 100 to
    // 148 therefore needs a title starting at 100 that lasts 48 frames.
    if (field(title, "kind") != kind ||
        !core::py_equal(field(title, "video_track"), field(edit, "track")) ||
        number(field(title, "start_frame_raw")) != start ||
        number(field(title, "duration_frames")) != number(field(edit, "end")) - start) {
        return false;
    }
    // Several text tools can share one clip and so the same track and frames; composition and path
    // tell them apart.
    if (kind == "Text+" || kind == "Text3D") {
        return core::py_equal(field(title, "comp_index"), field(edit, "comp_index")) &&
               core::py_equal(field(title, "fusion_path"), field(edit, "fusion_path"));
    }
    return true;
}

// Confirms every edit in the archive the copy exported: a DRP edit by its title (its id,
// else the one title at its place), a Fusion edit by the title at its place when the
// archive holds one. Raises ResolveWorkflowError for the first edit not confirmed.
void confirm_corrected(const std::filesystem::path& corrected, const Json& timeline,
                       const Json& offline_edits, const Json& fusion_edits) {
    const Json document = drp_edits::inspect_drp(corrected);
    // The member is chosen afresh by the identity of the copy's timeline, since the exported
    // archive need not name its members as the scanned one did.
    const std::vector<std::string> members = _pick_seq_files(
        corrected, timeline["uuid"].get<std::string>(), timeline["name"].get<std::string>());
    std::vector<const Json*> titles;
    for (const Json& title : field(document, "titles")) {
        const Json& member = field(title, "sequence_file");
        if (member.is_string() &&
            std::find(members.begin(), members.end(), member.get<std::string>()) != members.end()) {
            // The pointers refer to titles inside `document`, which has to outlive the checks
            // below.
            titles.push_back(&title);
        }
    }
    const auto refuse = [](const Json& edit) {
        throw ResolveWorkflowError("Окончательный DRP не подтвердил исправленный текст: " +
                                   text_of(field(edit, "id")));
    };
    for (const Json& edit : offline_edits) {
        const std::string legacy_id = text_of(field(edit, "legacy_id"));
        std::vector<const Json*> found;
        for (const Json* title : titles) {
            if (text_of(field(*title, "id")) == legacy_id) {
                found.push_back(title);
            }
        }
        // The place is tried only when no title has the id. A title found by id is held to its
        // text alone, wherever it now lies.
        if (found.empty()) {
            for (const Json* title : titles) {
                if (same_place(*title, edit)) {
                    found.push_back(title);
                }
            }
        }
        // Exactly one title must remain. Two titles at the same place are refused even if both
        // show the new text, because it cannot be told which one was edited.
        if (found.size() != 1 || field(*found.front(), "original_text") != edit["new_text"]) {
            refuse(edit);
        }
    }
    // A Fusion edit without a title at its place is accepted, as its text was already read back
    // from the live tool. If titles do lie there, one of them with the new text is enough.
    for (const Json& edit : fusion_edits) {
        bool placed = false;
        bool written = false;
        for (const Json* title : titles) {
            if (same_place(*title, edit)) {
                placed = true;
                written = written || field(*title, "original_text") == edit["new_text"];
            }
        }
        if (placed && !written) {
            refuse(edit);
        }
    }
}

} // namespace

// ---- apply_active

Json apply_active(const Handle& resolve, const Json& scan,
                  const std::filesystem::path& backups_dir) {
    if (!scan.is_object()) {
        throw core::TypeError("scan must be an object");
    }
    if (field(scan, "format") != ACTIVE_SCAN_FORMAT) {
        throw core::ValueError("Неизвестный формат сканирования");
    }
    // The format, the review and the digest are all checked before the first call to the editor,
    // so a scan refused here has touched nothing in it.
    const Json edited = _check_review(scan);
    const std::string changed_backup = "Резервная DRP-копия изменилась после сканирования.";
    const std::filesystem::path scanned_backup =
        core::path_from_request(text_of(field(scan, "backup_path")), changed_backup);
    if (drp_edits::sha256(scanned_backup) != text_of(field(scan, "backup_sha256"))) {
        throw ResolveWorkflowError(changed_backup);
    }
    const ActiveContext context = active_context(resolve);
    // The returned context is not needed; the call is made for its refusal. It stands before
    // SaveProject so that another project opened since the scan is not saved by mistake.
    _project_still_selected(context.project_manager, scan);
    const py::object pm = bridge::unwrap(context.project_manager);
    if (!bridge::is_set(bridge::call(pm, "SaveProject"))) {
        throw ResolveWorkflowError(
            "Resolve не смог сохранить текущий проект; никаких изменений не сделано.");
    }
    // A second backup, taken after the save. The prepared archive is built from this one and not
    // from the scanned backup, so it carries the project's present state.
    const std::filesystem::path source =
        export_backup(context.project_manager, context.project, backups_dir);

    Json offline_edits = Json::array();
    Json fusion_edits = Json::array();
    for (const Json& entry : edited) {
        (_from_drp(entry) ? offline_edits : fusion_edits).push_back(entry);
    }
    const Json& timeline = field(scan, "timeline");
    // The empty list of titles lets the lookups below run unchanged when no edit goes through the
    // archive.
    Json fresh = {{"titles", Json::array()}};
    std::vector<std::string> seqs;
    // Reading the archive again is needed only for DRP edits; with Fusion edits alone a damaged or
    // unreadable member cannot stop the apply here.
    if (!offline_edits.empty()) {
        try {
            fresh = drp_edits::inspect_drp(source);
            seqs = _pick_seq_files(source, text_of(field(timeline, "uuid")),
                                   field(timeline, "name").is_null()
                                       ? std::string()
                                       : text_of(field(timeline, "name")));
        } catch (const std::exception& failure) {
            if (dynamic_cast<const core::ValueError*>(&failure) == nullptr &&
                dynamic_cast<const core::OSError*>(&failure) == nullptr) {
                throw;
            }
            // Nothing has been imported yet, so the sentence can say the project is unchanged. The
            // original failure is kept as the cause.
            ResolveWorkflowError error(
                std::string("Не удалось повторно проверить тексты в DRP. Проект не изменён: ") +
                failure.what());
            error.set_cause(std::current_exception());
            throw error;
        }
    }
    // Titles are keyed by member and id together, because an id need not be unique across members.
    // The pointers lead into `fresh`, which is not modified afterwards.
    std::map<std::pair<std::string, std::string>, const Json*> text_map;
    for (const Json& title : field(fresh, "titles")) {
        text_map[{text_of(field(title, "sequence_file")), text_of(field(title, "id"))}] = &title;
    }
    // The user's timeline is read once more to compare texts. The tools in this result belong to
    // the user's project and must not be written to; the writes use a separate scan of the copy.
    const FusionScan live = scan_fusion(context.timeline);
    std::map<std::string, const Json*> fusion_map;
    for (const Json& row : live.entries) {
        fusion_map[text_of(row["id"])] = &row;
    }

    for (const Json& edit : offline_edits) {
        const Json& member = field(edit, "sequence_file");
        // A member that could not be read gets its own refusal, before the lookup would report its
        // missing titles as changed text.
        for (const Json& error : field(fresh, "read_errors")) {
            if (field(error, "sequence_file") == member) {
                throw ResolveWorkflowError(
                    "Активный XML нельзя безопасно проверить перед применением.");
            }
        }
        // An edit passes when its title still exists, still has the scanned text and lies in the
        // member chosen for the active timeline. The last test keeps a correction from landing in
        // another timeline of the project.
        const auto found = text_map.find({text_of(member), text_of(field(edit, "legacy_id"))});
        if (found == text_map.end() ||
            field(*found->second, "original_text") != field(edit, "original_text") ||
            !member.is_string() ||
            std::find(seqs.begin(), seqs.end(), member.get<std::string>()) == seqs.end()) {
            throw ResolveWorkflowError("Текст DRP изменился с момента сканирования: " +
                                       text_of(field(edit, "id")));
        }
    }
    for (const Json& edit : fusion_edits) {
        // The id alone is not enough: the tool must also have the same kind and the text the
        // reviewer saw.
        const auto found = fusion_map.find(text_of(field(edit, "id")));
        if (found == fusion_map.end() || !core::py_truthy(*found->second) ||
            field(*found->second, "original_text") != field(edit, "original_text") ||
            field(*found->second, "kind") != field(edit, "kind")) {
            const Json& kind = field(edit, "kind");
            throw ResolveWorkflowError(
                (kind.is_null() ? std::string("Text+") : text_of(kind)) +
                " изменился с момента сканирования: " + text_of(field(edit, "id")));
        }
    }

    const std::filesystem::path prepared = beside(source, "__prepared.drp");
    const std::filesystem::path corrected = beside(source, "__corrected.drp");
    if (!offline_edits.empty()) {
        // The corrections are made in a copy, because `text_map` still points into `fresh`. Titles
        // without an edit stay as they were read.
        Json corrections = fresh;
        std::map<std::pair<std::string, std::string>, Json> replacements;
        for (const Json& edit : offline_edits) {
            replacements[{text_of(field(edit, "sequence_file")),
                          text_of(field(edit, "legacy_id"))}] = edit["new_text"];
        }
        for (Json& title : corrections["titles"]) {
            const auto replacement = replacements.find(
                {text_of(field(title, "sequence_file")), text_of(field(title, "id"))});
            if (replacement != replacements.end()) {
                title["new_text"] = replacement->second;
            }
        }
        drp_edits::apply_edits(source, corrections, prepared);
    } else {
        // With Fusion edits alone the archive needs no change. A plain copy is imported, and the
        // texts are written into the opened project later.
        core::copy_to_new_file(source, prepared, {.keep_times = true});
    }

    const std::string original_name = text_of(field(scan, "project_name"));
    // The name is sought just before the import, after every check that could still refuse, so no
    // copy exists in the project manager if one of them fails.
    const std::string target_name = _new_project_name(context.project_manager, original_name);
    if (!bridge::is_set(
            bridge::call(pm, "ImportProject", detail::path_object(prepared), target_name))) {
        throw ResolveWorkflowError(
            "Resolve не смог импортировать исправленный проект. Оригинал не изменён. DRP: " +
            prepared.string());
    }
    // Loading makes the copy the open project, so from here on SaveProject and the roll-back act
    // on it until the original is loaded again.
    const py::object new_project = bridge::call(pm, "LoadProject", target_name);
    if (!bridge::is_set(new_project)) {
        // The failed load may have left no project open, so the user's own is opened again by
        // name. No text has been written at this point and nothing needs undoing.
        bridge::safe_call(pm, "LoadProject", py::none(), original_name);
        throw ResolveWorkflowError(
            "Resolve импортировал проект, но не смог открыть его. Оригинал сохранён, DRP: " +
            prepared.string());
    }

    // Declared outside the try block so that the handler can see which tools were touched, and the
    // result can use the timeline after success.
    std::vector<FusionChange> modified;
    Handle new_timeline;
    try {
        new_timeline = _find_timeline(bridge::wrap(new_project), timeline);
        // A scan of the copy's own timeline supplies the tools to write to; taking them from
        // `live` would change the user's project.
        const FusionScan imported = scan_fusion(new_timeline);
        std::map<std::string, const Json*> imported_map;
        for (const Json& row : imported.entries) {
            imported_map[text_of(row["id"])] = &row;
        }
        // All edits are looked up before the first write. If the third of three is missing, the
        // copy fails with no text changed and nothing to roll back.
        for (const Json& edit : fusion_edits) {
            const auto found = imported_map.find(text_of(field(edit, "id")));
            if (found == imported_map.end() || !core::py_truthy(*found->second) ||
                field(*found->second, "original_text") != field(edit, "original_text")) {
                throw ResolveWorkflowError(
                    "Не удалось однозначно найти текст Fusion в импортированной копии: " +
                    text_of(field(edit, "id")));
            }
        }
        for (const Json& edit : fusion_edits) {
            const std::string id = text_of(field(edit, "id"));
            const std::string& replacement = edit["new_text"].get_ref<const std::string&>();
            const py::object tool = bridge::unwrap(imported.handles.at(id));
            // Recorded before the write. A call that fails or is refused may still have changed
            // the input, and the roll-back must cover it too.
            modified.push_back({tool, edit["original_text"].get<std::string>(), id});
            // Only an exact False is a refusal here, so an answer of None does not count as one.
            // Any other answer is settled by the read-back, which must return the replacement
            // itself.
            if (bridge::is_exactly_false(bridge::safe_call(tool, "SetInput", py::bool_(false),
                                                           "StyledText", replacement))) {
                throw ResolveWorkflowError("Resolve отказался изменить StyledText: " + id);
            }
            const py::object read = bridge::safe_call(tool, "GetInput", py::none(), "StyledText");
            if (bridge::utf8_text(read) != std::optional<std::string>(replacement)) {
                throw ResolveWorkflowError("Resolve не подтвердил замену текста Fusion: " + id);
            }
        }
        // The copy is saved before the export, so the archive checked below and the project left
        // open hold the same texts.
        if (!bridge::is_set(bridge::call(pm, "SaveProject"))) {
            throw ResolveWorkflowError("Не удалось сохранить исправленный проект в Resolve.");
        }
        const std::string not_exported =
            "Исправленная копия открыта, но не удалось экспортировать окончательный DRP.";
        // The corrected archive is a new file: an export never goes over an existing one.
        if (detail::something_at(corrected)) {
            throw ResolveWorkflowError(not_exported);
        }
        // A reported success does not suffice: the file must also have a plausible size. Either
        // failure gives the same sentence and leads to the roll-back.
        if (!bridge::is_set(
                bridge::call(pm, "ExportProject", target_name, detail::path_object(corrected))) ||
            !detail::is_drp_sized(corrected)) {
            throw ResolveWorkflowError(not_exported);
        }
        try {
            drp_edits::ZipReader reader(corrected);
            if (reader.first_bad_member()) {
                throw core::BadZipFile("Bad CRC-32 or damaged data in a member");
            }
        } catch (const std::exception& failure) {
            // A damaged archive gets one fixed sentence with the failure as its cause; other kinds
            // go on to the outer handler with their own type.
            if (!is_archive_failure(failure)) {
                throw;
            }
            ResolveWorkflowError error("Окончательный DRP не прошёл проверку архива");
            error.set_cause(std::current_exception());
            throw error;
        }
        // The identity is read from the copy's timeline and not taken from the scan, because the
        // exported archive is looked up by the uuid the copy has now.
        confirm_corrected(corrected, timeline_identity(new_timeline), offline_edits, fusion_edits);
    } catch (const std::exception& failure) {
        std::size_t unconfirmed = 0;
        // Undoes the writes last to first. If the second of three edits fails its read-back, the
        // second and then the first are restored, and the third was never touched. An input that
        // does not return to its original is counted and not thrown, so the remaining ones are
        // still restored.
        for (auto change = modified.rbegin(); change != modified.rend(); ++change) {
            bridge::safe_call(change->tool, "SetInput", py::bool_(false), "StyledText",
                              change->original);
            const py::object read =
                bridge::safe_call(change->tool, "GetInput", py::none(), "StyledText");
            if (bridge::utf8_text(read) != std::optional<std::string>(change->original)) {
                ++unconfirmed;
            }
        }
        // The save has to come before the original is loaded, since it acts on the open project.
        // Without any write the copy is left as imported.
        if (!modified.empty()) {
            bridge::safe_call(pm, "SaveProject", py::bool_(false));
        }
        const py::object restored = bridge::safe_call(pm, "LoadProject", py::none(), original_name);
        if (dynamic_cast<const core::Error*>(&failure) == nullptr) {
            // Not one of the engine's failures: a fault of this program, which must surface
            // as it is once the user's project is open again.
            throw;
        }
        std::string detail;
        if (unconfirmed != 0) {
            detail = " В импортированной копии не подтверждён откат " +
                     std::to_string(unconfirmed) + " текстов.";
        }
        // None and False both mean the user's project is not known to be open again, so the
        // sentence asks for it to be opened by hand.
        if (restored.is_none() || bridge::is_exactly_false(restored)) {
            detail += " Откройте исходный проект вручную в менеджере проектов.";
        }
        ResolveWorkflowError error("Проверка/применение исправленной копии завершилась ошибкой: " +
                                   std::string(failure.what()) + detail +
                                   " Исходный проект сохранён отдельно.");
        // Still inside the handler, where current_exception gives the failure being handled; it
        // travels along as the cause behind the sentence.
        error.set_cause(std::current_exception());
        throw error;
    }

    // The copy is written and verified: a failing name lookup must not report a failure.
    const py::object name = bridge::safe_call(bridge::unwrap(new_timeline), "GetName", py::none());
    Json result = Json::object();
    result["corrected_project"] = target_name;
    result["original_project"] = original_name;
    // Without a usable name from the copy, the name recorded by the scan is reported.
    result["active_timeline"] =
        bridge::is_set(name) ? bridge::text_form(name) : text_of(field(timeline, "name"));
    // Counts archive and Fusion edits together, since `edited` was split into the two lists
    // without being reduced.
    result["edited_titles"] = edited.size();
    // This is the backup exported by this run, from which the prepared archive was built, and not
    // the one named in the scan.
    result["backup_drp"] = source.string();
    result["corrected_drp"] = corrected.string();
    result["original_retained"] = true;
    return result;
}

} // namespace editor_link
