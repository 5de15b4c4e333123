// The Snapshot document: ProjectInfo, TitleRows, ModelRows and DeviceInfo, taken from the
// session state on every call, in two forms with one set of rules: the tree (snapshot(),
// for events, the report and callers that read it) and its protocol text written straight
// from the records (append_snapshot() and append_answer(), for every answer line).
//
// The text keeps each title's written row between calls, with the values it was written
// from. A stored scan cannot change (ScanDocument: read only, replaced whole under a new
// version), so while the scan is the one the rows were taken from its entries are not read
// again. The review (the proposals and the maps of states, explanations and decisions,
// which the check and the review actions write) is read on every call and each title's
// values compared with the ones its row was written from; a row whose values differ is
// written again. No code that changes a title has to say so.
#include "engine_service/session.hpp"

#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"
#include "model_host/prepare.hpp"
#include "model_host/store.hpp"
#include "part_pool.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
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
const core::Json PENDING = "pending";

// A text value equal to `text` (as the JSON comparison with a text literal, without
// making a value for the literal).
bool is_text(const core::Json& value, std::string_view text) noexcept {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The `name` of the scan's timeline object; nothing when either is absent.
const core::Json* timeline_name(const core::Json& scan) {
    const core::Json& timeline = value_or(scan, "timeline", NONE);
    if (!timeline.is_object()) {
        return nullptr;
    }
    const auto name = timeline.find("name");
    return name == timeline.end() ? nullptr : &*name;
}

// DeviceInfo from the detected GPU record, or from the last server start when that came
// later (`start`): after a start the page names the device the model really runs on.
core::Json device_info(const core::Json& gpu, const core::Json& mode,
                       const model_host::ServerStartRecord* start = nullptr) {
    core::Json device = core::Json::object();
    if (start != nullptr) {
        const std::string key = core::ascii_upper(start->model_key);
        const std::string backend = core::ascii_upper(start->backend);
        const bool cpu = start->backend == "cpu";
        device["name"] = cpu                     ? "Процессор (CPU)"
                         : start->device.empty() ? "Видеокарта (" + backend + ")"
                                                 : start->device;
        device["memory_text"] = "";
        device["message"] =
            cpu ? "Модель " + key + " в последний раз запускалась на процессоре (CPU)."
                : "Модель " + key + " в последний раз запускалась на видеокарте (" + backend +
                      "); ускорение подтверждено журналом сервера модели.";
        device["mode"] = mode;
        return device;
    }
    const core::Json no_record = core::Json::object();
    const core::Json& record = gpu.is_object() ? gpu : no_record;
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
    explicit ReviewIndex(const BackendSession& session) {
        std::size_t size = 16;
        const std::size_t most = session.proposals.size() + session.states.size() +
                                 session.explanations.size() + session.decisions.size();
        while (size < 2 * most) {
            size *= 2;
        }
        m_table.resize(size);
        for (const auto& proposal : session.proposals) {
            const decision_book::Proposal*& slot = slots(proposal.title_id).proposal;
            if (slot == nullptr) {
                slot = &proposal;
            }
        }
        index_map(session.states, &ReviewSlots::state);
        index_map(session.explanations, &ReviewSlots::explanation);
        index_map(session.decisions, &ReviewSlots::decision);
    }

    // The slots of `key`; empty ones when the review holds nothing for it.
    const ReviewSlots& find(std::string_view key) const {
        static const ReviewSlots NO_REVIEW;
        const std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t at = hash & (m_table.size() - 1);; at = (at + 1) & (m_table.size() - 1)) {
            const Entry& entry = m_table[at];
            if (!entry.used) {
                return NO_REVIEW;
            }
            if (entry.hash == hash && entry.key == key) {
                return entry.slots;
            }
        }
    }

private:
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

    void index_map(const core::Json& map, const core::Json* ReviewSlots::*field) {
        if (map.is_object()) {
            for (const auto& [key, value] : map.get_ref<const core::Json::object_t&>()) {
                slots(key).*field = &value;
            }
        }
    }

    struct Entry {
        std::string_view key;
        std::size_t hash = 0;
        bool used = false;
        ReviewSlots slots;
    };
    std::vector<Entry> m_table;
};

// The keys of a ScanEntry that its TitleRow reads; nullptr where absent.
struct EntryFields {
    const core::Json* id = nullptr;
    const core::Json* original = nullptr;
    const core::Json* reason = nullptr;
    const core::Json* editable = nullptr;
    const core::Json* read_only = nullptr;
    const core::Json* supported = nullptr;
    const core::Json* track_type = nullptr;
    const core::Json* track = nullptr;
    const core::Json* start = nullptr;
    const core::Json* end = nullptr;
    const core::Json* kind = nullptr;
    const core::Json* clip_name = nullptr;
    const core::Json* timeline = nullptr;
};

