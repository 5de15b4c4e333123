// The carrier scan of one member: the track map and DbId counts, the carrier walk with
// its context and per-carrier failure guard, the sweep for text elements without a
// carrier, and the ambiguous-id pass.
#include "carrier_scan/carrier_scan.hpp"

#include "comp_codec/comp_codec.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "drp_codecs/effect_envelope.hpp"
#include "drp_codecs/rich_text.hpp"
#include "span_xml/span_xml.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace carrier_scan {

namespace {

using core::Json;
using span_xml::Element;
using span_xml::Span;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

constexpr const char* NESTED_MARKUP_REASON =
    "Поле титра содержит вложенные XML-элементы: правка удалила бы их";

bool is_carrier_tag(std::string_view tag) {
    return tag == "EffectFiltersBA" || tag == "CompositionBA" || tag == "FusionCompBA" ||
           contains(SUBTITLE_FIELDS, tag);
}

// A view into the element's attribute: the tree outlives every use.
std::string_view db_id(const Element& element) {
    const std::string* value = element.get("DbId");
    return value == nullptr ? std::string_view() : std::string_view(*value);
}

// Whether `text`, lower-cased in ASCII, contains `lower_needle` (lower-case ASCII).
bool contains_ascii_lower(std::string_view text, std::string_view lower_needle) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower_needle.size() > text.size()) {
        return false;
    }
    for (std::size_t start = 0; start + lower_needle.size() <= text.size(); ++start) {
        std::size_t matched = 0;
        while (matched < lower_needle.size() &&
               lower(text[start + matched]) == lower_needle[matched]) {
            ++matched;
        }
        if (matched == lower_needle.size()) {
            return true;
        }
    }
    return false;
}

// Whether py_strip(text) is empty. A text that begins and ends with a visible ASCII
// character is answered without the copy that py_strip makes of a whole payload.
bool strips_to_empty(std::string_view text) {
    const auto visible = [](char c) { return c > ' ' && c < '\x7F'; };
    if (!text.empty() && visible(text.front()) && visible(text.back())) {
        return false;
    }
    return core::py_strip(text).empty();
}

// The text of a direct child, or nothing when there is no such child.
std::optional<std::string> child_text(const Element& element, std::string_view tag) {
    const Element* child = element.find(tag);
    if (child == nullptr) {
        return std::nullopt;
    }
    return child->text;
}

struct Track {
    std::string type;
    std::int64_t number = 0;
};

// The nearest clip, owner and track at or above one element, and whether a tag at or
// above it names subtitles or captions. Kept for the open elements of the walk only, so
// every element costs the same however deep it lies.
struct Surroundings {
    const Span* span = nullptr;
    const Element* clip = nullptr;
    const Element* owner = nullptr;
    const Track* track = nullptr;
    bool subtitle_tag = false;
};

// What the carrier walk needs of one carrier's surroundings.
struct Context {
    Json base = Json::object();
    const Element* owner = nullptr;
    const Element* clip = nullptr;
};

bool is_ascii_hex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Coordinates of a clip child: a decimal integer, white space and a sign allowed. Exports
// also write audio durations as the frame count, "|" and a hexadecimal suffix; the count
// is what the clip lasts.
std::int64_t coordinate(const std::optional<std::string>& text) {
    std::optional<std::int64_t> value;
    if (text) {
        const std::string_view whole = *text;
        const std::size_t bar = whole.find('|');
        if (bar == std::string_view::npos) {
            value = core::py_int(whole);
        } else if (is_ascii_hex(core::py_strip(whole.substr(bar + 1)))) {
            value = core::py_int(whole.substr(0, bar));
        }
    }
    if (!value) {
        drp_codecs::UnsupportedTitleError error("Некорректные координаты элемента");
        error.set_cause(std::make_exception_ptr(core::ValueError(
            "invalid literal for int() with base 10: " + core::py_repr(Json(text.value_or(""))))));
        throw error;
    }
    return *value;
}

// What an element hands down to its descendants: itself where it is a clip, an owner or
// a track, else what its parent handed down.
Surroundings surroundings_below(const Span& span, const Surroundings& above,
                                const std::unordered_map<const Element*, Track>& track_map) {
    const Element& element = *span.element;
    Surroundings own = above;
    own.span = &span;
    if (element.find("Start") != nullptr && element.find("Duration") != nullptr) {
        own.clip = &element;
    }
    if (!db_id(element).empty()) {
        own.owner = &element;
    }
    if (const auto found = track_map.find(&element); found != track_map.end()) {
        own.track = &found->second;
    }
    own.subtitle_tag = above.subtitle_tag || contains_ascii_lower(span.tag, "subtitle") ||
                       contains_ascii_lower(span.tag, "caption");
    return own;
}

