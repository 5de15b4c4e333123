// The apply action: the accepted proposals are replayed through the review transaction
// onto a copy of the engine's own scan, written into a new .drp (file mode) or a
// corrected copy in the running editor (live mode), recorded in the session and, when
// asked, in an AuditRecord.
#include "engine_service/session.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "editor_link/live_apply.hpp"
#include "offline_drp/offline_drp.hpp"
#include "request_path.hpp"

#include <set>
#include <system_error>

namespace engine_service {

namespace {

constexpr const char* NO_OUTPUT_NAME = "Выберите имя нового исправленного DRP-файла.";
constexpr const char* EXISTING_TARGET =
    "Существующий файл нельзя перезаписать. Выберите новое имя DRP.";

// The output name resolved like the source, with ".drp" appended to any other suffix.
std::filesystem::path output_target(const core::Json& value) {
    if (!value.is_string() || core::py_strip(value.get_ref<const std::string&>()).empty()) {
        throw core::ValueError(NO_OUTPUT_NAME);
    }
    std::filesystem::path target = request_path(value, NO_OUTPUT_NAME);
    // A path that ends in a separator has no filename: "/tmp/out/" becomes "/tmp/out" here and
    // "/tmp/out.drp" below.
    if (!target.has_filename()) {
        target = target.parent_path();
    }
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || target == target.root_path()) {
        throw core::ValueError(NO_OUTPUT_NAME);
    }
    // The case of the suffix is ignored, so "cut.DRP" stays as it is, while "cut.txt" becomes
    // "cut.txt.drp".
    if (core::ascii_lower(core::path_suffix(target)) != ".drp") {
        target.replace_filename(name + ".drp");
    }
    return target;
}

// Equal paths match without touching the disk. Otherwise the file system is asked, which also
// finds one file reached by two names; an error, such as a missing file, counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) {
        return true;
    }
    std::error_code code;
    return std::filesystem::equivalent(a, b, code) && !code;
}

} // namespace

// Whatever throws before or during the write leaves `applied` and the decisions as they were, so
// the user can try again.
core::Json BackendSession::_apply(const core::Json& params) {
    _need_scan();
    std::set<std::string> accepted;
    for (const auto& [id, decision] : decisions.items()) {
        if (decision == "accepted") {
            accepted.insert(id);
        }
    }
    if (accepted.empty()) {
        throw core::ValueError("Сначала примите одно или несколько исправлений.");
    }
    decision_book::ReviewSession review(scan, proposals);
    for (const decision_book::Proposal& proposal : proposals) {
        // Each proposal gets an explicit yes or no; pending and rejected ones are both passed as
        // no.
        review.decide(proposal.title_id, accepted.contains(proposal.title_id));
    }
    core::Json edit = review.build_scan_for_apply();
    _progress("Сохраняю исходный проект и применяю выбранные правки…");

    core::Json result;
    // The mode of the built scan picks the route, not a request parameter.
    if (edit.is_object() && edit.contains("mode") && edit["mode"] == "file") {
        const auto given = params.find("output_path");
        // A missing output_path is passed on as null, which output_target refuses with its own
        // message.
        const std::filesystem::path target =
            output_target(given == params.end() ? core::Json(nullptr) : *given);
        const auto source_text = scan.find("source_drp");
        // The source is compared as well as tested for existence, so its path is refused even when
        // the file is no longer there.
        const bool is_source = source_text != scan.json().end() && source_text->is_string() &&
                               same_file(target, request_path(*source_text, EXISTING_TARGET));
        if (something_exists(target) || is_source) {
            throw core::ValueError(EXISTING_TARGET);
        }
        // `edit` is given away here and must not be read afterwards.
        result = offline_drp::apply_offline_drp(std::move(edit), target);
        result["output"] = target.string();
        result["corrected_drp"] = target.string();
    } else {
        if (!resolve) {
            throw core::ValueError("Соединение с Resolve потеряно. Обновите список титров.");
        }
        result = editor_link::apply_active(resolve, edit);
    }

    // Set as soon as the write has returned, so that a failure in the steps below cannot let
    // _need_scan admit a second apply. last_apply is where a following check finds the corrected
    // file.
    applied = true;
    last_apply = result;
    for (const std::string& id : accepted) {
        decisions[id] = "applied";
    }
    const auto edited = result.find("edited_titles");
    // The count reported by the write is preferred; without one, two accepted titles give "2".
    status = "Применено исправлений: " +
             (edited != result.end() ? core::py_str(*edited) : std::to_string(accepted.size())) +
             ". Исходный проект сохранён.";
    if (core::is_exactly_true(settings["save_audit"])) {
        core::Json changes = core::Json::array();
        // Walks the proposals rather than the sorted set of ids, so the record keeps their scan
        // order.
        for (const decision_book::Proposal& proposal : proposals) {
            if (accepted.contains(proposal.title_id)) {
                changes.push_back(proposal.to_json());
            }
        }
        core::Json record = core::Json::object();
        record["time"] = core::engine_time_text();
        record["result"] = result;
        record["changes"] = std::move(changes);
        try {
            // A fresh identifier in the name gives each apply its own record instead of replacing
            // an earlier one.
            _write_json_atomic(log_dir / ("changes_" + core::uuid4_hex() + ".json"), record);
        } catch (const core::OSError&) {
            // The corrected file exists; only its record is missing.
            status += " Журнал правок записать не удалось.";
        }
    }
    core::Json extras = core::Json::object();
    extras["apply_result"] = result;
    return extras;
}

} // namespace engine_service
