// File mode over a .drp archive: the scan (archive document, timeline labels, entries)
// and the checked hand-over of reviewed texts to the verified archive write.
//
// Sections: entry ids, paths, building entries, the scan, the apply.
#include "offline_drp/offline_drp.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "drp_edits/drp_edits.hpp"
#include "editor_link/sequence_catalog.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace offline_drp {

namespace {

// The fallback of optional keys that count as null when missing.
const core::Json NONE = nullptr;

// Label for a member that no named timeline points at and that lies outside SeqContainer/. It is
// shown to the user and takes part in the sort, so changing it moves those entries.
constexpr const char* MEDIA_POOL_LABEL = "Медиапул / проект";

// ---- entry ids

// A JSON string as the id form writes it: the short escapes, \u00xx for other controls,
// everything else (non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view text) {
    // Lower-case digits are part of the id form. An id is compared as plain text between scan and
    // apply, so both must spell an escape the same way.
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char character : text) {
        switch (character) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative
            // there, pass the test for controls and be torn into an escape. As unsigned it is 208
            // and goes out unchanged.
            if (static_cast<unsigned char>(character) < 0x20) {
                out += "\\u00";
                out.push_back(HEX[(static_cast<unsigned char>(character) >> 4) & 0x0F]);
                out.push_back(HEX[static_cast<unsigned char>(character) & 0x0F]);
            } else {
                out.push_back(character);
            }
        }
    }
    out.push_back('"');
}

// Appends one value of an id or lookup key. Texts take the escaper above, which leaves non-ASCII
// as it is; numbers, null and nested values take the protocol dump. Both _identity and record_key
// go through here, so a change of form alters the ids of entries.
void append_json_value(std::string& out, const core::Json& value) {
    if (value.is_string()) {
        append_json_string(out, value.get_ref<const std::string&>());
    } else {
        out += core::dump_protocol(value);
    }
}

// Strict counterpart of optional: a missing key throws KeyError naming the key. A key that is
// present with null passes, since presence is what is tested. The result refers into `record` and
// is valid as long as that record is neither changed nor destroyed.
const core::Json& required(const core::Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end()) {
        throw core::KeyError(core::py_repr_text(key));
    }
    return *found;
}

// The value of `key`, or `fallback` (which must outlive the result) when it is missing.
const core::Json& optional(const core::Json& record, const char* key, const core::Json& fallback) {
    const auto found = record.find(key);
    return found == record.end() ? fallback : *found;
}

// ---- paths

std::string text_of(const core::Json& value) {
    // A string is taken without quotes; other values are turned into text the way Python's str
    // would do it, so a null or numeric field still yields something to look up or print.
    return value.is_string() ? value.get<std::string>() : core::py_str(value);
}

// ---- building entries

// Timeline names per member, in catalogue order.
std::map<std::string, std::vector<std::string>> timeline_names(const core::Json& catalogue) {
    std::map<std::string, std::vector<std::string>> names;
    for (const core::Json& row : catalogue) {
        const core::Json& file = optional(row, "sequence_file", NONE);
        // Rows with a missing, null or empty member name are skipped before their name is read, so
        // such a row needs no "name" key. A row that does have a member must carry one, or the
        // scan stops with KeyError.
        if (!core::py_truthy(file)) {
            continue;
        }
        // Repeats are kept here and dropped later by timeline_label. The order of names within a
        // member is the order of the rows, which decides the order in the joined label.
        names[text_of(file)].push_back(text_of(required(row, "name")));
    }
    return names;
}

// Builds the label in three steps: the distinct timeline names of the member joined with " / ",
// else the stem of a SeqContainer member, else the media pool label. For the names "A", "B", "A"
// the result is "A / B".
std::string timeline_label(const std::map<std::string, std::vector<std::string>>& names,
                           const std::string& member) {
    std::string label;
    const auto found = names.find(member);
    if (found != names.end()) {
        std::vector<std::string> distinct;
        for (const std::string& name : found->second) {
            // A linear search keeps the names in first-seen order, which a set would lose.
            if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) {
                distinct.push_back(name);
            }
        }
        for (std::size_t index = 0; index < distinct.size(); ++index) {
            label += (index == 0 ? "" : " / ") + distinct[index];
        }
    }
    // The test is on the joined text, not on whether the member was found: a member whose
    // timelines all have an empty name gives one distinct "" and so an empty label, and falls
    // through to the stem.
    if (!label.empty()) {
        return label;
    }
    return member.starts_with("SeqContainer/") ? core::name_stem(member) : MEDIA_POOL_LABEL;
}