// The context of a carrier from what its ancestors handed down (nothing for the root).
Context context(std::size_t index, const std::string& filename, const Surroundings& above) {
    Context out;
    out.clip = above.clip;
    out.owner = above.owner;
    const Track* track = above.track;
    Json& base = out.base;
    base["sequence_file"] = filename;
    base["source"] = "drp";
    base["video_track"] = track != nullptr ? track->number : 0;
    base["track_type"] = track != nullptr ? track->type : std::string("media");
    base["container_id"] =
        out.owner != nullptr ? std::string(db_id(*out.owner)) : "node-" + std::to_string(index);
    base["carrier_index"] = index;
    base["start_frame_raw"] = 0;
    base["duration_frames"] = 0;
    base["clip_name"] = "";
    if (out.clip != nullptr) {
        base["start_frame_raw"] = coordinate(child_text(*out.clip, "Start"));
        base["duration_frames"] = coordinate(child_text(*out.clip, "Duration"));
        std::string name;
        for (const char* tag : {"UserDefinedName", "Name", "PrettyType"}) {
            const auto text = child_text(*out.clip, tag);
            if (text && !text->empty()) {
                name = *text;
                break;
            }
        }
        base["clip_name"] = name.empty() ? std::string(out.clip->tag) : name;
        base["clip_id"] = std::string(db_id(*out.clip));
    }
    return out;
}

// comp_index of a Fusion record: the number of a composition key "<digits>_data" plus one.
std::optional<std::int64_t> comp_index(const std::string& key) {
    static constexpr std::string_view suffix = "_data";
    if (key.size() <= suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::u32string digits = core::to_u32(key.substr(0, key.size() - suffix.size()));
    std::int64_t value = 0;
    for (const char32_t digit : digits) {
        if (u_charType(static_cast<UChar32>(digit)) != U_DECIMAL_DIGIT_NUMBER) {
            return std::nullopt;
        }
        const int digit_value = u_charDigitValue(static_cast<UChar32>(digit));
        if (value > (INT64_MAX - 1 - digit_value) / 10) {
            return std::nullopt; // beyond any real part count
        }
        value = value * 10 + digit_value;
    }
    return value + 1;
}

// Moves the keys of `entry` into `record`, keeping the place of keys it already has.
void merge_into(Json& record, Json&& entry) {
    for (auto& [key, value] : entry.items()) {
        record[key] = std::move(value);
    }
}

} // namespace

XmlScan scan_xml(std::string_view xml, const std::string& filename) {
    return scan_xml(span_xml::parse_with_spans(xml), filename);
}

XmlScan scan_xml(const span_xml::SpannedXml& parsed, const std::string& filename) {
    return scan_xml(parsed, filename, ScanXmlOptions{});
}

