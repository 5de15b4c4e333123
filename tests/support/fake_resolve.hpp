// Worlds for the simulated DaVinci Resolve (tests/fakes/resolve): builders of projects,
// timelines, items and Fusion tools, the world file the simulator reads, its journal,
// and the environment that points the engine at it.
//
// A test target that uses it defines ONDRIVEL_FAKE_RESOLVE_DIR (the folder of the
// simulated module) and ONDRIVEL_RESOLVE_ARCHIVE_TOOL ($<TARGET_FILE:resolve_archive>).
#pragma once

#include "core/files.hpp"
#include "core/json.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support::fake_resolve {

using core::Json;

inline const std::string MAIN_UID = "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60";
inline const std::string SECOND_UID = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
inline const std::string PROJECT = "Фильм";
inline const std::string COPY = "Фильм [проверена орфография]";

inline Json text_item(const std::string& name, std::int64_t start, std::int64_t end,
                      const std::string& text) {
    return {{"name", name}, {"start", start}, {"end", end}, {"kind", "text"}, {"text", text}};
}

inline Json media_item(const std::string& name, std::int64_t start, std::int64_t end) {
    return {{"name", name}, {"start", start}, {"end", end}, {"kind", "media"}};
}

inline Json text_plus(const std::string& name, const std::string& text,
                      const std::string& registry = "TextPlus") {
    return {{"name", name}, {"reg", registry}, {"text", text}};
}

inline Json plain_tool(const std::string& name, const std::string& registry) {
    return {{"name", name}, {"reg", registry}};
}

inline Json group(const std::string& name, Json children,
                  const std::string& registry = "GroupOperator") {
    return {{"name", name}, {"reg", registry}, {"children", std::move(children)}};
}

// A Fusion item with one composition; `archive` false keeps the composition out of
// exported archives (its titles are then readable through the Fusion interface only).
inline Json fusion_item(const std::string& name, std::int64_t start, std::int64_t end, Json tools,
                        bool archive = true) {
    return {{"name", name},       {"start", start},
            {"end", end},         {"kind", "fusion"},
            {"archive", archive}, {"comps", Json::array({{{"tools", std::move(tools)}}})}};
}

inline Json subtitle(std::int64_t start, std::int64_t end, const std::string& text) {
    return {{"name", "Subtitle"}, {"start", start}, {"end", end}, {"text", text}};
}

inline Json timeline(const std::string& name, const std::string& uid, Json video,
                     Json subtitles = Json::array()) {
    return {{"name", name},
            {"uid", uid},
            {"video", std::move(video)},
            {"subtitle", std::move(subtitles)}};
}

inline Json project(const std::string& name, Json timelines, const std::string& current) {
    return {{"name", name},
            {"working", {{"current_timeline", current}, {"timelines", std::move(timelines)}}}};
}

// The project "Фильм" with the timelines "Монтаж 1" (current) and "Монтаж 2":
//   V1  a Text title "Превед мир" and a video clip
//   V2  a Fusion title with the Text+ "Template" = "Заголовак" (also in the archive)
//   V3  a Fusion composition kept out of archives: group "Группа" / Text+ "Текст" =
//       "Превет всем" (readable through Fusion only)
//   S1  two subtitles
inline Json sample_project(const std::string& name = PROJECT) {
    Json main = timeline(
        "Монтаж 1", MAIN_UID,
        Json::array(
            {Json::array({text_item("Text", 86400, 86520, "Превед мир"),
                          media_item("A001_C002.mov", 86520, 86760)}),
             Json::array({fusion_item("Fusion Title", 86600, 86696,
                                      Json::array({text_plus("Template", "Заголовак")}))}),
             Json::array({fusion_item(
                 "Титры", 86400, 86500,
                 Json::array({group("Группа", Json::array({text_plus("Текст", "Превет всем")}))}),
                 false)})}),
        Json::array({Json::array(
            {subtitle(86400, 86448, "Привет, мир"), subtitle(86448, 86496, "Вторая строка")})}));
    Json second = timeline("Монтаж 2", SECOND_UID,
                           Json::array({Json::array({text_item("Text", 0, 100, "Другой титр")})}));
    return project(name, Json::array({main, second}), MAIN_UID);
}

// Ids of the sample project's titles in a live scan: the Rich title on V1 (an archive row)
// and the Text+ "Группа/Текст" on V3 (a Fusion row).
inline const std::string MAIN_MEMBER = "SeqContainer/" + MAIN_UID + ".xml";
inline const std::string RICH_ID = "legacy:" + MAIN_MEMBER + ":" + MAIN_UID + "-v1-0";
inline const std::string FUSION_ID =
    "fusion:3:86400:86500:1:%D0%93%D1%80%D1%83%D0%BF%D0%BF%D0%B0/%D0%A2%D0%B5%D0%BA%D1%81%D1%82";

