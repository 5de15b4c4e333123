// The Snapshot document: ProjectInfo, TitleRows, ModelRows and DeviceInfo, built afresh
// from the session state on every call.
#include "engine_service/session.hpp"

#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"
#include "model_host/store.hpp"

#include <set>
#include <string_view>
#include <system_error>
#include <vector>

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
const core::Json UNCHECKED = "unchecked";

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
                            : "В режиме «Авто» программа выбирает доступное устройство.";
    device["mode"] = mode;
    return device;
}

// What the review holds for one title.
struct ReviewSlots {
    const decision_book::Proposal* proposal = nullptr;
    const core::Json* state = nullptr;
    const core::Json* explanation = nullptr;
    const core::Json* decision = nullptr;
};

// The review state by title id: one flat table with open addressing, made for one Snapshot.
// The maps are ordered JSON objects whose own search is linear, and a node per key would
// cost more than the lookups on a large project.
class ReviewIndex {
public:
    explicit ReviewIndex(std::size_t most) {
        std::size_t size = 16;
        while (size < 2 * most) {
            size *= 2;
        }
        m_table.resize(size);
    }

    // The slots of `key`, made empty when new; `key` must outlive the index.
    ReviewSlots& slots(std::string_view key) {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t at = hash & (m_table.size() - 1);; at = (at + 1) & (m_table.size() - 1)) {
            Entry& entry = m_table[at];
            if (!entry.used) {
                entry = Entry{key, hash, true, {}};
                return entry.slots;
            }
            if (entry.hash == hash && entry.key == key) {
                return entry.slots;
            }
        }
    }

    const ReviewSlots* find(std::string_view key) const {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t at = hash & (m_table.size() - 1);; at = (at + 1) & (m_table.size() - 1)) {
            const Entry& entry = m_table[at];
            if (!entry.used) {
                return nullptr;
            }
            if (entry.hash == hash && entry.key == key) {
                return &entry.slots;
            }
        }
    }

private:
    struct Entry {
        std::string_view key;
        std::size_t hash = 0;
        bool used = false;
        ReviewSlots slots;
    };
    std::vector<Entry> m_table;
};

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

namespace {

// "hub" for a file verified against the hub's digest, "import" for the user's own file,
// "" when nothing is recorded (or the record cannot be read).
std::string model_origin(std::string_view key) {
    try {
        const std::optional<model_host::DigestRecord> record = model_host::model_digest_record(key);
        if (!record) {
            return {};
        }
        return record->source == model_host::DigestSource::import ? "import" : "hub";
    } catch (const core::Error&) {
        return {};
    }
}

} // namespace