// `start` + `duration`, as the host adds numbers.
core::Json frame_sum(const core::Json& start, const core::Json& duration) {
    // Booleans count as numbers here, as they do in Python, while null and texts are refused. A
    // missing key has been replaced by 0 before this point, but a key present with null has not,
    // so it ends in this TypeError.
    if (!start.is_number() && !start.is_boolean()) {
        throw core::TypeError("unsupported operand type(s) for +");
    }
    if (!duration.is_number() && !duration.is_boolean()) {
        throw core::TypeError("unsupported operand type(s) for +");
    }
    const auto integer = [](const core::Json& value) {
        return value.is_boolean() ? std::int64_t{value.get<bool>()} : value.get<std::int64_t>();
    };
    // One fractional side makes the whole sum fractional: 5 + 2.5 gives 7.5. Two whole sides stay
    // whole, so 86400 + 120 is the integer 86520 and is written without a decimal point.
    if (start.is_number_float() || duration.is_number_float()) {
        return start.get<double>() + duration.get<double>();
    }
    return integer(start) + integer(duration);
}

// Unsupported records by (member, id), for the membership test of the editable flag.
using UnsupportedIndex = std::unordered_map<std::string, std::vector<const core::Json*>>;

// Lookup key of a record: member and id in JSON form, parted by a newline. The escaper turns a
// newline inside a text into \n, so the raw one cannot be confused with part of a text. Unlike
// _identity it accepts missing keys and treats them as null.
std::string record_key(const core::Json& record) {
    std::string key;
    append_json_value(key, optional(record, "sequence_file", NONE));
    key.push_back('\n');
    append_json_value(key, optional(record, "id", NONE));
    return key;
}

// Tells whether the row equals a record of the unsupported list. The key narrows the search to
// records with the same member and id; the full comparison then decides, so a title that merely
// shares its id with an unsupported record is not counted.
bool listed_unsupported(const UnsupportedIndex& index, const core::Json& row) {
    const auto found = index.find(record_key(row));
    if (found == index.end()) {
        return false;
    }
    // A candidate that came from the unsupported list meets its own record here, which is what
    // makes such entries read-only.
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const core::Json* record) { return core::py_equal(*record, row); });
}

// The keys an entry sets, in the order a missing one is appended.
enum EntryKey : std::size_t {
    ID,
    LEGACY_ID,
    SOURCE,
    KIND,
    TRACK,
    TRACK_TYPE,
    START,
    END,
    CLIP_NAME,
    TIMELINE_NAME,
    EDITABLE,
    SUPPORTED,
    READ_ONLY,
    // Stands last so that its value is the number of keys above it, 13, and sizes the arrays
    // indexed by this enum. New keys go before it.
    ENTRY_KEYS
};
// Must follow the order of EntryKey, because a position in this array is used as the index into
// the values. Swapping two names here would store their values under each other's key.
constexpr std::array<std::string_view, ENTRY_KEYS> ENTRY_KEY_NAMES = {
    "id",  "legacy_id", "source",        "kind",     "track",     "track_type", "start",
    "end", "clip_name", "timeline_name", "editable", "supported", "read_only"};