class FakeResolve {
public:
    explicit FakeResolve(const std::filesystem::path& folder)
        : m_folder(folder), m_world_file(folder / "resolve-world.json"),
          m_journal_file(folder / "resolve-journal.jsonl") {
        world = {{"journal_file", m_journal_file.string()},
                 {"archive_tool", ONDRIVEL_RESOLVE_ARCHIVE_TOOL},
                 {"reachable", true},
                 {"manager", true},
                 {"current_project", PROJECT},
                 {"projects", Json::array({sample_project()})},
                 {"faults", Json::array()},
                 {"hooks", Json::array()}};
    }

    // The world as the test sets it; written by save().
    Json world;

    void save() const {
        const std::filesystem::path temporary = m_world_file.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << world.dump();
        }
        std::filesystem::rename(temporary, m_world_file);
    }
    // The world as the simulator left it.
    Json load() const { return Json::parse(core::read_file(m_world_file, 1u << 28)); }

    void add_fault(Json fault) { world["faults"].push_back(std::move(fault)); }
    void add_hook(Json hook) { world["hooks"].push_back(std::move(hook)); }

    // Every call the simulator answered, in order.
    std::vector<Json> journal() const {
        std::vector<Json> entries;
        std::ifstream in(m_journal_file);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                entries.push_back(Json::parse(line));
            }
        }
        return entries;
    }
    void clear_journal() const { std::filesystem::remove(m_journal_file); }

    // The environment of a process that should reach the simulator.
    std::map<std::string, std::string> environment() const {
        return {{"RESOLVE_SCRIPT_API", ONDRIVEL_FAKE_RESOLVE_DIR},
                {"ONDRIVEL_FAKE_RESOLVE", m_world_file.string()}};
    }
    // Points this process at the simulator.
    void export_environment() const {
        for (const auto& [name, value] : environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    const std::filesystem::path& world_file() const { return m_world_file; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_world_file;
    std::filesystem::path m_journal_file;
};

// The working state of a project in a world the simulator wrote; null when absent.
inline Json project_state(const Json& world, const std::string& name,
                          const char* state = "working") {
    for (const Json& project : world.at("projects")) {
        if (project.at("name") == name) {
            return project.at(state);
        }
    }
    return nullptr;
}

// The item `index` (from 0) of video track `track` (from 1) of a timeline of a state.
inline const Json& video_item(const Json& state, std::size_t track, std::size_t index,
                              const std::string& uid = MAIN_UID) {
    for (const Json& timeline : state.at("timelines")) {
        if (timeline.at("uid") == uid) {
            return timeline.at("video").at(track - 1).at(index);
        }
    }
    throw std::runtime_error("no timeline " + uid);
}

// The text of the tool at `path` (names from the top level down) in an item's first
// composition.
inline std::string tool_text(const Json& item, const std::vector<std::string>& path) {
    const Json* tools = &item.at("comps").at(0).at("tools");
    const Json* tool = nullptr;
    for (const std::string& name : path) {
        if (tool != nullptr) {
            tools = &tool->at("children");
        }
        tool = nullptr;
        for (const Json& candidate : *tools) {
            if (candidate.at("name") == name) {
                tool = &candidate;
            }
        }
        if (tool == nullptr) {
            throw std::runtime_error("no tool " + name);
        }
    }
    return tool->at("text").get<std::string>();
}

// The projects whose tools got a SetInput call, each once, as the journal shows them.
inline std::set<std::string> projects_written(const std::vector<Json>& journal) {
    std::set<std::string> projects;
    for (const Json& entry : journal) {
        if (entry.at("method") == "SetInput" && entry.at("project").is_string()) {
            projects.insert(entry.at("project").get<std::string>());
        }
    }
    return projects;
}

// Whether the journal shows `project` saved while open before its first export.
inline bool saved_before_export(const std::vector<Json>& journal, const std::string& project) {
    bool saved = false;
    for (const Json& entry : journal) {
        if (entry.at("method") == "SaveProject" && entry.at("current") == project) {
            saved = true;
        }
        if (entry.at("method") == "ExportProject" && entry.at("args").at(0) == project) {
            return saved;
        }
    }
    return false;
}

// The names of the projects in the world's folder, in order.
inline std::vector<std::string> project_names(const Json& world) {
    std::vector<std::string> names;
    for (const Json& project : world.at("projects")) {
        names.push_back(project.at("name").get<std::string>());
    }
    return names;
}

} // namespace test_support::fake_resolve
