// The active-timeline scan: a fresh backup read for the active timeline's sequence
// member, the Fusion titles read live, and their merge, so that no Fusion text field is
// offered (and later written) twice.
//
// Sections: rows of the backup, the merge, scan_active.
#include "editor_link/live_scan.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "drp_edits/drp_edits.hpp"
#include "editor_link/sequence_catalog.hpp"
#include "records.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

namespace editor_link {

namespace {

using core::Json;

using detail::field;

// A value is present when its key exists and it is not null.
bool present(const Json& record, const char* key) {
    // Zero, false and the empty text count as present, so a stored track 0 is kept instead of
    // giving way to a fallback.
    return !field(record, key).is_null();
}

// An integer field (never a boolean or a fraction), or nothing.
std::optional<std::int64_t> integer_field(const Json& record, const char* key) {
    const Json& value = field(record, key);
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    // An unsigned value above the signed 64-bit maximum would come out negative from the cast, so
    // it counts as no value; smaller ones convert unchanged.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return value.get<std::int64_t>();
}

// An empty list passes. One row that is no object fails the whole list, and `what` puts the name
// of the refused argument into the message.
void require_objects(const Json& rows, const char* what) {
    if (!rows.is_array() ||
        !std::all_of(rows.begin(), rows.end(), [](const Json& row) { return row.is_object(); })) {
        throw core::TypeError(std::string(what) + " must be a list of objects");
    }
}

// A fusion path as a list of names: a text is split at "/".
std::optional<Json> path_list(const Json& value) {
    if (value.is_array()) {
        return value;
    }
    if (value.is_string()) {
        Json parts = Json::array();
        const std::string& text = value.get_ref<const std::string&>();
        std::size_t begin = 0;
        // The piece is stored before the end is tested, so the last name is kept: "a/b" gives
        // ["a", "b"], a text without a slash gives one name, and "a//b" keeps an empty name in the
        // middle.
        for (;;) {
            const std::size_t slash = text.find('/', begin);
            parts.push_back(text.substr(begin, slash - begin));
            if (slash == std::string::npos) {
                break;
            }
            begin = slash + 1;
        }
        return parts;
    }
    // A path that is neither a list nor a text has no list form; the merge then treats it as
    // matching no live row.
    return std::nullopt;
}

// A live row's path as a list: unset values are the empty list.
Json live_path(const Json& row) {
    const Json& value = field(row, "fusion_path");
    if (!core::py_truthy(value)) {
        return Json::array();
    }
    if (value.is_string()) {
        Json characters = Json::array();
        for (const char32_t character : core::to_u32(value.get_ref<const std::string&>())) {
            characters.push_back(core::to_utf8(std::u32string(1, character)));
        }
        return characters;
    }
    return value;
}

// A null or any other value that is no text is in no list, and an empty list holds nothing. With
// no chosen sequence member, every title therefore counts as lying outside the active timeline.
bool in_list(const std::vector<std::string>& names, const Json& value) {
    return value.is_string() && std::find(names.begin(), names.end(),
                                          value.get_ref<const std::string&>()) != names.end();
}

// Sort keys are the integers the rows carry; anything else sorts as 0.
std::int64_t sort_number(const Json& record, const char* key) {
    return integer_field(record, key).value_or(0);
}

} // namespace

// ---- rows of the backup

bool _from_drp(const Json& row) {
    if (!row.is_object()) {
        throw core::TypeError("row must be an object");
    }
    if (field(row, "source") == "drp") {
        return true;
    }
    // The prefix is the one _offline_row puts on its ids, so a row whose source is absent or
    // different is still sent through the archive.
    const Json& id = field(row, "id");
    return !id.is_null() && core::py_str(id).starts_with("legacy:");
}

Json _offline_row(const Json& title) {
    if (!title.is_object()) {
        throw core::TypeError("title must be an object");
    }
    // An empty or missing kind becomes "Text". The result also decides the default track type and
    // stands in for an empty clip name below.
    const Json kind = core::py_truthy(field(title, "kind")) ? field(title, "kind") : Json("Text");
    const std::int64_t start = integer_field(title, "start_frame_raw").value_or(0);
    const std::int64_t duration = integer_field(title, "duration_frames").value_or(0);
    std::int64_t end = start;
    // The builtin stores the wrapped sum even when it reports overflow, so the end is set back to
    // the start. Normally a start of 100 and a duration of 48 give the end 148.
    if (__builtin_add_overflow(start, duration, &end)) {
        end = start;
    }
    const Json& sequence_file = field(title, "sequence_file");
    const Json& id = field(title, "id");

    Json row = Json::object();
    // The member name is part of the id because two members may hold titles with the same id. The
    // apply does not take this text apart; it looks titles up by sequence_file and legacy_id,
    // which are stored separately below.
    row["id"] =
        "legacy:" + (sequence_file.is_null() ? std::string() : core::py_str(sequence_file)) + ":" +
        core::py_str(id);
    row["kind"] = kind;
    row["source"] = "drp";
    if (present(title, "video_track")) {
        row["track"] = field(title, "video_track");
    } else if (present(title, "track")) {
        row["track"] = field(title, "track");
    } else {
        row["track"] = 0;
    }
    if (present(title, "track_type")) {
        row["track_type"] = field(title, "track_type");
    } else {
        row["track_type"] = kind == "Subtitle" ? "subtitle" : "video";
    }
    row["start"] = start;
    row["end"] = end;
    row["clip_name"] =
        core::py_truthy(field(title, "clip_name")) ? field(title, "clip_name") : kind;
    row["sequence_file"] = sequence_file;
    row["legacy_id"] = id;
    // A title without a container stands as its own container, so the subtitle coverage in
    // scan_active still counts it once.
    row["container_id"] = present(title, "container_id") ? field(title, "container_id") : id;
    row["fusion_node"] = present(title, "fusion_node") ? field(title, "fusion_node") : Json("");
    row["fusion_path"] =
        present(title, "fusion_path") ? field(title, "fusion_path") : Json::array();
    row["comp_index"] = field(title, "comp_index");
    row["original_text"] = field(title, "original_text");
    // The replacement starts equal to the original, which marks the row as unchanged until a
    // correction is put in.
    row["new_text"] = field(title, "original_text");
    row["supported"] = true;
    return row;
}

// ---- the merge

MergedSources _merge_text_sources(const Json& offline, const Json& live) {
    require_objects(offline, "offline");
    require_objects(live, "live");
    // Accepted DRP rows; a row withdrawn later leaves an empty place.
    std::vector<std::optional<Json>> accepted;
    // Three records are kept in step by live row id: `suppressed` holds live rows hidden behind a
    // DRP row, `matched_offline` gives the index of that DRP row in `accepted`, and `ambiguous`
    // holds live rows that more than one DRP row claimed.
    std::set<std::string> suppressed;
    std::unordered_map<std::string, std::size_t> matched_offline;
    std::set<std::string> ambiguous;
    MergedSources out;

    for (const Json& item : offline) {
        const Json& kind = field(item, "kind");
        // Kinds other than the two Fusion ones have no counterpart to look for, so they are taken
        // over without matching.
        if (kind != "Text+" && kind != "Text3D") {
            accepted.emplace_back(item);
            continue;
        }
        // Matching has two stages. Candidates share kind, track, start and end; `exact` then keeps
        // those that also agree on the tool. The difference matters below, because a candidate
        // without an exact match still keeps the DRP row from being offered.
        std::vector<const Json*> candidates;
        for (const Json& row : live) {
            if (field(row, "kind") == kind &&
                core::py_equal(field(row, "track"), field(item, "track")) &&
                core::py_equal(field(row, "start"), field(item, "start")) &&
                core::py_equal(field(row, "end"), field(item, "end"))) {
                candidates.push_back(&row);
            }
        }
        std::vector<const Json*> exact;
        const Json& node = field(item, "fusion_node");
        // Without a node name `exact` stays empty, so such a DRP row can never replace a live one,
        // however well its frames fit.
        if (core::py_truthy(node)) {
            for (const Json* row : candidates) {
                if (core::py_equal(field(*row, "fusion_node"), node)) {
                    exact.push_back(row);
                }
            }
        }
        const Json& comp_index = field(item, "comp_index");
        // Composition index and path narrow the choice only when the DRP row carries them. Index 0
        // is a real index, hence the test for null and not for truth.
        if (!comp_index.is_null()) {
            std::erase_if(exact, [&](const Json* row) {
                return !core::py_equal(field(*row, "comp_index"), comp_index);
            });
        }
        const Json& path = field(item, "fusion_path");
        if (core::py_truthy(path)) {
            const std::optional<Json> wanted = path_list(path);
            std::erase_if(exact, [&](const Json* row) {
                return !wanted || !core::py_equal(live_path(*row), *wanted);
            });
        }
        // A DRP row takes the place of a live row only when a single tool fits and both hold the
        // same text; otherwise the archive and the live project could disagree about what is being
        // replaced.
        if (exact.size() == 1 &&
            field(*exact.front(), "original_text") == field(item, "original_text")) {
            const std::string key = core::py_str(field(*exact.front(), "id"));
            // A third or later claim on the same live row ends here: the DRP row is dropped and
            // the live row stays on offer.
            if (ambiguous.contains(key)) {
                continue;
            }
            // A second claim cancels the first. If rows A and B both match live row L, A is
            // accepted and L suppressed; B then empties A's place, lifts the suppression and marks
            // L ambiguous, so L alone is offered. The place is emptied and not erased, since
            // erasing would shift the indexes held in `matched_offline`.
            if (const auto claimed = matched_offline.find(key); claimed != matched_offline.end()) {
                accepted[claimed->second].reset();
                matched_offline.erase(claimed);
                suppressed.erase(key);
                ambiguous.insert(key);
                continue;
            }
            accepted.emplace_back(item);
            suppressed.insert(key);
            matched_offline.emplace(key, accepted.size() - 1);
        } else if (!candidates.empty()) {
            // The DRP row is left out here and its live candidates stay. With exactly one matching
            // tool the failed test above can only mean differing texts, which is worth a warning;
            // with none or several the row goes silently.
            if (exact.size() == 1) {
                const Json& clip = field(item, "clip_name");
                out.warnings.push_back("Текст Fusion в DRP и API различается: " +
                                       (clip.is_null() ? std::string() : core::py_str(clip)));
            }
        } else {
            // No live row has this kind, track and frames, so the archive is the only source of
            // the text and the row is kept.
            accepted.emplace_back(item);
        }
    }
    for (std::optional<Json>& row : accepted) {
        if (row) {
            out.entries.push_back(std::move(*row));
        }
    }
    // Live rows follow the DRP rows, minus those a DRP row stands for. The order is provisional,
    // as scan_active sorts the result.
    for (const Json& row : live) {
        if (!suppressed.contains(core::py_str(field(row, "id")))) {
            out.entries.push_back(row);
        }
    }
    return out;
}

// ---- scan_active

Json scan_active(const Handle& resolve, const std::filesystem::path& backups_dir) {
    const ActiveContext context = active_context(resolve);
    const std::string name = object_name(context.project);
    const Json identity = timeline_identity(context.timeline);
    FusionScan fusion = scan_fusion(context.timeline);
    const std::filesystem::path source =
        export_backup(context.project_manager, context.project, backups_dir);

    std::string drp_warning;
    Json parsed;
    std::vector<std::string> selected;
    try {
        parsed = drp_edits::inspect_drp(source);
        selected = _pick_seq_files(source, identity["uuid"].get<std::string>(),
                                   identity["name"].get<std::string>());
    } catch (const std::exception& failure) {
        // Only value and input/output failures are turned into a warning inside the scan; every
        // other kind leaves the function as it was raised.
        if (dynamic_cast<const core::ValueError*>(&failure) == nullptr &&
            dynamic_cast<const core::OSError*>(&failure) == nullptr) {
            throw;
        }
        // Both results are reset together, even when the archive was read and only the choice of a
        // member failed. Titles without a matching selection would otherwise be reported as a
        // failed match on top of the read failure.
        parsed = Json::object();
        for (const char* key : {"titles", "unsupported", "read_errors", "sequence_files"}) {
            parsed[key] = Json::array();
        }
        selected.clear();
        drp_warning = std::string("Не удалось разобрать экспортированный DRP: ") + failure.what() +
                      ". Статические тексты, доступные через Fusion API, остаются доступны.";
    }
    // Gives a reference into `parsed`, or to one shared empty list when the key is missing or
    // holds no list, so the loops below need no checks. `parsed` must stay unchanged while such
    // references are in use.
    const auto list_of = [&](const char* key) -> const Json& {
        static const Json empty = Json::array();
        const Json& value = field(parsed, key);
        return value.is_array() ? value : empty;
    };

    Json offline = Json::array();
    Json warnings = Json::array();
    Json unsupported = fusion.unsupported;
    if (!drp_warning.empty()) {
        warnings.push_back(drp_warning);
        unsupported.push_back({{"kind", "DRP"}, {"reason", drp_warning}});
    }
    for (const Json& error : list_of("read_errors")) {
        const Json& file = field(error, "sequence_file");
        // With a chosen member, damage elsewhere in the project does not concern this timeline.
        // Without one, the damaged member might be the one sought, so every read error is
        // reported.
        if (!selected.empty() && !in_list(selected, file)) {
            continue;
        }
        const std::string reason = "XML таймлайна " +
                                   (error.contains("sequence_file") ? core::py_str(file) : "?") +
                                   ": " + core::py_str(field(error, "reason"));
        unsupported.push_back({{"kind", "DRP"},
                               {"reason", reason},
                               {"sequence_file", error.contains("sequence_file") ? file : ""}});
        warnings.push_back(reason);
    }
    for (const Json& row : list_of("unsupported")) {
        // Unlike the read errors, these rows are reported only for a chosen member; with no
        // selection none of them passes.
        if (in_list(selected, field(row, "sequence_file"))) {
            unsupported.push_back(row);
        }
    }
    const Json& titles = list_of("titles");
    // The archive holds something, yet no member could be tied to the timeline. After a failed
    // read all three lists are empty, so this reason is not added to the read warning.
    if (selected.empty() && (!titles.empty() || !list_of("unsupported").empty() ||
                             !list_of("sequence_files").empty())) {
        const std::string reason =
            "Нельзя однозначно сопоставить экспортированную XML-последовательность с активным "
            "таймлайном. Доступны только тексты через Fusion API; для всех последовательностей "
            "откройте DRP-файл.";
        unsupported.push_back({{"kind", "DRP"}, {"reason", reason}});
        warnings.push_back(reason);
    } else {
        for (const Json& title : titles) {
            if (in_list(selected, field(title, "sequence_file"))) {
                offline.push_back(_offline_row(title));
            }
        }
    }
    MergedSources merged = _merge_text_sources(offline, fusion.entries);
    for (Json& warning : merged.warnings) {
        warnings.push_back(std::move(warning));
    }
    // Counts titles in members that were not chosen. With an empty selection that is every title
    // of the archive.
    std::size_t outside = 0;
    for (const Json& title : titles) {
        if (!in_list(selected, field(title, "sequence_file"))) {
            ++outside;
        }
    }
    std::string notice = "Прочитан только активный таймлайн.";
    if (outside != 0) {
        notice += " В других частях проекта найдено текстовых полей: " + std::to_string(outside) +
                  ". Чтобы проверить весь проект, откройте его DRP-файл.";
    }
    std::vector<std::string> nested;
    if (!selected.empty()) {
        nested = _nested_sequence_files(source, selected);
    }
    if (!nested.empty()) {
        warnings.push_back("В активном таймлайне найдены вложенные последовательности. Их "
                           "исходные титры проверяются в режиме открытия всего DRP-проекта.");
    }

    // Subtitle notes that the archive covers with enough distinct containers are dropped.
    std::unordered_map<std::string, std::set<std::string>> coverage;
    for (const Json& row : offline) {
        if (field(row, "kind") == "Subtitle" || field(row, "track_type") == "subtitle") {
            // A set of containers per track counts a container once, even when several text fields
            // come from it.
            coverage[core::py_str(field(row, "track"))].insert(
                core::py_str(field(row, "container_id")));
        }
    }
    Json kept = Json::array();
    for (Json& row : unsupported) {
        if (core::py_truthy(field(row, "api_only")) && field(row, "kind") == "Subtitle") {
            const auto covered = coverage.find(core::py_str(field(row, "track")));
            const std::size_t containers = covered == coverage.end() ? 0 : covered->second.size();
            const Json& count = field(row, "count");
            const std::int64_t wanted = count.is_number_integer() ? count.get<std::int64_t>() : 1;
            // A note with count 12 is dropped when its track has 12 or more distinct containers
            // and kept at 11. A count that is missing or no integer stands for 1.
            if (static_cast<std::int64_t>(containers) >= wanted) {
                continue;
            }
        }
        kept.push_back(std::move(row));
    }

    Json entries = std::move(merged.entries);
    // Orders by start, then track, then id as text: start 50 on track 3 comes before start 100 on
    // track 1. Rows equal in all three keep the merge's order.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        const std::int64_t a_start = sort_number(a, "start");
        const std::int64_t b_start = sort_number(b, "start");
        if (a_start != b_start) {
            return a_start < b_start;
        }
        const std::int64_t a_track = sort_number(a, "track");
        const std::int64_t b_track = sort_number(b, "track");
        if (a_track != b_track) {
            return a_track < b_track;
        }
        return core::py_str(field(a, "id")) < core::py_str(field(b, "id"));
    });

    Json scan = Json::object();
    scan["format"] = ACTIVE_SCAN_FORMAT;
    scan["project_name"] = name;
    scan["timeline"] = identity;
    scan["backup_path"] = source.string();
    // The apply computes this digest again from the same path and refuses to go on when the backup
    // has changed in between.
    scan["backup_sha256"] = drp_edits::sha256(source);
    scan["entries"] = std::move(entries);
    scan["unsupported"] = std::move(kept);
    scan["warnings"] = std::move(warnings);
    // Empty when the archive was read; otherwise the same sentence that stands in the warnings.
    scan["drp_read_error"] = drp_warning;
    scan["sequence_files"] = selected;
    scan["scope"] = "active_timeline";
    scan["scope_notice"] = notice;
    scan["out_of_scope_titles"] = outside;
    scan["nested_sequence_files"] = nested;
    return scan;
}

} // namespace editor_link