// Turns a title or unsupported record into an entry. The fields are computed first into an array
// indexed by EntryKey and then merged with the row in one pass, so whatever else the row holds,
// such as its original text, reaches the entry untouched.
core::Json make_entry(const core::Json& row, const std::string& file_id, const std::string& label,
                      bool editable) {
    // The fallbacks are static because optional returns a reference to them; a temporary passed in
    // its place would be gone by the time the reference is read.
    static const core::Json zero = 0;
    static const core::Json text_kind = "Text";
    static const core::Json video = "video";
    const core::Json kind = optional(row, "kind", text_kind);
    const core::Json& start = optional(row, "start_frame_raw", zero);
    const core::Json& clip_name = optional(row, "clip_name", NONE);
    const core::Json& fusion_node = optional(row, "fusion_node", NONE);
    std::array<core::Json, ENTRY_KEYS> values;
    values[ID] = file_id;
    // The row's own id is kept under this key because "id" is about to be replaced by the
    // file-wide one. It is null when the row has none.
    values[LEGACY_ID] = optional(row, "id", NONE);
    values[SOURCE] = "drp";
    values[KIND] = kind;
    values[TRACK] = optional(row, "video_track", zero);
    values[TRACK_TYPE] = optional(row, "track_type", video);
    values[START] = start;
    values[END] = frame_sum(start, optional(row, "duration_frames", zero));
    // First non-empty of clip name, Fusion node and kind. Truthiness is tested rather than
    // presence, so an empty clip name falls through as well: clip_name "" with fusion_node
    // "Title1" gives "Title1".
    values[CLIP_NAME] = core::py_truthy(clip_name)     ? clip_name
                        : core::py_truthy(fusion_node) ? fusion_node
                                                       : kind;
    values[TIMELINE_NAME] = label;
    values[EDITABLE] = editable;
    // Editable, supported and read_only all come from the one flag, so an entry cannot contradict
    // itself, whatever the row said before.
    values[SUPPORTED] = editable;
    values[READ_ONLY] = !editable;
    // One pass over the row: its own keys keep their places (those set here take the new
    // value), the missing ones follow in the order above. Building the object directly
    // saves a search of the row's keys for every key set.
    core::Json entry = core::Json::object();
    auto& items = entry.get_ref<core::Json::object_t&>();
    // Room for the largest case, a row that has none of the entry keys. With 20 keys in the row
    // and 13 set here that is 33, so the appends below need not grow the storage.
    items.reserve(row.size() + ENTRY_KEYS);
    std::array<bool, ENTRY_KEYS> placed{};
    for (const auto& [key, value] : row.items()) {
        const auto named = std::find(ENTRY_KEY_NAMES.begin(), ENTRY_KEY_NAMES.end(), key);
        if (named == ENTRY_KEY_NAMES.end()) {
            // This append does not look for an existing key. The result still has no duplicates:
            // the keys of a row are distinct, and a key set here is added in the second loop only
            // when the row lacked it.
            items.emplace_back(key, value);
            continue;
        }
        const auto which = static_cast<std::size_t>(named - ENTRY_KEY_NAMES.begin());
        // Each value is moved out at most once, either here or in the loop below; `placed` keeps
        // the two apart. Reading values[which] after this line would give an emptied value.
        items.emplace_back(key, std::move(values[which]));
        placed[which] = true;
    }
    for (std::size_t which = 0; which < ENTRY_KEYS; ++which) {
        if (!placed[which]) {
            items.emplace_back(std::string(ENTRY_KEY_NAMES[which]), std::move(values[which]));
        }
    }
    return entry;
}

// Orders values of one sort column: numbers by value, texts by code point; a column
// that mixes the two cannot be ordered.
int compare_column(const core::Json& a, const core::Json& b) {
    const bool a_number = a.is_number() || a.is_boolean();
    const bool b_number = b.is_number() || b.is_boolean();
    if (a_number && b_number) {
        const auto value = [](const core::Json& v) {
            return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
        };
        // Two integers are compared as integers because double cannot tell neighbours apart above
        // 2^53. A fraction or a boolean on either side sends the pair to the comparison as double,
        // where true counts as 1 and false as 0.
        if (a.is_number_integer() && b.is_number_integer()) {
            const auto x = a.get<std::int64_t>();
            const auto y = b.get<std::int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const double x = value(a);
        const double y = value(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_string() && b.is_string()) {
        // std::string compares bytes as unsigned values, and for UTF-8 that order is the order of
        // code points, so no decoding is needed.
        const int order = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    // Reached by a text against a number, but also by two nulls: a null in a sort column is
    // refused even when the neighbour holds null too.
    throw core::TypeError("'<' not supported between the entries' sort keys");
}

// Sorts by label, start, track and id. The columns are checked first, then small records of
// pointers are sorted, and the entries themselves are moved once at the end.
void sort_entries(core::Json& entries) {
    static const char* COLUMNS[] = {"timeline_name", "start", "track", "id"};
    // Every column must be of one ordering kind before the sort starts.
    for (const char* column : COLUMNS) {
        // Comparing neighbours is enough: if each one is of the same kind as the one before it,
        // the whole column is of one kind. It also keeps the exception out of the sort, where it
        // would depend on which pairs happen to be compared. With fewer than two entries nothing
        // is checked.
        for (std::size_t index = 1; index < entries.size(); ++index) {
            compare_column(entries[index - 1][column], entries[index][column]);
        }
    }
    // The sort keys of each entry, looked up once.
    struct Keyed {
        std::array<const core::Json*, 4> columns;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        Keyed item{{}, index};
        for (std::size_t column = 0; column < 4; ++column) {
            // These pointers reach into `entries`, so it must not change until the sort is done.
            // make_entry sets these four keys on every entry, so the lookup finds them and inserts
            // nothing.
            item.columns[column] = &entries[index][COLUMNS[column]];
        }
        keyed.push_back(item);
    }
    // The first column that differs decides. The id column is unique after the scan's duplicate
    // check, so two entries of one scan do not tie on all four.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        for (std::size_t column = 0; column < 4; ++column) {
            const int order = compare_column(*a.columns[column], *b.columns[column]);
            if (order != 0) {
                return order < 0;
            }
        }
        return false;
    });
    core::Json sorted = core::Json::array();
    auto& rows = sorted.get_ref<core::Json::array_t&>();
    rows.reserve(entries.size());
    for (const Keyed& item : keyed) {
        // After this move the column pointers are no longer usable; the loop reads the index
        // alone, and each index occurs once.
        rows.push_back(std::move(entries[item.index]));
    }
    entries = std::move(sorted);
}

