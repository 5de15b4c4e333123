// The live Fusion scan of one timeline: every video track, item, composition and text
// tool becomes an entry with a proven static text or a row that says why it cannot be
// read safely. Counts and frames from the editor are bounded before they are used.
#include "editor_link/live_scan.hpp"

#include "bridge.hpp"
#include "core/py.hpp"
#include "fusion_walk.hpp"
#include "limits.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace editor_link {

namespace {

using core::Json;

// RFC 3986 percent-encoding of one path element: only unreserved ASCII stays.
std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char character : text) {
        // The unsigned value is needed for the table lookups below: a plain char may be negative
        // for non-ASCII bytes, and the shift would then give a negative index.
        const auto byte = static_cast<unsigned char>(character);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out.push_back(character);
        } else {
            // Works byte by byte, so a character outside ASCII becomes several groups. "Text 1"
            // gives "Text%201", and é, two bytes in UTF-8, gives "%C3%A9".
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// A slash inside a name is encoded, so the joining slash stays unambiguous: {"A/B", "C"} gives
// "A%2FB/C", while {"A", "B", "C"} gives "A/B/C".
std::string encoded_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t index = 0; index < path.size(); ++index) {
        if (index != 0) {
            out.push_back('/');
        }
        out += percent_encode(path[index]);
    }
    return out;
}

