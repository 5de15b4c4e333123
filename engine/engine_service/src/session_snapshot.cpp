// The Snapshot document: ProjectInfo, TitleRows, ModelRows and DeviceInfo, built afresh
// from the session state on every call.
#include "engine_service/session.hpp"

#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"

#include <set>
#include <system_error>
#include <unordered_map>

namespace engine_service {

namespace {

const core::Json& value_or(const core::Json& record, const char* key, const core::Json& fallback) {
    if (!record.is_object()) {
        return fallback;
    }
    const auto found = record.find(key);
    return found == record.end() ? fallback : *found;
}

// Fallbacks that outlive every reference handed out by value_or.
const core::Json EMPTY_TEXT = "";
const core::Json ZERO = 0;
const core::Json NONE = nullptr;
const core::Json EMPTY_LIST = core::Json::array();
const core::Json TEXT_KIND = "Text";

// The `name` of the scan's timeline object; nothing when either is absent.
const core::Json* timeline_name(const core::Json& scan) {
    const core::Json& timeline = value_or(scan, "timeline", NONE);
    if (!timeline.is_object()) {
        return nullptr;
    }
    const auto name = timeline.find("name");
    return name == timeline.end() ? nullptr : &*name;
}

core::Json device_info(const core::Json& gpu, const core::Json& mode) {
    const core::Json no_record = core::Json::object();
    const core::Json& record = gpu.is_object() ? gpu : no_record;
    core::Json device = core::Json::object();
    const auto name = record.find("name");
    // A record without a usable name reads as one that was never made.
    device["name"] = name != record.end() && core::py_truthy(*name)
                         ? core::Json(core::py_str(*name))
                         : core::Json("Устройство ещё не проверено");
    device["memory_text"] = value_or(record, "memory_text", EMPTY_TEXT);
    const auto available = record.find("available");
    device["message"] = available != record.end() && core::py_truthy(*available)
                            ? "Доступность ускорения подтверждается при запуске модели."
                            : "В режиме «Авто» движок выбирает доступное устройство.";
    device["mode"] = mode;
    return device;
}

} // namespace

core::Json BackendSession::snapshot() const noexcept {
    try {
        return build_snapshot();
    } catch (const std::exception&) {
        // A state that cannot be shown must not end the engine: fall back to the
        // fixed frame, which holds every key.
    }
    core::Json fallback = core::Json::object();
    try {
        fallback["project"] = core::Json::object();
        fallback["titles"] = core::Json::array();
        fallback["models"] = core::Json::array();
        fallback["selected_model"] = DEFAULT_SETTINGS()["selected_model"];
        fallback["settings"] = DEFAULT_SETTINGS();
        fallback["device"] = device_info(core::Json(), "auto");
        fallback["can_apply"] = false;
        fallback["status_message"] = status;
        fallback["warnings"] = core::Json::array();
        fallback["checked_mode"] = "";
        fallback["checked_model"] = "";
    } catch (...) {
        // Nothing more can be shown.
    }
    return fallback;
}

core::Json BackendSession::_models() const {
    core::Json rows = core::Json::array();
    for (const std::string_view key : MODEL_KEYS) {
        const model_host::ModelCatalogEntry* entry = model_host::model_info(key);
        if (entry == nullptr) {
            continue;
        }
        const std::filesystem::path file = model_host::MODELS_DIR() / entry->filename;
        std::error_code code;
        bool installed = std::filesystem::is_regular_file(file, code) && !code;
        std::int64_t size_bytes = entry->bytes;
        if (installed) {
            const std::uintmax_t size = std::filesystem::file_size(file, code);
            // A file that vanished between the two questions counts as not installed.
            if (code) {
                installed = false;
            } else {
                size_bytes = static_cast<std::int64_t>(size);
            }
        }
        core::Json row = core::Json::object();
        row["key"] = key;
        row["name"] = "Qwen3.5 — " + std::to_string(entry->parameters_b) + "B";
        row["description"] =
            key == "27b" ? "Приоритет качества исправлений" : "Более быстрый вариант проверки";
        row["quant"] = entry->quant;
        row["installed"] = installed;
        row["active"] = settings["selected_model"] == key;
        row["size_bytes"] = size_bytes;
        row["size_text"] = entry->approx;
        row["running_backend"] = model_host::running_backend(key).value_or("");
        rows.push_back(std::move(row));
    }
    return rows;
}

core::Json BackendSession::build_snapshot() const {
    const core::Json no_scan = core::Json::object();
    const core::Json& current = scan.is_object() ? scan : no_scan;
    const bool has_scan = core::py_truthy(current);
    const core::Json& entries = value_or(current, "entries", EMPTY_LIST);
    const core::Json* scan_timeline = timeline_name(current);

    std::unordered_map<std::string, const decision_book::Proposal*> by_title;
    for (const auto& proposal : proposals) {
        by_title.emplace(proposal.title_id, &proposal);
    }

    core::Json titles = core::Json::array();
    std::set<std::string> tracks;
    if (entries.is_array()) {
        for (const core::Json& entry : entries) {
            // An entry without an id cannot be addressed by any action: leave it out.
            if (!entry.is_object() || !entry.contains("id")) {
                continue;
            }
            const std::string id = core::py_str(entry["id"]);
            const auto found = by_title.find(id);
            const decision_book::Proposal* proposal =
                found == by_title.end() ? nullptr : found->second;
            const auto state = states.find(id);
            const core::Json status_value =
                state != states.end() ? *state : core::Json("unchecked");
            // An entry without its text is shown empty and cannot be edited.
            const auto original = entry.find("original_text");
            const core::Json original_text = original != entry.end() ? *original : EMPTY_TEXT;

            core::Json row = core::Json::object();
            row["id"] = id;
            row["original_text"] = original_text;
            if (proposal != nullptr) {
                row["proposed_text"] = proposal->proposed;
            } else if (status_value == "ok") {
                row["proposed_text"] = original_text;
            } else {
                row["proposed_text"] = "";
            }
            row["status"] = status_value;
            row["checked"] = status_value == "ok";
            const auto explanation = explanations.find(id);
            const auto reason = entry.find("reason");
            if (explanation != explanations.end()) {
                row["explanation"] = *explanation;
            } else if (reason != entry.end() && core::py_truthy(*reason)) {
                row["explanation"] = core::py_str(*reason);
            } else {
                row["explanation"] = "";
            }
            row["editable"] = _editable(entry) && original != entry.end() && !applied;
            const bool subtitle = value_or(entry, "track_type", NONE) == "subtitle";
            const std::string track =
                (subtitle ? "S" : "V") + core::py_str(value_or(entry, "track", ZERO));
            tracks.insert(track);
            row["track"] = track;
            row["start_frame"] = value_or(entry, "start", ZERO);
            row["end_frame"] = value_or(entry, "end", ZERO);
            row["kind"] = value_or(entry, "kind", TEXT_KIND);
            row["clip_name"] = value_or(entry, "clip_name", EMPTY_TEXT);
            const core::Json& own_timeline = value_or(entry, "timeline_name", NONE);
            if (core::py_truthy(own_timeline)) {
                row["timeline"] = own_timeline;
            } else {
                row["timeline"] = scan_timeline != nullptr ? *scan_timeline : EMPTY_TEXT;
            }
            if (proposal != nullptr) {
                const auto decision = decisions.find(id);
                row["review"] = decision != decisions.end() ? *decision : core::Json("pending");
            } else {
                row["review"] = "";
            }
            row["has_proposal"] = proposal != nullptr;
            titles.push_back(std::move(row));
        }
    }

    core::Json project =
        disconnected_project.is_object() ? disconnected_project : core::Json::object();
    if (has_scan) {
        project = core::Json::object();
        project["name"] = value_or(current, "project_name", EMPTY_TEXT);
        project["timeline"] = scan_timeline != nullptr ? *scan_timeline : EMPTY_TEXT;
        project["source"] = value_or(current, "mode", NONE) == "file" ? "drp" : "live";
        project["source_path"] = value_or(current, "source_drp", EMPTY_TEXT);
        project["connected"] = static_cast<bool>(resolve);
        project["tracks"] = tracks.size();
    }
    if (applied && last_apply.is_object() && !last_apply.empty()) {
        const auto corrected = last_apply.find("corrected_project");
        if (corrected != last_apply.end() && core::py_truthy(*corrected)) {
            project["name"] = *corrected;
        }
    }

    bool any_accepted = false;
    for (const auto& decision : decisions) {
        any_accepted = any_accepted || decision == "accepted";
    }
    const core::Json& scan_warnings = value_or(current, "warnings", EMPTY_LIST);

    core::Json snapshot = core::Json::object();
    snapshot["project"] = std::move(project);
    snapshot["titles"] = std::move(titles);
    snapshot["models"] = _models();
    snapshot["selected_model"] = settings["selected_model"];
    snapshot["settings"] = settings;
    snapshot["device"] = device_info(gpu, settings["device"]);
    snapshot["can_apply"] = !applied && any_accepted;
    snapshot["status_message"] = status;
    snapshot["warnings"] = scan_warnings.is_array() ? scan_warnings : core::Json::array();
    snapshot["checked_mode"] = checked_mode.value_or("");
    snapshot["checked_model"] = checked_model.value_or("");
    return snapshot;
}

} // namespace engine_service