// ---- the apply

// A key of the seen-set: texts by value, other values by their repr.
std::string seen_key(const core::Json& key) {
    // The prefix keeps the kinds apart: the text "5" becomes "s5" and the number 5 becomes "r5",
    // so they do not count as a repeat of each other.
    return key.is_string() ? "s" + key.get<std::string>() : "r" + core::py_repr(key);
}

} // namespace

// Makes the entry id from member and record id, for example drp-file:["A.xml", "x"]. The member is
// part of it, so equal record ids in two members stay distinct. The apply computes the same id
// again to find the record of an entry, so the scan and the apply must keep sharing this function.
std::string _identity(const core::Json& title) {
    if (!title.is_object()) {
        throw core::TypeError("title must be a record");
    }
    std::string id = "drp-file:[";
    append_json_value(id, required(title, "sequence_file"));
    id += ", ";
    append_json_value(id, required(title, "id"));
    id += "]";
    return id;
}

core::Json scan_offline_drp(const std::filesystem::path& path) {
    return scan_offline_drp(path, ScanOfflineOptions{});
}

// Reads the archive once, lists its texts as sorted entries and returns them together with the
// archive document. The apply later works from that document, so a result of this function is what
// it expects as input. Members that cannot be read become warnings instead of ending the scan.
core::Json scan_offline_drp(const std::filesystem::path& path, const ScanOfflineOptions& options) {
    const std::filesystem::path source = core::resolve_path(path);
    // The catalogue is built from the members the archive scan reads and parses anyway.
    editor_link::SequenceCatalogBuilder timelines;
    drp_edits::InspectOptions inspect;
    // The callback holds `timelines` by reference, so the builder has to live until inspect_drp
    // returns, and its entries are asked for after that call.
    inspect.on_member = [&](const std::string& name, const span_xml::ElementTree& tree) {
        timelines.add_member(name, tree);
    };
    inspect.threads = options.threads;
    core::Json document = drp_edits::inspect_drp(source, inspect);
    const core::Json catalogue = timelines.entries();
    const auto names = timeline_names(catalogue);

    const core::Json& titles = required(document, "titles");
    const core::Json& unsupported = required(document, "unsupported");
    // Holds pointers into the document's unsupported array. They stay good because the document is
    // left as it is until the entries are built.
    UnsupportedIndex unsupported_index;
    for (const core::Json& record : unsupported) {
        unsupported_index[record_key(record)].push_back(&record);
    }

    // Titles come first, then unsupported rows. The order matters, since the first record of an id
    // wins below: a title takes precedence over an unsupported row with the same id.
    std::vector<const core::Json*> candidates;
    for (const core::Json& row : titles) {
        candidates.push_back(&row);
    }
    for (const core::Json& row : unsupported) {
        const auto text = row.find("original_text");
        // An unsupported row without a text in original_text has nothing to show and makes no
        // entry. It still appears in the scan's "unsupported" list.
        if (text != row.end() && text->is_string()) {
            candidates.push_back(&row);
        }
    }

    static const core::Json yes = true;
    static const core::Json no = false;
    std::unordered_set<std::string> seen;
    core::Json entries = core::Json::array();
    for (const core::Json* row : candidates) {
        const std::string file_id = _identity(*row);
        // Records that share member and id would get the same entry id, and the apply refuses
        // repeated ids. Keeping the first one leaves one entry for the group.
        if (!seen.insert(file_id).second) {
            continue;
        }
        const std::string label =
            timeline_label(names, text_of(optional(*row, "sequence_file", NONE)));
        // Three conditions must hold: the row is not marked unsupported, not marked read-only, and
        // not equal to a listed unsupported record. Missing flags count in favour of editing: no
        // "supported" means true, no "read_only" means false.
        const bool editable = core::py_truthy(optional(*row, "supported", yes)) &&
                              !core::py_truthy(optional(*row, "read_only", no)) &&
                              !listed_unsupported(unsupported_index, *row);
        entries.push_back(make_entry(*row, file_id, label, editable));
    }
    sort_entries(entries);

    core::Json warnings = core::Json::array();
    // A member that failed to read gives one line of the form "member: reason". The scan still
    // answers with what the other members held.
    for (const core::Json& failure : required(document, "read_errors")) {
        warnings.push_back(text_of(required(failure, "sequence_file")) + ": " +
                           text_of(required(failure, "reason")));
    }

    // Eleven keys are set below. Their order here is the order in the result, so a new key belongs
    // where readers should see it and the number goes up with it.
    core::Json scan = core::object_with_room(11);
    scan["format"] = FILE_SCAN_FORMAT;
    scan["mode"] = FILE_SCAN_MODE;
    scan["source_drp"] = source.string();
    scan["source_sha256"] = required(document, "source_sha256");
    // The stem drops the last extension alone: "Film.v2.drp" gives "Film.v2".
    scan["project_name"] = core::name_stem(source.filename().string());
    scan["timeline"] = core::Json::object({{"name", "Все таймлайны и медиапул"}, {"uuid", ""}});
    // Copied before the document is moved into the scan on the next line, because `unsupported` is
    // a reference into that document. The scan thus holds the list twice, inside drp_export and on
    // its own.
    core::Json unsupported_copy = unsupported;
    scan["drp_export"] = std::move(document);
    scan["sequence_catalog"] = catalogue;
    scan["entries"] = std::move(entries);
    scan["unsupported"] = std::move(unsupported_copy);
    scan["warnings"] = std::move(warnings);
    return scan;
}

