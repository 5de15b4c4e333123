// resolve_archive: the project archives of the simulated DaVinci Resolve
// (tests/fakes/resolve/DaVinciResolveScript.py).
//
//   resolve_archive write OUT.drp [--corrupt]   project state JSON on stdin -> a .drp
//   resolve_archive read IN.drp                 a .drp -> project state JSON on stdout
//
// "write" builds the archive with the test fixture builders: one sequence member per
// timeline ("SeqContainer/<unique id>.xml"), linked from a media-pool timeline, with a
// Rich title per Text item, a composition per Fusion item, subtitle clips, and the
// project state itself as a non-XML member, so that an import restores what an archive
// cannot hold (animation, expressions, compositions kept out of the archive).
// "read" takes that state back and lays the texts the archive holds over it: what an
// edited archive says wins, as it does when the editor imports a project.
#include "composition_fixture.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"
#include "drp_fixture.hpp"
#include "titled_drp_fixture.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using core::Json;
namespace fx = test_support::fusion;

// The writer stores the state under this name and the reader searches for it, so both sides depend
// on the same spelling.
constexpr std::string_view STATE_MEMBER = "Simulator/project.json";

// Code points above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
// bits give D83D and whose lower ten bits give DE00.
std::u16string to_u16(const std::string& text) {
    std::u16string out;
    for (char32_t code : core::to_u32(text)) {
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// Accepts ASCII letters, digits and underscores, with no digit in front. An empty name is refused,
// so tool_key puts it in brackets too.
bool is_identifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// Text1 stays a bare key, while a name such as "My Title" has a space and becomes a bracketed
// string key.
std::string tool_key(const std::string& name) {
    return is_identifier(name) ? name : "[" + fx::lua_string(name) + "]";
}

// A tool of the state as the composition's tools text writes it.
std::string tool_text(const Json& tool) {
    const std::string name = tool.value("name", std::string("Tool"));
    const std::string registry = tool.value("reg", std::string("TextPlus"));
    // A tool with children is written as a group, and the recursion keeps the nesting at any
    // depth. Its own text and input are not looked at, and a registry other than MacroOperator
    // ends up as GroupOperator.
    if (tool.contains("children")) {
        std::vector<std::string> children;
        for (const Json& child : tool["children"]) {
            children.push_back(tool_text(child));
        }
        return fx::group(tool_key(name), children,
                         registry == "MacroOperator" ? "MacroOperator" : "GroupOperator");
    }
    // Only the two text tools carry a text here; the others are written with an empty body under
    // their own registry name.
    if (registry != "TextPlus" && registry != "Text3D") {
        return fx::tool(tool_key(name), "", registry);
    }
    const std::string text = tool.value("text", std::string());
    const Json input = tool.value("input", Json::object());
    // One of these signs is enough: an expression string, a connection, keyframes or samples. A
    // missing expression reads as null, which is not a string.
    const bool driven = core::Json(input.value("expression", Json())).is_string() ||
                        input.value("connected", false) || input.value("keyframes", false) ||
                        tool.contains("samples");
    if (driven) {
        // The input points at a source instead of holding a literal, so the static text is left
        // out of the composition. It survives in the state member.
        return fx::tool(tool_key(name),
                        "StyledText = Input { SourceOp = \"Driver\", Source = \"Value\", },",
                        registry);
    }
    return fx::text_plus(tool_key(name), fx::lua_string(text), registry);
}

// Track numbers start at 1 and items at 0, so the first clip of the first video track of "abc" is
// "abc-v1-0". The writer stores these ids and item_of rebuilds them to find an item again, so a
// change here has to serve both.
std::string clip_id(const std::string& uid, const std::string& type, std::size_t track,
                    std::size_t item) {
    return uid + "-" + type + std::to_string(track) + "-" + std::to_string(item);
}

// Turns each timeline of the state into one sequence plus the media-pool timeline that links to
// it, then adds the whole state as an extra member. A state without "timelines", or a timeline
// without "uid", throws, and main reports it with status 1.
test_support::DrpProject build_project(const Json& state, const std::string& name) {
    test_support::DrpProject project;
    project.project_name = name;
    project.media_dat = false;
    project.cube = false;
    for (const Json& timeline : state.at("timelines")) {
        const std::string uid = timeline.at("uid").get<std::string>();
        test_support::DrpSequence sequence;
        sequence.uuid = uid;
        std::size_t track_number = 0;
        for (const Json& items : timeline.value("video", Json::array())) {
            // Counted for an empty track as well, so the number follows the position in the state,
            // just as in item_of.
            ++track_number;
            test_support::DrpTrack track;
            track.db_id = uid + "-track-v" + std::to_string(track_number);
            track.name = "Video " + std::to_string(track_number);
            std::size_t index = 0;
            for (const Json& item : items) {
                test_support::DrpClip clip;
                clip.db_id = clip_id(uid, "v", track_number, index++);
                clip.name = item.value("name", std::string());
                const std::int64_t start = item.value("start", std::int64_t{0});
                clip.start = std::to_string(start);
                // The state holds start and end, the clip start and length: 24 to 72 gives a
                // duration of 48. A missing end falls back to the start and gives 0.
                clip.duration = std::to_string(item.value("end", start) - start);
                const std::string kind = item.value("kind", std::string("media"));
                const Json comps = item.value("comps", Json::array());
                if (kind == "text") {
                    clip.kind = test_support::DrpClip::Kind::rich_title;
                    clip.pretty_type = "Text";
                    clip.effect_hex =
                        test_support::rich_title_hex(to_u16(item.value("text", std::string())));
                } else if (kind == "fusion" && item.value("archive", true) && !comps.empty()) {
                    // Reached only when the item has a composition and "archive" is not false.
                    // Other Fusion items fall through to the media branch and keep their
                    // composition in the state member alone.
                    clip.kind = test_support::DrpClip::Kind::fusion_title;
                    clip.pretty_type = "Fusion Title";
                    std::vector<std::string> tools;
                    // Only the first composition goes into the archive, which is why read_archive
                    // puts edited tool texts back into comps[0].
                    for (const Json& tool : comps[0].value("tools", Json::array())) {
                        tools.push_back(tool_text(tool));
                    }
                    clip.composition_hex = fx::export_payload(fx::tools_text(tools));
                } else {
                    clip.kind = test_support::DrpClip::Kind::media;
                    clip.pretty_type = kind == "fusion" ? "Fusion Composition" : "Video";
                }
                track.clips.push_back(std::move(clip));
            }
            sequence.video_tracks.push_back(std::move(track));
        }
        // Subtitle tracks count from 1 again; the "s" in the clip id keeps them apart from video
        // tracks of the same number.
        track_number = 0;
        for (const Json& items : timeline.value("subtitle", Json::array())) {
            ++track_number;
            test_support::DrpTrack track;
            track.db_id = uid + "-track-s" + std::to_string(track_number);
            track.name = "Subtitle " + std::to_string(track_number);
            std::size_t index = 0;
            for (const Json& item : items) {
                test_support::DrpClip clip;
                clip.kind = test_support::DrpClip::Kind::subtitle;
                clip.db_id = clip_id(uid, "s", track_number, index++);
                clip.name = item.value("name", std::string("Subtitle"));
                const std::int64_t start = item.value("start", std::int64_t{0});
                clip.start = std::to_string(start);
                clip.duration = std::to_string(item.value("end", start) - start);
                clip.subtitle_text = item.value("text", std::string());
                track.clips.push_back(std::move(clip));
            }
            sequence.subtitle_tracks.push_back(std::move(track));
        }
        project.sequences.push_back(std::move(sequence));
        // All ids derive from the timeline's uid, and sequence_ref repeats the uuid given to the
        // sequence above, which ties the two together.
        test_support::DrpTimeline link;
        link.name = timeline.value("name", std::string());
        link.db_id = uid + "-timeline";
        link.sequence_db_id = uid + "-sequence";
        link.sequence_ref = uid;
        link.link = test_support::SequenceLink::fields_blob;
        project.timelines.push_back(std::move(link));
    }
    // The unchanged state travels along, including what the clips above leave out, so reading can
    // start from it.
    test_support::ZipMember member;
    member.name = std::string(STATE_MEMBER);
    member.data = state.dump(1);
    project.extra_members.push_back(std::move(member));
    return project;
}

// Expects an object on stdin with the required key "state" and an optional "name" for the project.
// Parsing and building come before the target is written, so bad input throws without touching it.
int write_archive(const std::string& target, bool corrupt) {
    std::string input;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        input.append(buffer, got);
    }
    const Json request = Json::parse(input);
    std::vector<test_support::ZipMember> members = test_support::drp_members(
        build_project(request.at("state"), request.value("name", std::string())));
    // Only the recorded checksum of the first member is replaced; its data stays as built, so the
    // two no longer agree.
    if (corrupt && !members.empty()) {
        members.front().recorded_crc = 0xDEADBEEFu;
    }
    test_support::write_zip(target, members);
    return 0;
}

// The item at `clip id` of the state, found by regenerating the ids.
Json* item_of(Json& state, const std::string& member, const std::string& id) {
    for (Json& timeline : state["timelines"]) {
        const std::string uid = timeline.at("uid").get<std::string>();
        // The sequence file name carries the uid, so a clip is searched only in the timeline whose
        // sequence holds it.
        if (member != "SeqContainer/" + uid + ".xml") {
            continue;
        }
        for (const char* type : {"video", "subtitle"}) {
            std::size_t track = 0;
            for (Json& items : timeline[type]) {
                ++track;
                for (std::size_t index = 0; index < items.size(); ++index) {
                    if (clip_id(uid, type == std::string("video") ? "v" : "s", track, index) ==
                        id) {
                        // Points into the caller's state, so that writing through it changes the
                        // state itself. It holds only until the array around it grows or shrinks.
                        return &items[index];
                    }
                }
            }
        }
    }
    return nullptr;
}

// Follows a path of tool names from the outermost group inward: ["Group1", "Text1"] finds Group1
// at depth 0 and Text1 among its children at depth 1. An empty path, or a value that is no array,
// finds nothing.
Json* tool_at(Json& tools, const Json& path, std::size_t depth = 0) {
    if (!path.is_array() || depth >= path.size()) {
        return nullptr;
    }
    for (Json& tool : tools) {
        if (tool.value("name", std::string()) != path[depth].get<std::string>()) {
            continue;
        }
        if (depth + 1 == path.size()) {
            return &tool;
        }
        if (tool.contains("children")) {
            // The first group with the wanted name decides: its result is returned even when null,
            // and later siblings of the same name are not tried.
            return tool_at(tool["children"], path, depth + 1);
        }
    }
    return nullptr;
}

// Starts from the stored state, overlays the titles that inspect_drp finds in the archive, and
// prints the result. Items without such a title keep their stored text.
int read_archive(const std::string& source) {
    Json state;
    {
        drp_edits::ZipReader reader(source);
        for (std::size_t index = 0; index < reader.entries().size(); ++index) {
            if (reader.entries()[index].name == STATE_MEMBER) {
                // The loop goes on after a hit, so with two members of this name the later one
                // counts.
                state = Json::parse(reader.read(index, 1u << 28));
            }
        }
    }
    if (state.is_null()) {
        std::cerr << "resolve_archive: no project state in " << source << "\n";
        return 1;
    }
    const Json document = drp_edits::inspect_drp(source);
    for (const Json& title : document.at("titles")) {
        const std::string member = title.value("sequence_file", std::string());
        // The container's id stands in when a title has no clip id of its own.
        const std::string clip = title.value("clip_id", title.value("container_id", std::string()));
        Json* item = item_of(state, member, clip);
        // A title that matches no item of the state is skipped, not treated as an error.
        if (item == nullptr) {
            continue;
        }
        const std::string text = title.at("original_text").get<std::string>();
        // A title with a path belongs to a tool inside a composition, one without it to the item
        // itself. A path that leads to no tool changes nothing.
        if (title.contains("fusion_path") && item->contains("comps") && !(*item)["comps"].empty()) {
            if (Json* tool = tool_at((*item)["comps"][0]["tools"], title["fusion_path"])) {
                (*tool)["text"] = text;
            }
        } else if (!title.contains("fusion_path")) {
            (*item)["text"] = text;
        }
    }
    // Printed compactly on one line; diagnostics go to stderr, so stdout holds JSON alone.
    std::cout << state.dump() << "\n";
    return 0;
}

} // namespace

// Ends with 0 when the command is done, 1 when it fails and 2 for a wrong call. Exceptions from
// either command arrive here and become a message with status 1.
int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "write" && argc >= 3) {
            return write_archive(argv[2], argc > 3 && std::string(argv[3]) == "--corrupt");
        }
        if (command == "read" && argc == 3) {
            return read_archive(argv[2]);
        }
        std::cerr << "usage: resolve_archive write OUT.drp [--corrupt] | read IN.drp\n";
        return 2;
    } catch (const std::exception& failure) {
        std::cerr << "resolve_archive: " << failure.what() << "\n";
        return 1;
    }
}