XmlScan scan_xml(const span_xml::SpannedXml& parsed, const std::string& filename,
                 const ScanXmlOptions& options) {

    std::unordered_map<const Element*, Track> track_map;
    for (const Element& element : parsed.tree.elements) {
        const char* type = element.tag == "VideoTrackVec"      ? "video"
                           : element.tag == "SubtitleTrackVec" ? "subtitle"
                           : element.tag == "AudioTrackVec"    ? "audio"
                                                               : nullptr;
        if (type == nullptr) {
            continue;
        }
        std::int64_t number = 0;
        for (const Element* child : element.children) {
            if (child->tag != "Element") {
                continue;
            }
            for (const Element* track : child->children) {
                if (track->tag == "Sm2TiTrack") {
                    track_map[track] = Track{type, ++number};
                }
            }
        }
    }

    XmlScan scan;
    scan.carrier_contents = options.carrier_contents;
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const Element& element : parsed.tree.elements) {
        if (const std::string_view id = db_id(element); !id.empty()) {
            ++counts[id];
        }
    }
    std::unordered_set<const Element*> found_containers;

    // The open elements of the document-order walk, innermost last.
    std::vector<Surroundings> open;
    std::size_t index = 0;
    for (const Span& span : parsed.spans) {
        const std::size_t span_index = index++;
        while (!open.empty() && open.back().span != span.parent) {
            open.pop_back();
        }
        const Surroundings above = open.empty() ? Surroundings{} : open.back();
        open.push_back(surroundings_below(span, above, track_map));
        if (!is_carrier_tag(span.tag)) {
            continue;
        }
        // A blank carrier (an audio clip's empty effect list, say) is no title at all,
        // whatever its clip's coordinates hold.
        const std::string& encoded = span.element->text;
        if (strips_to_empty(encoded)) {
            continue;
        }
        Context where;
        try {
            where = context(span_index, filename, above);
        } catch (const drp_codecs::UnsupportedTitleError&) {
            Json row = Json::object();
            row["id"] = "node-" + std::to_string(span_index);
            row["sequence_file"] = filename;
            row["reason"] = "Некорректные координаты элемента";
            row["kind"] = "Text";
            scan.unsupported.push_back(std::move(row));
            continue;
        }
        const Json& base = where.base;
        const std::string container_id = base["container_id"].get<std::string>();
        std::string pretty;
        if (where.clip != nullptr) {
            pretty = core::ascii_lower(child_text(*where.clip, "PrettyType").value_or(""));
        }
        const bool subtitle = base["track_type"] == "subtitle" || above.subtitle_tag;
        const bool textual = contains(TEXT_GENERATORS, pretty) || subtitle;

        try {
            Json entries = Json::array();
            std::string type;
            if (span.tag == "EffectFiltersBA") {
                // One decode serves the text and the run count: it is what extract_text
                // does, and its refusals still reach the guard below.
                std::string text;
                drp_codecs::RichHit hit;
                try {
                    const drp_codecs::DecodedEffect decoded = drp_codecs::decode_effect(encoded);
                    hit = drp_codecs::rich_blob_and_path(decoded.payload);
                    text = drp_codecs::text_in_rich_blob(hit.blob).text;
                } catch (const core::ValueError&) {
                    if (!textual || pretty == "text+" || pretty == "textplus" ||
                        pretty == "text3d") {
                        continue;
                    }
                    throw;
                } catch (const core::RuntimeError&) {
                    if (!textual || pretty == "text+" || pretty == "textplus" ||
                        pretty == "text3d") {
                        continue;
                    }
                    throw;
                }
                const std::size_t runs = drp_codecs::rich_runs(hit.blob).size();
                Json entry = Json::object();
                entry["id"] = container_id;
                entry["kind"] = subtitle ? "Subtitle" : "Text";
                entry["original_text"] = text;
                entry["formatting_runs"] = runs;
                entry["editable"] = true;
                entries.push_back(std::move(entry));
                type = "rich";
            } else if (span.tag == "CompositionBA" || span.tag == "FusionCompBA") {
                for (Json entry : comp_codec::scan_composition(encoded)) {
                    const Json local_id = entry["id"];
                    entry["local_id"] = local_id;
                    entry["id"] = container_id + ":fusion:" + std::to_string(span_index) + ":" +
                                  core::py_str(local_id);
                    const auto node = entry.find("node_name");
                    entry["fusion_node"] =
                        node != entry.end() && !node->is_null() ? *node : Json("");
                    const auto tool_path = entry.find("tool_path");
                    const auto node_path = entry.find("node_path");
                    if (tool_path != entry.end() && core::py_truthy(*tool_path)) {
                        entry["fusion_path"] = *tool_path;
                    } else if (node_path != entry.end() && core::py_truthy(*node_path)) {
                        entry["fusion_path"] = *node_path;
                    } else {
                        entry["fusion_path"] = Json::array();
                    }
                    const auto key = entry.find("composition_key");
                    const std::string key_text =
                        key == entry.end() || key->is_null() ? std::string() : core::py_str(*key);
                    if (const auto number = comp_index(key_text)) {
                        entry["comp_index"] = *number;
                    }
                    entries.push_back(std::move(entry));
                }
                type = "fusion";
            } else {
                if (!subtitle || !span.element->children.empty()) {
                    continue;
                }
                Json entry = Json::object();
                entry["id"] = container_id + ":subtitle:" + std::to_string(span_index);
                entry["kind"] = "Subtitle";
                entry["original_text"] = encoded;
                entry["editable"] = true;
                entries.push_back(std::move(entry));
                type = "subtitle_xml";
            }
            // A rewrite replaces the whole content of a payload carrier, so child elements
            // after its hex text would be lost: its titles are shown but not edited.
            if (type != "subtitle_xml" && !span.element->children.empty()) {
                for (Json& entry : entries) {
                    if (entry.contains("reason")) {
                        continue; // read-only already, with its own reason
                    }
                    // The reason stands where a read-only Fusion input has its own.
                    Json marked = Json::object();
                    for (auto& [key, value] : entry.items()) {
                        marked[key] = key == "editable"    ? Json(false)
                                      : key == "read_only" ? Json(true)
                                                           : std::move(value);
                        if (key == (entry.contains("read_only") ? "read_only" : "editable")) {
                            marked["reason"] = NESTED_MARKUP_REASON;
                        }
                    }
                    entry = std::move(marked);
                }
            }
            if (!entries.empty()) {
                const auto count = counts.find(container_id);
                if (count != counts.end() && count->second > 1) {
                    throw drp_codecs::UnsupportedTitleError("Неоднозначный повторяющийся DbId: " +
                                                            container_id);
                }
            }
            CarrierRecord& carrier = scan.carriers[span_index];
            carrier = CarrierRecord{std::string(span.tag),
                                    span.start,
                                    span.content_start,
                                    span.content_end,
                                    span.end,
                                    type,
                                    options.carrier_contents ? encoded : std::string(),
                                    Json::array()};
            for (Json& entry : entries) {
                Json record = base;
                merge_into(record, std::move(entry));
                record["carrier"] = type;
                record["new_text"] = record["original_text"];
                const auto editable = record.find("editable");
                const bool supported = editable == record.end() || core::py_truthy(*editable);
                record["supported"] = supported;
                if (supported) {
                    if (options.carrier_contents) {
                        carrier.entries.push_back(record);
                    }
                    scan.titles.push_back(std::move(record));
                } else {
                    scan.unsupported.push_back(std::move(record));
                }
            }
        } catch (const std::exception& failure) {
            // Value and runtime errors of one carrier become its row; anything else is
            // not this carrier's problem and leaves the scan.
            if (dynamic_cast<const core::ValueError*>(&failure) == nullptr &&
                dynamic_cast<const core::RuntimeError*>(&failure) == nullptr) {
                throw;
            }
            scan.carriers.erase(span_index);
            Json row = base;
            row["id"] = container_id;
            row["kind"] = span.tag.find("Comp") != std::string::npos ? "Fusion"
                          : subtitle                                 ? "Subtitle"
                                                                     : "Text";
            row["reason"] = failure.what();
            scan.unsupported.push_back(std::move(row));
            if (where.clip != nullptr) {
                found_containers.insert(where.clip);
            } else if (where.owner != nullptr) {
                found_containers.insert(where.owner);
            }
        }
    }

    // Text elements that no carrier row names.
    std::unordered_set<std::string> recorded;
    for (const Json* rows : {&scan.titles, &scan.unsupported}) {
        for (const Json& row : *rows) {
            const auto clip_id = row.find("clip_id");
            if (clip_id != row.end() && clip_id->is_string() &&
                !clip_id->get_ref<const std::string&>().empty()) {
                recorded.insert(clip_id->get<std::string>());
            } else if (const auto container = row.find("container_id"); container != row.end()) {
                recorded.insert(core::py_str(*container));
            }
        }
    }
    for (const Span& span : parsed.spans) {
        const Element& element = *span.element;
        const std::string_view id = db_id(element);
        if (id.empty() || element.find("Start") == nullptr) {
            continue;
        }
        const auto pretty = child_text(element, "PrettyType");
        if (!pretty || !contains(TEXT_GENERATORS, core::ascii_lower(*pretty)) ||
            recorded.count(std::string(id)) != 0 || found_containers.count(&element) != 0) {
            continue;
        }
        Json row = Json::object();
        row["id"] = std::string(id);
        row["sequence_file"] = filename;
        row["kind"] = *pretty;
        row["reason"] = "Текстовый элемент не содержит распознанного редактируемого поля";
        scan.unsupported.push_back(std::move(row));
    }

    // One id on several titles: none of them can be addressed safely.
    std::unordered_map<std::string, std::size_t> id_counts;
    for (const Json& title : scan.titles) {
        ++id_counts[core::py_str(title["id"])];
    }
    if (std::any_of(id_counts.begin(), id_counts.end(),
                    [](const auto& entry) { return entry.second > 1; })) {
        Json kept = Json::array();
        for (Json& title : scan.titles) {
            if (id_counts[core::py_str(title["id"])] > 1) {
                Json row = title;
                row["reason"] = "Неоднозначный повторяющийся идентификатор текста";
                scan.unsupported.push_back(std::move(row));
            } else {
                kept.push_back(std::move(title));
            }
        }
        scan.titles = std::move(kept);
    }
    return scan;
}

} // namespace carrier_scan