namespace {

// The apply over `edits`, the scan's own archive document (copied or taken over).
core::Json apply_with_document(const core::Json& scan, core::Json edits,
                               const std::filesystem::path& target);

// The checks before the document is taken.
void check_scan(const core::Json& scan) {
    if (!scan.is_object()) {
        throw core::TypeError("scan must be a record");
    }
    static const core::Json none = nullptr;
    // A missing key is read as null, which differs from the expected text, so it is refused like a
    // wrong value.
    if (optional(scan, "format", none) != FILE_SCAN_FORMAT ||
        optional(scan, "mode", none) != FILE_SCAN_MODE) {
        throw core::ValueError("Некорректный результат чтения DRP");
    }
}

} // namespace

// Leaves the caller's scan as it was: the document is copied into the by-value parameter, and the
// new texts are written into that copy.
core::Json apply_offline_drp(const core::Json& scan, const std::filesystem::path& target) {
    check_scan(scan);
    return apply_with_document(scan, required(scan, "drp_export"), target);
}

// Spares the copy of the document, which holds the whole archive listing. In exchange the caller's
// scan loses its drp_export, also when a later check refuses the edits.
core::Json apply_offline_drp(core::Json&& scan, const std::filesystem::path& target) {
    check_scan(scan);
    const auto document = scan.find("drp_export");
    if (document == scan.end()) {
        throw core::KeyError(core::py_repr_text("drp_export"));
    }
    // The format check has run by now, so a scan refused there keeps its document. What follows
    // reads other keys of the scan and not this one, so it may be left emptied.
    core::Json edits = std::move(*document);
    return apply_with_document(scan, std::move(edits), target);
}