// A count the scan may loop over: a finite number from 0 to `limit`, fraction dropped.
std::optional<std::int64_t> bounded_count(const py::handle& value, double limit) {
    const std::optional<double> number = bridge::finite_number(value, limit);
    // The sign is tested before the fraction is dropped, so -0.5 is refused and does not pass as
    // 0, while 3.9 counts as 3. The limit was checked by finite_number, which keeps the cast and
    // the caller's loop bounded.
    if (!number || *number < 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

Json fusion_row(const char* reason) {
    Json row = Json::object();
    row["kind"] = "Fusion";
    row["reason"] = reason;
    return row;
}

Json track_row(std::int64_t track, const std::string& reason) {
    Json row = Json::object();
    row["kind"] = "Fusion";
    row["track"] = track;
    row["reason"] = reason;
    return row;
}

Json clip_row(const std::string& kind, std::int64_t track, const std::string& clip,
              const std::string& reason) {
    Json row = Json::object();
    row["kind"] = kind;
    row["track"] = track;
    row["clip"] = clip;
    row["reason"] = reason;
    return row;
}

// Takes the record by value so that a caller can move a half-built entry in. The resulting row
// keeps the id, path and frames already filled in, which the shorter clip_row does not have.
Json with_reason(Json record, const std::string& reason) {
    record["reason"] = reason;
    return record;
}

// One clip of a video track as the scan addresses it: whole frames, and an empty clip text when
// the name is unset or unreadable.
struct Item {
    std::int64_t track = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string clip;
};

// Turns timeline items into entries, handles and unsupported rows of a FusionScan owned by the
// caller, which must outlive the scanner. One scanner serves all video tracks of a scan, so ids
// are checked for clashes across the whole timeline.
class FusionScanner {
public:
    explicit FusionScanner(FusionScan& out) : m_out(out) {}

    void composition(const Item& item, std::int64_t index, const py::object& comp) {
        std::vector<WalkRow> rows;
        try {
            // The walk either returns all rows or throws. A composition over a limit or without a
            // tool list therefore gives one unsupported row and no entries, and the scan goes on
            // with the next one.
            rows = _walk_fusion_tools(comp);
        } catch (const ResolveWorkflowError& failure) {
            m_out.unsupported.push_back(clip_row("Fusion", item.track, item.clip, failure.what()));
            return;
        }
        for (const WalkRow& row : rows) {
            // Only the two single-text tools can become entries. Multi-layer text tools get a row
            // that explains why they are left out, and other tools, groups included, are passed
            // over silently.
            if (row.registry_id != "TextPlus" && row.registry_id != "Text3D") {
                if (row.registry_id == "MultiText" || row.registry_id == "MultiTextPlus") {
                    m_out.unsupported.push_back(
                        clip_row(row.registry_id, item.track, item.clip,
                                 "Составные текстовые слои требуют поддерживаемого "
                                 "представления DRP"));
                }
                continue;
            }
            // Joins track, frames, composition index and tool path, for example
            // "fusion:2:100:250:1:Group1/Text1". Colons inside names are percent-encoded, so they
            // cannot be mistaken for the separators.
            const std::string id = "fusion:" + std::to_string(item.track) + ":" +
                                   std::to_string(item.start) + ":" + std::to_string(item.end) +
                                   ":" + std::to_string(index) + ":" + encoded_path(row.path);
            Json record = Json::object();
            record["id"] = id;
            record["kind"] = row.registry_id == "TextPlus" ? "Text+" : "Text3D";
            record["track"] = item.track;
            record["track_type"] = "video";
            record["start"] = item.start;
            record["end"] = item.end;
            record["clip_name"] = item.clip;
            record["source"] = "fusion";
            record["fusion_node"] = row.path.back();
            record["fusion_path"] = row.path;
            record["comp_index"] = index;
            record["input_id"] = "StyledText";

            // Two tools with the same name in the same group share an id, and it could then point
            // at the wrong one. The earlier entry and its handle are withdrawn and the id is
            // blocked, so a third tool with that id is refused too, although the handle is already
            // gone.
            if (m_out.handles.contains(id) || m_blocked.contains(id)) {
                Json& entries = m_out.entries;
                entries.erase(std::remove_if(entries.begin(), entries.end(),
                                             [&](const Json& entry) { return entry["id"] == id; }),
                              entries.end());
                m_out.handles.erase(id);
                m_blocked.insert(id);
                m_out.unsupported.push_back(
                    with_reason(std::move(record), "Неоднозначный адрес узла Fusion"));
                continue;
            }
            // Runs after the clash check, so an ambiguous tool costs no further calls into the
            // editor.
            StaticText proof = _static_text(row.tool, comp);
            if (!proof.text) {
                m_out.unsupported.push_back(with_reason(std::move(record), proof.reason));
                continue;
            }
            // A text of white space alone is left out without a row, since it is neither an entry
            // nor a problem to report.
            if (core::py_strip(*proof.text).empty()) {
                continue;
            }
            record["original_text"] = *proof.text;
            // Starts equal to the original, so an untouched entry describes no change.
            record["new_text"] = *proof.text;
            record["supported"] = true;
            m_out.entries.push_back(std::move(record));
            // The entry itself holds only plain data. The live tool is kept apart under the same
            // id, so both must be added and removed together.
            m_out.handles[id] = bridge::wrap(row.tool);
        }
    }

    // Reads the clip's frames and composition count before opening any composition. Each value
    // that cannot be used ends the clip with one row, because the frames are part of every id.
    void item(std::int64_t track, const py::object& object) {
        const py::object start = bridge::safe_call(object, "GetStart", py::none());
        const py::object end = bridge::safe_call(object, "GetEnd", py::none());
        Item item;
        item.track = track;
        item.clip = bridge::set_text_form(bridge::safe_call(object, "GetName", py::str("")));
        const std::optional<double> start_frame = bridge::finite_number(start, MAX_FRAME);
        const std::optional<double> end_frame = bridge::finite_number(end, MAX_FRAME);
        // A failed call gives None, which is no number, so failures and unusable answers both end
        // here.
        if (!start_frame || !end_frame) {
            m_out.unsupported.push_back(
                clip_row("Fusion", track, item.clip, "API не вернул границы клипа"));
            return;
        }
        item.start = static_cast<std::int64_t>(std::trunc(*start_frame));
        item.end = static_cast<std::int64_t>(std::trunc(*end_frame));
        // The fallback is 0, so an item on which the call fails is treated as having no
        // compositions and gets no row. A row appears only when the call answers with something
        // that is not a usable count.
        const std::optional<std::int64_t> count = bounded_count(
            bridge::safe_call(object, "GetFusionCompCount", py::int_(0)), MAX_COMPOSITIONS);
        if (!count) {
            m_out.unsupported.push_back(clip_row("Fusion", track, item.clip,
                                                 "Не удалось прочитать число композиций Fusion"));
            return;
        }
        // Compositions are numbered from 1 up to and including the count, and the same number goes
        // into the id and comp_index.
        for (std::int64_t index = 1; index <= *count; ++index) {
            const py::object comp =
                bridge::safe_call(object, "GetFusionCompByIndex", py::none(), index);
            if (comp.is_none()) {
                m_out.unsupported.push_back(
                    clip_row("Fusion", track, item.clip,
                             "Недоступна композиция Fusion " + std::to_string(index)));
                // One composition that cannot be opened does not stop the others of the same clip.
                continue;
            }
            composition(item, index, comp);
        }
    }

private:
    FusionScan& m_out;
    // Ids found to be ambiguous. They are never removed, so such an id stays refused until the end
    // of the scan.
    std::set<std::string> m_blocked;
};

} // namespace

// Goes through the video tracks first and then counts subtitles. An ordinary failure in the editor
// ends up as a row or is skipped, so the result holds whatever could be read up to then. Only an
// unreadable video track count ends the scan early, before the subtitles.
FusionScan scan_fusion(const Handle& timeline) {
    FusionScan out;
    const py::object object = bridge::unwrap(timeline);
    // The fallback is None here, so a failed call is reported; the subtitle count below falls back
    // to 0 and a failure there passes quietly.
    const std::optional<std::int64_t> video_tracks =
        bounded_count(bridge::safe_call(object, "GetTrackCount", py::none(), "video"), MAX_TRACKS);
    if (!video_tracks) {
        out.unsupported.push_back(
            fusion_row("Не удалось прочитать видеодорожки через Resolve API"));
        return out;
    }
    FusionScanner scanner(out);
    for (std::int64_t track = 1; track <= *video_tracks; ++track) {
        const py::object items =
            bridge::safe_call(object, "GetItemListInTrack", py::none(), "video", track);
        std::vector<py::object> listed = bridge::values(items);
        // None is tested separately because values() gives an empty list for it as well, and a
        // track that is merely empty must not be reported. A list over the limit is refused whole,
        // not cut short.
        if (items.is_none() || listed.size() > MAX_ITEMS_PER_TRACK) {
            out.unsupported.push_back(track_row(track, "API не вернул элементы видеодорожки"));
            continue;
        }
        for (const py::object& item : listed) {
            scanner.item(track, item);
        }
    }
    const std::optional<std::int64_t> subtitle_tracks = bounded_count(
        bridge::safe_call(object, "GetTrackCount", py::int_(0), "subtitle"), MAX_TRACKS);
    if (subtitle_tracks) {
        for (std::int64_t track = 1; track <= *subtitle_tracks; ++track) {
            const std::size_t count =
                bridge::values(
                    bridge::safe_call(object, "GetItemListInTrack", py::list(), "subtitle", track))
                    .size();
            if (count == 0) {
                continue;
            }
            // Subtitles are not read here. Each track that has some gets a single row with their
            // number, marked api_only.
            Json row = Json::object();
            row["kind"] = "Subtitle";
            row["track"] = track;
            row["count"] = count;
            row["api_only"] = true;
            row["reason"] = std::to_string(count) + " субтитров требуют чтения через DRP";
            out.unsupported.push_back(std::move(row));
        }
    }
    return out;
}

} // namespace editor_link