// The entry's keys in one pass (the first of a name counts, as a search finds). False for
// an entry without an id, which no action can address and which has no row.
bool read_entry(const core::Json& entry, EntryFields& fields) {
    if (!entry.is_object()) {
        return false;
    }
    for (const auto& [key, value] : entry.get_ref<const core::Json::object_t&>()) {
        const std::string_view name = key;
        const core::Json** slot = nullptr;
        // Told apart by length first: an entry holds some thirty keys.
        switch (name.size()) {
        case 2:
            slot = name == "id" ? &fields.id : nullptr;
            break;
        case 3:
            slot = name == "end" ? &fields.end : nullptr;
            break;
        case 4:
            slot = name == "kind" ? &fields.kind : nullptr;
            break;
        case 5:
            slot = name == "track" ? &fields.track : name == "start" ? &fields.start : nullptr;
            break;
        case 6:
            slot = name == "reason" ? &fields.reason : nullptr;
            break;
        case 8:
            slot = name == "editable" ? &fields.editable : nullptr;
            break;
        case 9:
            slot = name == "read_only"   ? &fields.read_only
                   : name == "supported" ? &fields.supported
                   : name == "clip_name" ? &fields.clip_name
                                         : nullptr;
            break;
        case 10:
            slot = name == "track_type" ? &fields.track_type : nullptr;
            break;
        case 13:
            slot = name == "original_text"   ? &fields.original
                   : name == "timeline_name" ? &fields.timeline
                                             : nullptr;
            break;
        default:
            break;
        }
        if (slot != nullptr && *slot == nullptr) {
            *slot = &value;
        }
    }
    return fields.id != nullptr;
}

// The title id of an entry with an id: its text, kept in `storage` when it is no text.
std::string_view title_id(const EntryFields& fields, std::string& storage) {
    if (fields.id->is_string()) {
        return fields.id->get_ref<const std::string&>();
    }
    storage = core::py_str(*fields.id);
    return storage;
}

// The 15 keys of a TitleRow, in their fixed order.
enum RowKey : std::size_t {
    ID,
    ORIGINAL_TEXT,
    PROPOSED_TEXT,
    STATUS,
    CHECKED,
    EXPLANATION,
    EDITABLE,
    TRACK,
    START_FRAME,
    END_FRAME,
    KIND,
    CLIP_NAME,
    TIMELINE,
    REVIEW,
    HAS_PROPOSAL,
    ROW_KEYS
};

constexpr std::array<const char*, ROW_KEYS> ROW_KEY_NAMES = {
    "id",          "original_text", "proposed_text", "status",      "checked",
    "explanation", "editable",      "track",         "start_frame", "end_frame",
    "kind",        "clip_name",     "timeline",      "review",      "has_proposal"};

// The values of one TitleRow in key order, handed to `sink` as (key, value), the value a
// JSON value of the records, a text or a truth value. The one place of the row's rules.
template <class Sink>
void visit_row(const EntryFields& entry, std::string_view id, const ReviewSlots& review,
               const core::Json* scan_timeline, bool applied, Sink& sink) {
    const decision_book::Proposal* proposal = review.proposal;
    const core::Json& status = review.state != nullptr ? *review.state : UNCHECKED;
    const bool checked = is_text(status, "ok");
    // An entry without its text is shown empty and cannot be edited.
    const core::Json& original = entry.original != nullptr ? *entry.original : EMPTY_TEXT;

    if (entry.id->is_string()) {
        sink(ID, *entry.id);
    } else {
        sink(ID, id);
    }
    sink(ORIGINAL_TEXT, original);
    if (proposal != nullptr) {
        sink(PROPOSED_TEXT, std::string_view(proposal->proposed));
    } else {
        sink(PROPOSED_TEXT, checked ? original : EMPTY_TEXT);
    }
    sink(STATUS, status);
    sink(CHECKED, checked);
    if (review.explanation != nullptr) {
        sink(EXPLANATION, *review.explanation);
    } else if (entry.reason != nullptr && core::py_truthy(*entry.reason)) {
        if (entry.reason->is_string()) {
            sink(EXPLANATION, *entry.reason);
        } else {
            const std::string text = core::py_str(*entry.reason);
            sink(EXPLANATION, std::string_view(text));
        }
    } else {
        sink(EXPLANATION, EMPTY_TEXT);
    }
    // As _editable reads the flags.
    const bool editable = !(entry.editable != nullptr && core::is_exactly_false(*entry.editable)) &&
                          !(entry.read_only != nullptr && core::py_truthy(*entry.read_only)) &&
                          !(entry.supported != nullptr && core::is_exactly_false(*entry.supported));
    sink(EDITABLE, editable && entry.original != nullptr && !applied);
    const bool subtitle = entry.track_type != nullptr && is_text(*entry.track_type, "subtitle");
    const std::string track =
        (subtitle ? "S" : "V") + core::py_str(entry.track != nullptr ? *entry.track : ZERO);
    sink(TRACK, std::string_view(track));
    sink(START_FRAME, entry.start != nullptr ? *entry.start : ZERO);
    sink(END_FRAME, entry.end != nullptr ? *entry.end : ZERO);
    sink(KIND, entry.kind != nullptr ? *entry.kind : TEXT_KIND);
    sink(CLIP_NAME, entry.clip_name != nullptr ? *entry.clip_name : EMPTY_TEXT);
    if (entry.timeline != nullptr && core::py_truthy(*entry.timeline)) {
        sink(TIMELINE, *entry.timeline);
    } else {
        sink(TIMELINE, scan_timeline != nullptr ? *scan_timeline : EMPTY_TEXT);
    }
    // Without a proposal only a title the check could not settle holds a decision: the
    // user skipped it.
    const bool failed = is_text(status, "warning") || is_text(status, "error");
    if (proposal != nullptr) {
        sink(REVIEW, review.decision != nullptr ? *review.decision : PENDING);
    } else if (failed && review.decision != nullptr) {
        sink(REVIEW, *review.decision);
    } else {
        sink(REVIEW, EMPTY_TEXT);
    }
    sink(HAS_PROPOSAL, proposal != nullptr);
}