namespace {

// Checks each entry against the document, puts the new texts into the matching records and hands
// the document to the archive write. The first violation throws, and the write comes after the
// last entry, so a refused list produces no output.
core::Json apply_with_document(const core::Json& scan, core::Json edits,
                               const std::filesystem::path& target) {
    static const core::Json none = nullptr;
    if (!edits.is_object()) {
        throw core::TypeError("drp_export must be a record");
    }
    // The scan wrote one digest in both places. If they differ, the entries and the document come
    // from different scans or one was altered, and the records could not be trusted to match the
    // entries.
    if (!core::py_equal(optional(scan, "source_sha256", none),
                        optional(edits, "source_sha256", none))) {
        throw core::ValueError("Контрольная сумма проекта не совпадает с результатом чтения");
    }

    // The first record of an id is the one the scan made its entry from, so the check
    // and the write use that same record.
    std::unordered_map<std::string, core::Json*> editable;
    std::unordered_map<std::string, const core::Json*> read_only;
    const auto titles = edits.find("titles");
    if (titles != edits.end()) {
        for (core::Json& record : *titles) {
            // emplace leaves an id that is already present alone, which gives the first-record
            // rule. The pointers reach into `edits`; setting a key inside a record does not move
            // the records themselves.
            editable.emplace(_identity(record), &record);
        }
    }
    const auto unsupported = edits.find("unsupported");
    if (unsupported != edits.end()) {
        for (const core::Json& record : *unsupported) {
            const auto text = record.find("original_text");
            // The same condition by which the scan picks unsupported rows for its entries. If the
            // two drift apart, an untouched scan would be refused for an id not found here.
            if (text != record.end() && text->is_string()) {
                read_only.emplace(_identity(record), &record);
            }
        }
    }

    std::unordered_set<std::string> seen;
    const core::Json no_entries = core::Json::array();
    for (const core::Json& entry : optional(scan, "entries", no_entries)) {
        const core::Json& key = optional(entry, "id", none);
        // A repeat is refused even when both entries leave the text as it is, since two entries
        // for one record could ask for different texts.
        if (!seen.insert(seen_key(key)).second) {
            throw core::ValueError("Повторяющийся идентификатор текста в списке правок");
        }
        const core::Json& old_text = optional(entry, "original_text", none);
        // No new_text means no change. A new_text that is present with null is a different case:
        // for an editable record it is refused further down.
        const core::Json& new_text = optional(entry, "new_text", old_text);
        // An id that is not a text cannot match a record. Both lookups are skipped for it and it
        // ends in the refusal below.
        const std::string id = key.is_string() ? key.get<std::string>() : std::string();
        const auto target_record = key.is_string() ? editable.find(id) : editable.end();
        if (target_record == editable.end()) {
            const auto fixed = key.is_string() ? read_only.find(id) : read_only.end();
            // A read-only entry may stay in the list as long as nothing about it changed: its id
            // is known, new and old text are equal, and the old text is still the one in the
            // document. Otherwise an unedited scan with read-only rows could not be applied.
            if (fixed == read_only.end() || !core::py_equal(new_text, old_text) ||
                !core::py_equal(old_text, optional(*fixed->second, "original_text", none))) {
                throw core::ValueError("Поле текста отсутствует или доступно только для чтения");
            }
            continue;
        }
        core::Json& record = *target_record->second;
        // The old text in the entry must be the one in the record, which shows that the reviewer's
        // edit was made against this very text. A new text that is null or a number is refused
        // here with the same message.
        if (!core::py_equal(old_text, optional(record, "original_text", none)) ||
            !new_text.is_string()) {
            throw core::ValueError("Исходный текст изменён после чтения проекта");
        }
        // Set for unchanged entries too, where it equals the original text. Deciding whether
        // anything changed is left to apply_edits.
        record["new_text"] = new_text;
    }

    const core::Json& source = required(scan, "source_drp");
    if (!source.is_string()) {
        throw core::TypeError("source_drp must be a path text");
    }
    // The source is read from the path that the scan stored, not from one given by the caller, so
    // the file must still be there.
    core::Json result =
        drp_edits::apply_edits(std::filesystem::path(source.get<std::string>()), edits, target);
    result["edited_titles"] = required(result, "modified_titles");
    result["original_project"] = source;
    return result;
}

} // namespace

} // namespace offline_drp