core::Json BackendSession::_models() const {
    core::Json rows = core::Json::array();
    const std::optional<std::uint64_t> free_bytes = model_host::models_free_bytes();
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
        row["origin"] = installed ? model_origin(key) : std::string();
        row["free_bytes"] = free_bytes ? core::Json(*free_bytes) : core::Json(nullptr);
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

    // The review state of every title, found with one lookup per entry.
    ReviewIndex review(proposals.size() + states.size() + explanations.size() + decisions.size());
    for (const auto& proposal : proposals) {
        const decision_book::Proposal*& slot = review.slots(proposal.title_id).proposal;
        if (slot == nullptr) {
            slot = &proposal;
        }
    }
    const auto index_map = [&](const core::Json& map, const core::Json* ReviewSlots::*field) {
        if (map.is_object()) {
            for (const auto& [key, value] : map.get_ref<const core::Json::object_t&>()) {
                review.slots(key).*field = &value;
            }
        }
    };
    index_map(states, &ReviewSlots::state);
    index_map(explanations, &ReviewSlots::explanation);
    index_map(decisions, &ReviewSlots::decision);

    core::Json titles = core::Json::array();
    std::set<std::string> tracks;
    if (entries.is_array()) {
        titles.get_ref<core::Json::array_t&>().reserve(entries.size());
        for (const core::Json& entry : entries) {
            if (!entry.is_object()) {
                continue;
            }
            // The entry's keys in one pass (the first of a name counts, as a search finds).
            const core::Json* id_value = nullptr;
            const core::Json* original = nullptr;
            const core::Json* reason = nullptr;
            const core::Json* editable_flag = nullptr;
            const core::Json* read_only = nullptr;
            const core::Json* supported = nullptr;
            const core::Json* track_type = nullptr;
            const core::Json* track_number = nullptr;
            const core::Json* start = nullptr;
            const core::Json* end = nullptr;
            const core::Json* kind = nullptr;
            const core::Json* clip_name = nullptr;
            const core::Json* own_timeline = nullptr;
            for (const auto& [key, value] : entry.get_ref<const core::Json::object_t&>()) {
                const std::string_view name = key;
                const core::Json** slot = nullptr;
                // Told apart by length first: an entry holds some thirty keys.
                switch (name.size()) {
                case 2:
                    slot = name == "id" ? &id_value : nullptr;
                    break;
                case 3:
                    slot = name == "end" ? &end : nullptr;
                    break;
                case 4:
                    slot = name == "kind" ? &kind : nullptr;
                    break;
                case 5:
                    slot = name == "track" ? &track_number : name == "start" ? &start : nullptr;
                    break;
                case 6:
                    slot = name == "reason" ? &reason : nullptr;
                    break;
                case 8:
                    slot = name == "editable" ? &editable_flag : nullptr;
                    break;
                case 9:
                    slot = name == "read_only"   ? &read_only
                           : name == "supported" ? &supported
                           : name == "clip_name" ? &clip_name
                                                 : nullptr;
                    break;
                case 10:
                    slot = name == "track_type" ? &track_type : nullptr;
                    break;
                case 13:
                    slot = name == "original_text"   ? &original
                           : name == "timeline_name" ? &own_timeline
                                                     : nullptr;
                    break;
                default:
                    break;
                }
                if (slot != nullptr && *slot == nullptr) {
                    *slot = &value;
                }
            }
            // An entry without an id cannot be addressed by any action: leave it out.
            if (id_value == nullptr) {
                continue;
            }
            std::string id = core::py_str(*id_value);
            static const ReviewSlots NO_REVIEW;
            const ReviewSlots* known = review.find(id);
            const ReviewSlots& slots = known != nullptr ? *known : NO_REVIEW;
            const decision_book::Proposal* proposal = slots.proposal;
            const core::Json* state = slots.state;
            const core::Json& status_value = state != nullptr ? *state : UNCHECKED;
            const core::Json* explanation = slots.explanation;
            // Without a proposal only a title the check could not settle holds a decision:
            // the user skipped it.
            const bool failed = state != nullptr && (*state == "warning" || *state == "error");
            const core::Json* decision = proposal != nullptr || failed ? slots.decision : nullptr;
            // An entry without its text is shown empty and cannot be edited.
            const core::Json& original_text = original != nullptr ? *original : EMPTY_TEXT;
            // As _editable reads the flags.
            const bool editable =
                !(editable_flag != nullptr && core::is_exactly_false(*editable_flag)) &&
                !(read_only != nullptr && core::py_truthy(*read_only)) &&
                !(supported != nullptr && core::is_exactly_false(*supported));
            const bool subtitle = track_type != nullptr && *track_type == "subtitle";
            std::string track = (subtitle ? "S" : "V") +
                                core::py_str(track_number != nullptr ? *track_number : ZERO);
            tracks.insert(track);

            // The row's keys are distinct and in their fixed order: placed directly.
            core::Json row = core::Json::object();
            auto& items = row.get_ref<core::Json::object_t&>();
            items.reserve(15);
            const auto put = [&](const char* key, core::Json value) {
                items.emplace_back(key, std::move(value));
            };
            put("id", std::move(id));
            put("original_text", original_text);
            if (proposal != nullptr) {
                put("proposed_text", proposal->proposed);
            } else if (status_value == "ok") {
                put("proposed_text", original_text);
            } else {
                put("proposed_text", "");
            }
            const bool checked = status_value == "ok";
            put("status", status_value);
            put("checked", checked);
            if (explanation != nullptr) {
                put("explanation", *explanation);
            } else if (reason != nullptr && core::py_truthy(*reason)) {
                put("explanation", core::py_str(*reason));
            } else {
                put("explanation", "");
            }
            put("editable", editable && original != nullptr && !applied);
            put("track", std::move(track));
            put("start_frame", start != nullptr ? *start : ZERO);
            put("end_frame", end != nullptr ? *end : ZERO);
            put("kind", kind != nullptr ? *kind : TEXT_KIND);
            put("clip_name", clip_name != nullptr ? *clip_name : EMPTY_TEXT);
            if (own_timeline != nullptr && core::py_truthy(*own_timeline)) {
                put("timeline", *own_timeline);
            } else {
                put("timeline", scan_timeline != nullptr ? *scan_timeline : EMPTY_TEXT);
            }
            if (proposal != nullptr) {
                put("review", decision != nullptr ? *decision : core::Json("pending"));
            } else {
                put("review", decision != nullptr ? *decision : EMPTY_TEXT);
            }
            put("has_proposal", proposal != nullptr);
            titles.push_back(std::move(row));
        }
    }

    core::Json project =
        disconnected_project.is_object() ? disconnected_project : core::Json::object();
    if (has_scan) {
        project = core::object_with_room(6);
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

    core::Json snapshot = core::object_with_room(11);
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