// A row as a tree; its track text kept for counting the tracks.
struct TreeRow {
    core::Json::object_t& items;
    std::string track;

    void operator()(RowKey key, const core::Json& value) {
        items.emplace_back(ROW_KEY_NAMES[key], value);
    }
    void operator()(RowKey key, std::string_view value) {
        items.emplace_back(ROW_KEY_NAMES[key], std::string(value));
        if (key == TRACK) {
            track = value;
        }
    }
    void operator()(RowKey key, bool value) { items.emplace_back(ROW_KEY_NAMES[key], value); }
};

// Values a row is written from, as bytes that are equal exactly when the values are: each
// value tagged by its kind, texts with their length, an absent value as its own tag.
// Values of other kinds (lists, records) are not described: a row that reads one is
// written every time. `Put` takes the bytes: KeepBytes keeps them, MatchBytes compares
// them with bytes kept before.
template <class Put> struct Describer {
    Put put;
    bool describable = true;

    void absent() { tag('a'); }
    void optional(const core::Json* value) {
        if (value == nullptr) {
            absent();
        } else {
            this->value(*value);
        }
    }
    void value(const core::Json& value) {
        switch (value.type()) {
        case core::Json::value_t::string:
            text(value.get_ref<const std::string&>());
            return;
        case core::Json::value_t::boolean:
            tag(value.get<bool>() ? 'T' : 'F');
            return;
        case core::Json::value_t::null:
            tag('n');
            return;
        case core::Json::value_t::number_integer:
            number('i', value.get_ref<const core::Json::number_integer_t&>());
            return;
        case core::Json::value_t::number_unsigned:
            number('u', value.get_ref<const core::Json::number_unsigned_t&>());
            return;
        case core::Json::value_t::number_float:
            number('f', value.get_ref<const core::Json::number_float_t&>());
            return;
        default:
            describable = false;
            return;
        }
    }
    void text(std::string_view value) {
        const std::uint64_t size = value.size();
        tag('s');
        put(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
        put(value);
    }
    void tag(char kind) { put(std::string_view(&kind, 1)); }

private:
    template <class Number> void number(char kind, const Number& value) {
        tag(kind);
        put(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
    }
};

struct KeepBytes {
    std::string& out;
    void operator()(std::string_view bytes) { out.append(bytes); }
};

// Compares the bytes given with `kept` in order.
struct MatchBytes {
    std::string_view kept;
    bool equal = true;
    void operator()(std::string_view bytes) {
        if (equal) {
            equal = kept.size() >= bytes.size() &&
                    std::memcmp(kept.data(), bytes.data(), bytes.size()) == 0;
            kept.remove_prefix(equal ? bytes.size() : 0);
        }
    }
};

// The entry's values that its row reads.
template <class Put> void describe_entry(Describer<Put>& out, const EntryFields& entry) {
    for (const core::Json* value :
         {entry.id, entry.original, entry.reason, entry.editable, entry.read_only, entry.supported,
          entry.track_type, entry.track, entry.start, entry.end, entry.kind, entry.clip_name,
          entry.timeline}) {
        out.optional(value);
    }
}

// The review's values that a row reads: the proposal's text, the state, the explanation
// and the decision.
template <class Put> void describe_review(Describer<Put>& out, const ReviewSlots& review) {
    if (review.proposal != nullptr) {
        out.tag('P');
        out.text(review.proposal->proposed);
    } else {
        out.absent();
    }
    out.optional(review.state);
    out.optional(review.explanation);
    out.optional(review.decision);
}

// Whether `kept` describes exactly what `describe` gives now.
template <class Describe> bool matches(std::string_view kept, const Describe& describe) {
    Describer<MatchBytes> match{MatchBytes{kept}};
    describe(match);
    return match.describable && match.put.equal && match.put.kept.empty();
}

// Makes `out` describe what `describe` gives; false when that cannot be described.
template <class Describe> bool keep(std::string& out, const Describe& describe) {
    out.clear();
    Describer<KeepBytes> kept{KeepBytes{out}};
    describe(kept);
    return kept.describable;
}

// The key texts of a row as the protocol writes them: "{"id":", ","original_text":", ...
const std::array<std::string, ROW_KEYS>& row_key_texts() {
    static const std::array<std::string, ROW_KEYS> texts = [] {
        std::array<std::string, ROW_KEYS> made;
        for (std::size_t key = 0; key < ROW_KEYS; ++key) {
            made[key] = key == 0 ? "{" : ",";
            core::append_protocol_text(made[key], ROW_KEY_NAMES[key]);
            made[key] += ':';
        }
        return made;
    }();
    return texts;
}

// A row in the protocol form; the place of its track's text noted for counting the tracks.
struct RowText {
    std::string& out;
    std::size_t track_at = 0;
    std::size_t track_size = 0;

    void operator()(RowKey key, const core::Json& value) {
        out += row_key_texts()[key];
        core::append_protocol(out, value);
    }
    void operator()(RowKey key, std::string_view value) {
        out += row_key_texts()[key];
        const std::size_t at = out.size();
        core::append_protocol_text(out, value);
        if (key == TRACK) {
            track_at = at;
            track_size = out.size() - at;
        }
    }
    void operator()(RowKey key, bool value) {
        out += row_key_texts()[key];
        out += value ? "true" : "false";
    }
};

// The six-key ProjectInfo with a scan, else the disconnected project; the corrected copy's
// name after an apply.
core::Json project_info(const BackendSession& session, const core::Json& current,
                        const core::Json* scan_timeline, std::size_t tracks) {
    core::Json project = session.disconnected_project.is_object() ? session.disconnected_project
                                                                  : core::Json::object();
    if (core::py_truthy(current)) {
        project = core::object_with_room(6);
        project["name"] = value_or(current, "project_name", EMPTY_TEXT);
        project["timeline"] = scan_timeline != nullptr ? *scan_timeline : EMPTY_TEXT;
        project["source"] = value_or(current, "mode", NONE) == "file" ? "drp" : "live";
        project["source_path"] = value_or(current, "source_drp", EMPTY_TEXT);
        project["connected"] = static_cast<bool>(session.resolve);
        project["tracks"] = tracks;
    }
    const core::Json& last_apply = session.last_apply;
    if (session.applied && last_apply.is_object() && !last_apply.empty()) {
        const auto corrected = last_apply.find("corrected_project");
        if (corrected != last_apply.end() && core::py_truthy(*corrected)) {
            project["name"] = *corrected;
        }
    }
    return project;
}

// The Snapshot's keys after `titles`, in order, handed to `sink` as (key, value).
template <class Sink>
void visit_tail(const BackendSession& session, const core::Json& current, Sink& sink) {
    sink("models", session._models());
    sink("selected_model", session.settings["selected_model"]);
    sink("settings", session.settings);
    const std::optional<model_host::ServerStartRecord> start = model_host::last_server_start();
    const bool started_later = start && start->number > session.gpu_start_number;
    sink("device",
         device_info(session.gpu, session.settings["device"], started_later ? &*start : nullptr));
    bool any_accepted = false;
    for (const auto& decision : session.decisions) {
        any_accepted = any_accepted || is_text(decision, "accepted");
    }
    sink("can_apply", core::Json(!session.applied && any_accepted));
    sink("status_message", core::Json(session.status));
    const core::Json& scan_warnings = value_or(current, "warnings", EMPTY_LIST);
    sink("warnings", scan_warnings.is_array() ? scan_warnings : EMPTY_LIST);
    sink("checked_mode", core::Json(session.checked_mode.value_or("")));
    sink("checked_model", core::Json(session.checked_model.value_or("")));
}

// The scan (an empty record without one) and its entries (an empty list without them).
const core::Json& current_scan(const BackendSession& session) {
    static const core::Json no_scan = core::Json::object();
    return session.scan.is_object() ? session.scan.json() : no_scan;
}

} // namespace

// ---- the rows kept between answers

namespace {

// Rows are taken in parts side by side above this many rows a part: reading the records of
// a large scan is bound by the memory's latency, which parts read at once hide.
constexpr std::size_t ROWS_PER_PART = 512;
constexpr std::size_t MOST_PARTS = 8;

// The most parts that run side by side on this computer.
std::size_t most_parts() {
    return std::min<std::size_t>(MOST_PARTS, std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t part_count(std::size_t rows) {
    return std::max<std::size_t>(1, std::min(most_parts(), rows / ROWS_PER_PART));
}

// The stretch of part `part` of `parts` over `count` items.
std::pair<std::size_t, std::size_t> part_range(std::size_t count, std::size_t part,
                                               std::size_t parts) {
    return {count * part / parts, count * (part + 1) / parts};
}

} // namespace

struct BackendSession::RowCache {
    static constexpr std::size_t NO_ROW = ScanDocument::NO_PLACE;

    // A stretch of one of the cache's own texts.
    struct Span {
        std::size_t at = 0;
        std::size_t size = 0;
    };

    struct Row {
        std::string entry; // the entry's values the text was written from
        std::string text;  // "," and the row in the protocol form
        Span review;       // the review's values the text was written from, in `reviews`
        std::size_t track_at = 0;
        std::size_t track_size = 0;
        bool written = false; // `text` holds a whole row
        bool kept = false;    // `text` was written from `entry` and `review`
        bool shown = false;   // the entry has a row
    };

    // A row written again in a part, with its review values in the part's `reviews`.
    struct Stale {
        std::size_t place = 0;
        std::size_t at = 0;
        std::size_t size = 0;
        bool describable = false;
    };

    // What one part of the rows made or found.
    struct Part {
        std::string reviews;
        std::vector<Stale> stale;
        bool tracks_changed = false;
    };

    std::vector<Row> rows; // by the entry's place in the scan
    // The review values of the rows, in row order when made: the rows are read in that
    // order, so the values are read as they lie.
    std::string reviews;
    std::size_t reviews_used = 0;    // bytes of `reviews` that rows point to
    std::vector<ReviewSlots> review; // of each row, for one answer
    // The scan the rows were taken from, and what every row shows alike.
    std::uint64_t scan_version = 0;
    std::string frame;
    bool known = false; // the rows belong to that scan and frame
    std::size_t tracks = 0;
    std::unique_ptr<PartPool> pool;
    std::string event; // the text of the last SnapshotEvent

    std::string_view review_of(const Row& row) const {
        return {reviews.data() + row.review.at, row.review.size};
    }

    // Runs `work(part)` for `parts` parts, side by side when there are several.
    void in_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
        if (parts <= 1) {
            work(0);
            return;
        }
        if (!pool) {
            // The asking thread runs parts too.
            pool = std::make_unique<PartPool>(most_parts() - 1);
        }
        pool->run(parts, work);
    }

    // Brings the row of every entry up to date; returns the number of bytes the rows take
    // (their commas included). Raises what writing a row raises; every row stays either
    // whole and true to the values it keeps, or marked as not kept.
    std::size_t refresh(const BackendSession& session, const core::Json& entries,
                        const core::Json* scan_timeline) {
        std::string now;
        keep(now, [&](auto& out) {
            out.optional(scan_timeline);
            out.tag(session.applied ? 'T' : 'F');
        });
        if (!known || session.scan.version() != scan_version || now != frame) {
            refresh_all(session, entries, scan_timeline, now);
        } else {
            refresh_review(session, entries, scan_timeline);
        }
        std::size_t bytes = 0;
        for (const Row& row : rows) {
            bytes += row.shown ? row.text.size() : 0;
        }
        return bytes;
    }

    // A scan the rows were not taken from, or another frame: every entry is read again,
    // in parts side by side, and each row kept whose values are still the same.
    void refresh_all(const BackendSession& session, const core::Json& entries,
                     const core::Json* scan_timeline, std::string& now) {
        const bool same_frame = known && now == frame;
        known = false;
        const ReviewIndex index(session);
        bool tracks_changed = rows.size() != entries.size() || !same_frame;
        rows.resize(entries.size());
        std::vector<Part> parts(part_count(rows.size()));
        in_parts(parts.size(), [&](std::size_t at) {
            Part& part = parts[at];
            const auto [begin, end] = part_range(rows.size(), at, parts.size());
            std::string id_storage;
            std::string values;
            for (std::size_t place = begin; place < end; ++place) {
                Row& row = rows[place];
                EntryFields fields;
                if (!read_entry(entries[place], fields)) {
                    part.tracks_changed = part.tracks_changed || row.shown;
                    row.shown = false;
                    row.kept = false;
                    row.review = Span{};
                    continue;
                }
                const std::string_view id = title_id(fields, id_storage);
                const ReviewSlots& slots = index.find(id);
                const bool same =
                    same_frame && row.kept &&
                    matches(row.entry, [&](auto& out) { describe_entry(out, fields); }) &&
                    matches(review_of(row), [&](auto& out) { describe_review(out, slots); });
                if (same) {
                    values.assign(review_of(row));
                    part.tracks_changed = part.tracks_changed || !row.shown;
                } else {
                    part.tracks_changed =
                        rewrite(row, fields, id, slots, scan_timeline, session.applied, values)
                            .new_track ||
                        part.tracks_changed;
                }
                row.review = {part.reviews.size(), values.size()};
                part.reviews += values;
                row.shown = true;
            }
        });
        // The parts' values joined in row order.
        reviews.clear();
        for (std::size_t at = 0; at < parts.size(); ++at) {
            const auto [begin, end] = part_range(rows.size(), at, parts.size());
            for (std::size_t place = begin; place < end; ++place) {
                rows[place].review.at += reviews.size();
            }
            reviews += parts[at].reviews;
            tracks_changed = tracks_changed || parts[at].tracks_changed;
        }
        reviews_used = reviews.size();
        if (tracks_changed) {
            // Escaped track texts are distinct exactly when the texts are.
            std::unordered_set<std::string_view> distinct;
            for (const Row& row : rows) {
                if (row.shown) {
                    distinct.insert(
                        std::string_view(row.text).substr(row.track_at, row.track_size));
                }
            }
            tracks = distinct.size();
        }
        // The scan's index of titles is made here, before parts of the next answer use it.
        session.scan.repeats_titles();
        scan_version = session.scan.version();
        frame.swap(now);
        known = true;
    }

    // The first row of the title `id`, or NO_ROW. `guess` is tried first: the review maps
    // and the proposals mostly follow the scan's order.
    std::size_t row_of(const ScanDocument& titles, std::string_view id, std::size_t guess) const {
        if (guess < rows.size() && rows[guess].shown && !titles.repeats_titles() &&
            titles.title_at(guess) == id) {
            return guess;
        }
        return titles.first_place(id);
    }

    // Gives the value of each key of `map` in [begin, end) to the rows of that title.
    void spread(const ScanDocument& titles, const core::Json::object_t& map, std::size_t begin,
                std::size_t end, const core::Json* ReviewSlots::*field) {
        std::size_t guess = NO_ROW;
        const auto first_item = map.begin();
        for (auto item = first_item + static_cast<std::ptrdiff_t>(begin);
             item != first_item + static_cast<std::ptrdiff_t>(end); ++item) {
            const auto& [key, value] = *item;
            const std::size_t first = row_of(titles, key, guess);
            for (std::size_t place = first; place != NO_ROW; place = titles.next_place(place)) {
                review[place].*field = &value;
            }
            guess = first == NO_ROW ? guess : first + 1;
        }
    }

    // The scan the rows were taken from, in the same frame: the entries and the tracks are
    // as they were, and only the review can differ. Each map and the proposals are read
    // once, each value going to the rows of its title; a row is written again when what it
    // read from the review differs.
    void refresh_review(const BackendSession& session, const core::Json& entries,
                        const core::Json* scan_timeline) {
        const ScanDocument& titles = session.scan;
        // Made here if need be: the parts below only read it.
        titles.repeats_titles();
        review.assign(rows.size(), ReviewSlots{});
        static const core::Json::object_t NO_MAP;
        const auto items = [](const core::Json& map) -> const core::Json::object_t& {
            return map.is_object() ? map.get_ref<const core::Json::object_t&>() : NO_MAP;
        };
        const core::Json::object_t& state_items = items(session.states);
        const core::Json::object_t& explanation_items = items(session.explanations);
        const core::Json::object_t& decision_items = items(session.decisions);
        // One job: the states in parts, then the proposals, the explanations and the
        // decisions a part each. Each writes its own slot of a row, and the keys of a map
        // are distinct and so are their rows, so no two parts write one place; the first
        // proposal of a title wins within its part.
        const std::size_t by_states = part_count(state_items.size());
        const auto spread_part = [&](std::size_t at) {
            if (at < by_states) {
                const auto [begin, end] = part_range(state_items.size(), at, by_states);
                spread(titles, state_items, begin, end, &ReviewSlots::state);
            } else if (at == by_states) {
                std::size_t guess = NO_ROW;
                for (const auto& proposal : session.proposals) {
                    const std::size_t first = row_of(titles, proposal.title_id, guess);
                    for (std::size_t place = first; place != NO_ROW;
                         place = titles.next_place(place)) {
                        if (review[place].proposal == nullptr) {
                            review[place].proposal = &proposal;
                        }
                    }
                    guess = first == NO_ROW ? guess : first + 1;
                }
            } else if (at == by_states + 1) {
                spread(titles, explanation_items, 0, explanation_items.size(),
                       &ReviewSlots::explanation);
            } else {
                spread(titles, decision_items, 0, decision_items.size(), &ReviewSlots::decision);
            }
        };
        if (part_count(rows.size()) > 1) {
            in_parts(by_states + 3, spread_part);
        } else {
            // A small scan: not worth waking threads for.
            for (std::size_t at = 0; at < by_states + 3; ++at) {
                spread_part(at);
            }
        }

        // Rows whose review differs are written again in their parts; a row is kept only
        // once its values are among the kept ones, so a part that fails leaves rows that
        // are written again next time.
        std::vector<Part> parts(part_count(rows.size()));
        in_parts(parts.size(), [&](std::size_t at) {
            Part& part = parts[at];
            const auto [begin, end] = part_range(rows.size(), at, parts.size());
            std::string id_storage;
            std::string values;
            for (std::size_t place = begin; place < end; ++place) {
                Row& row = rows[place];
                if (!row.shown || (row.kept && matches(review_of(row), [&](auto& out) {
                                       describe_review(out, review[place]);
                                   }))) {
                    continue;
                }
                EntryFields fields;
                read_entry(entries[place], fields);
                const bool describable =
                    rewrite(row, fields, title_id(fields, id_storage), review[place], scan_timeline,
                            session.applied, values)
                        .describable;
                row.kept = false;
                part.stale.push_back({place, part.reviews.size(), values.size(), describable});
                part.reviews += values;
            }
        });
        for (const Part& part : parts) {
            for (const Stale& stale : part.stale) {
                Row& row = rows[stale.place];
                const std::string_view values =
                    std::string_view(part.reviews).substr(stale.at, stale.size);
                reviews_used -= row.review.size;
                if (values.size() <= row.review.size) {
                    reviews.replace(row.review.at, values.size(), values);
                } else {
                    row.review.at = reviews.size();
                    reviews += values;
                }
                row.review.size = values.size();
                reviews_used += values.size();
                row.kept = stale.describable;
            }
        }
        if (reviews.size() > 2 * reviews_used + 65536) {
            // Rewritten rows left their earlier values behind: the values again in row order.
            std::string joined;
            joined.reserve(reviews_used);
            for (Row& row : rows) {
                const std::string_view values_of_row = review_of(row);
                row.review.at = joined.size();
                joined += values_of_row;
            }
            reviews.swap(joined);
        }
    }

    struct Written {
        bool describable = false; // the values the row was written from could be described
        bool new_track = false;   // its track text differs from the one before
    };

    // Writes the row and describes in `values` the review it was written from. The row is
    // kept when its values could be described.
    static Written rewrite(Row& row, const EntryFields& fields, std::string_view id,
                           const ReviewSlots& slots, const core::Json* scan_timeline, bool applied,
                           std::string& values) {
        std::string old_track;
        const bool had_track = row.shown && row.written;
        if (had_track) {
            old_track.assign(row.text, row.track_at, row.track_size);
        }
        row.written = row.kept = false;
        row.text.assign(1, ',');
        RowText text{row.text};
        visit_row(fields, id, slots, scan_timeline, applied, text);
        row.text.push_back('}');
        row.track_at = text.track_at;
        row.track_size = text.track_size;
        row.written = true;
        const bool entry_kept = keep(row.entry, [&](auto& out) { describe_entry(out, fields); });
        const bool review_kept = keep(values, [&](auto& out) { describe_review(out, slots); });
        row.kept = entry_kept && review_kept;
        return {row.kept, !had_track || std::string_view(row.text).substr(
                                            row.track_at, row.track_size) != old_track};
    }

    // The rows of the last refresh as the protocol's list, copied in parts side by side.
    void append(std::string& out, std::size_t bytes) {
        out.push_back('[');
        const std::size_t start = out.size();
        out.resize(start + bytes);
        std::vector<std::size_t> at(rows.size() + 1, 0);
        bool first = true;
        for (std::size_t place = 0; place < rows.size(); ++place) {
            const Row& row = rows[place];
            const std::size_t size = row.shown ? row.text.size() - (first ? 1 : 0) : 0;
            first = first && !row.shown;
            at[place + 1] = at[place] + size;
        }
        char* target = out.data() + start;
        const std::size_t parts = part_count(rows.size());
        in_parts(parts, [&](std::size_t part) {
            const auto [begin, end] = part_range(rows.size(), part, parts);
            for (std::size_t place = begin; place < end; ++place) {
                const std::size_t size = at[place + 1] - at[place];
                if (size > 0) {
                    const std::string& text = rows[place].text;
                    std::memcpy(target + at[place], text.data() + text.size() - size, size);
                }
            }
        });
        // The first row has no comma before it.
        out.resize(start + at[rows.size()]);
        out.push_back(']');
    }
};

void BackendSession::RowCacheDeleter::operator()(RowCache* cache) const noexcept {
    delete cache;
}

// ---- the tree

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
    const core::Json& current = current_scan(*this);
    const core::Json& entries = value_or(current, "entries", EMPTY_LIST);
    const core::Json* scan_timeline = timeline_name(current);

    core::Json titles = core::Json::array();
    std::set<std::string> tracks;
    if (entries.is_array()) {
        const ReviewIndex review(*this);
        titles.get_ref<core::Json::array_t&>().reserve(entries.size());
        std::string id_storage;
        for (const core::Json& entry : entries) {
            EntryFields fields;
            if (!read_entry(entry, fields)) {
                continue;
            }
            const std::string_view id = title_id(fields, id_storage);
            // The row's keys are distinct and in their fixed order: placed directly.
            core::Json row = core::Json::object();
            auto& items = row.get_ref<core::Json::object_t&>();
            items.reserve(ROW_KEYS);
            TreeRow tree{items, {}};
            visit_row(fields, id, review.find(id), scan_timeline, applied, tree);
            tracks.insert(std::move(tree.track));
            titles.push_back(std::move(row));
        }
    }

    core::Json snapshot = core::object_with_room(11);
    snapshot["project"] = project_info(*this, current, scan_timeline, tracks.size());
    snapshot["titles"] = std::move(titles);
    const auto put = [&snapshot](const char* key, const core::Json& value) {
        snapshot[key] = value;
    };
    visit_tail(*this, current, put);
    return snapshot;
}

// ---- the protocol text

void BackendSession::write_snapshot(std::string& out) const {
    const core::Json& current = current_scan(*this);
    const core::Json& entries = value_or(current, "entries", EMPTY_LIST);
    const core::Json* scan_timeline = timeline_name(current);
    if (!row_cache) {
        row_cache.reset(new RowCache);
    }
    const std::size_t bytes =
        row_cache->refresh(*this, entries.is_array() ? entries : EMPTY_LIST, scan_timeline);
    out += "{\"project\":";
    core::append_protocol(out, project_info(*this, current, scan_timeline, row_cache->tracks));
    out += ",\"titles\":";
    row_cache->append(out, bytes);
    const auto put = [&out](const char* key, const core::Json& value) {
        out.push_back(',');
        core::append_protocol_text(out, key);
        out.push_back(':');
        core::append_protocol(out, value);
    };
    visit_tail(*this, current, put);
    out.push_back('}');
}

void BackendSession::append_snapshot(std::string& out) const {
    const std::size_t mark = out.size();
    try {
        write_snapshot(out);
        return;
    } catch (const std::exception&) {
        out.resize(mark);
    }
    // The tree gives the same text, or the refusal the text would meet.
    core::append_protocol(out, snapshot());
}

void BackendSession::_emit_snapshot() {
    if (!emit_text) {
        core::Json event = core::object_with_room(2);
        event["type"] = "snapshot";
        event["snapshot"] = snapshot();
        emit(event);
        return;
    }
    if (!row_cache) {
        row_cache.reset(new RowCache);
    }
    // The event's text is made in a buffer kept with the rows: it is as large as an answer.
    std::string& text = row_cache->event;
    text.assign("{\"type\":\"snapshot\",\"snapshot\":");
    append_snapshot(text);
    text.push_back('}');
    emit_text(text);
}

void BackendSession::append_answer(std::string& out, const core::Json& head,
                                   const core::Json& tail) const {
    // Written in pieces when every key has its own place; otherwise as the tree.
    bool plain = head.is_object() && tail.is_object() && !head.contains("snapshot");
    if (plain) {
        for (const auto& item : tail.items()) {
            plain = plain && item.key() != "snapshot" && !head.contains(item.key());
        }
    }
    if (plain) {
        const std::size_t mark = out.size();
        try {
            out.push_back('{');
            bool first = true;
            const auto member = [&](const std::string& key, const core::Json& value) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                core::append_protocol_text(out, key);
                out.push_back(':');
                core::append_protocol(out, value);
            };
            for (const auto& [key, value] : head.items()) {
                member(key, value);
            }
            out += first ? "\"snapshot\":" : ",\"snapshot\":";
            first = false;
            write_snapshot(out);
            for (const auto& [key, value] : tail.items()) {
                member(key, value);
            }
            out.push_back('}');
            return;
        } catch (const std::exception&) {
            out.resize(mark);
        }
    }
    // As the tree of the whole answer writes, with its refusal when it cannot be written.
    core::Json answer = head.is_object() ? head : core::Json::object();
    answer["snapshot"] = snapshot();
    if (tail.is_object()) {
        for (const auto& [key, value] : tail.items()) {
            answer[key] = value;
        }
    }
    core::append_protocol(out, answer);
}

} // namespace engine_service
