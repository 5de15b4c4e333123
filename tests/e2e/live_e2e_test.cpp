// The live road over the engine's pipes, with the simulated Resolve: the scan of the
// active timeline, manual edits of an archive title and of a Fusion title, the apply
// through a corrected copy, each place where an apply can stop, and the timeline watcher.
#include "case_name.hpp"
#include "child_process.hpp"
#include "core/json.hpp"
#include "engine_pipe.hpp"
#include "fake_resolve.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

using test_support::PrintTo;

using core::Json;
namespace fake = test_support::fake_resolve;

// The uncompressed members of an archive, read by the fixture's own reader.
std::map<std::string, std::string> member_contents(const std::filesystem::path& path) {
    std::map<std::string, std::string> contents;
    for (const auto& record : test_support::read_zip_records(test_support::read_bytes(path))) {
        // Stored data is used directly and other methods are inflated, so the comparison is about
        // content and not about how it was packed. The later of two equal names wins.
        contents[record.name] = record.method == test_support::ZIP_STORED
                                    ? record.stored_data
                                    : test_support::raw_inflate(record.stored_data);
    }
    return contents;
}

// Fixture that joins a simulated Resolve and an engine process. They share the simulated editor's
// world, which SetUp saves. The engine is not started there: each test calls start() itself and
// can note the state of the world first.
class LiveEngine : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder / "data");
        std::filesystem::create_directories(folder / "home");
        // Only the path is set here. The folder is not created, and backup_files() treats its
        // absence as an empty list.
        backups = folder / "home" / "Ondrivel_Backups";
        editor.save();
    }
    void TearDown() override {
        // There is no process if a test stopped before start() succeeded. Otherwise shutdown is
        // requested before the input is closed, and the engine must exit with 0.
        if (engine) {
            request("stop", "shutdown", Json::object());
            engine->close_input();
            EXPECT_EQ(engine->wait(), 0);
        }
    }

    void start() {
        // Begins with the variables the simulated editor needs, then adds the two that keep the
        // engine's data and backups inside the temporary folder. HOME has to match the path in
        // `backups`, or the file counts would look in the wrong place.
        std::map<std::string, std::string> environment = editor.environment();
        environment["LOCALAPPDATA"] = (folder / "data").string();
        environment["HOME"] = (folder / "home").string();
        ASSERT_NO_FATAL_FAILURE(e2e::start_engine(engine, ONDRIVEL_ENGINE_PROGRAM, environment));
    }

    Json request(const std::string& id, const std::string& action, const Json& params) {
        // Gives each answer up to 60 seconds, because one request such as an apply covers a whole
        // chain of exports, an import and checks.
        return e2e::request(*engine, id, action, params, std::chrono::seconds(60));
    }

    // Returns the whole snapshot by value, so warnings and project data can be checked besides the
    // titles, and later requests do not alter it.
    Json scan() {
        const Json result = request("scan", "scan", Json::object());
        EXPECT_EQ(result["ok"], true) << result.dump();
        return result["snapshot"];
    }

    void accept(const std::map<std::string, std::string>& edits) {
        // Sends each new text first and then one joint decision. The same call serves archive
        // titles and Fusion titles, which differ for the caller only by id.
        Json items = Json::array();
        for (const auto& [id, corrected] : edits) {
            const Json edited = request("m", "manual", {{"id", id}, {"text", corrected}});
            ASSERT_EQ(edited["ok"], true) << edited.dump();
            items.push_back({{"id", id}, {"decision", "accepted"}});
        }
        const Json decided = request("r", "review_many", {{"items", items}});
        ASSERT_EQ(decided["ok"], true) << decided.dump();
    }

    std::vector<std::string> backup_files() const {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(backups)) {
            for (const auto& item : std::filesystem::directory_iterator(backups)) {
                names.push_back(item.path().filename().string());
            }
        }
        // The iteration order is unspecified; sorting makes the result repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir folder;
    std::filesystem::path backups;
    // Built from folder.path(), so `folder` has to stay declared above it. The engine below is
    // destroyed before both.
    fake::FakeResolve editor{folder.path()};
    std::unique_ptr<test_support::ChildProcess> engine;
};

TEST_F(LiveEngine, ScanEditBothKindsAndApplyIntoACorrectedCopy) {
    // Taken before the engine starts, so the later comparison covers the scan as well as the
    // apply.
    const Json before = fake::project_state(editor.world, fake::PROJECT);
    start();
    const Json shown = scan();
    EXPECT_EQ(shown["project"]["name"], fake::PROJECT);
    EXPECT_EQ(shown["project"]["timeline"], "Монтаж 1");
    EXPECT_EQ(shown["project"]["connected"], true);
    EXPECT_EQ(shown["warnings"], Json::array());
    std::map<std::string, Json> by_id;
    for (const Json& title : shown["titles"]) {
        by_id[title["id"].get<std::string>()] = title;
    }
    // The map is keyed by id, so a size of five also means that five different ids were seen.
    ASSERT_EQ(by_id.size(), 5u);
    EXPECT_EQ(by_id.at(fake::RICH_ID)["original_text"], "Превед мир");
    EXPECT_EQ(by_id.at(fake::RICH_ID)["track"], "V1");
    EXPECT_EQ(by_id.at(fake::FUSION_ID)["original_text"], "Превет всем");
    EXPECT_EQ(by_id.at(fake::FUSION_ID)["kind"], "Text+");
    EXPECT_EQ(by_id.at(fake::FUSION_ID)["clip_name"], "Титры");
    // The archived Text+ title is listed once, as its archive row.
    std::size_t headings = 0;
    for (const auto& [id, title] : by_id) {
        // Counts rows by text, because a title listed twice under two ids would not show up in the
        // size of the map alone.
        headings += title["original_text"] == "Заголовак" ? 1u : 0u;
        EXPECT_EQ(title["editable"], true) << id;
    }
    EXPECT_EQ(headings, 1u);

    accept({{fake::RICH_ID, "Привет мир"}, {fake::FUSION_ID, "Привет всем"}});
    // Drops the calls made by the scan, so the journal checked below holds only what the apply
    // did.
    editor.clear_journal();
    const Json applied = request("a", "apply", Json::object());
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    EXPECT_EQ(applied["message"], "Применено исправлений: 2. Исходный проект сохранён.");
    const Json& result = applied["apply_result"];
    EXPECT_EQ(result["corrected_project"], fake::COPY);
    EXPECT_EQ(result["original_retained"], true);
    EXPECT_EQ(applied["snapshot"]["project"]["name"], fake::COPY);

    // The user's project is untouched: no text set in it, saved before its fresh backup.
    const std::vector<Json> journal = editor.journal();
    // An exact set with one name: it fails if the user's project was written to, and also if
    // nothing was written at all.
    EXPECT_EQ(fake::projects_written(journal), std::set<std::string>{fake::COPY});
    EXPECT_TRUE(fake::saved_before_export(journal, fake::PROJECT));
    const Json world = editor.load();
    // Compares the full state with the one noted at the start, which catches changes other than
    // text too.
    EXPECT_EQ(fake::project_state(world, fake::PROJECT), before);
    EXPECT_EQ(fake::project_names(world), (std::vector<std::string>{fake::PROJECT, fake::COPY}));

    // The copy holds the new texts and is open.
    EXPECT_EQ(world["current_project"], fake::COPY);
    // Looks at the copy's "saved" state, so the new texts must have been saved there and not
    // merely set in the open project.
    const Json copy = fake::project_state(world, fake::COPY, "saved");
    EXPECT_EQ(fake::video_item(copy, 1, 0)["text"], "Привет мир");
    // The Fusion text sits inside a group, so it is reached by a path of names: "Группа", then
    // "Текст" in the first item of video track 3.
    EXPECT_EQ(fake::tool_text(fake::video_item(copy, 3, 0), {"Группа", "Текст"}), "Привет всем");

    // The corrected archive holds them too; so does the prepared one, the user's backup
    // does not.
    const std::filesystem::path corrected = result["corrected_drp"].get<std::string>();
    const auto corrected_members = member_contents(corrected);
    // The two edits live in different members: the rich text in the main member, the Fusion text
    // in the simulator's project file. Both are checked, since either could be missing while the
    // other is right.
    const std::string& sequence = corrected_members.at(fake::MAIN_MEMBER);
    EXPECT_NE(corrected_members.at("Simulator/project.json").find("Привет всем"),
              std::string::npos);
    const auto backup_members = member_contents(result["backup_drp"].get<std::string>());
    // The backup was made from the user's project before the edits, so its main member must differ
    // from the corrected one.
    EXPECT_NE(backup_members.at(fake::MAIN_MEMBER), sequence);
    // Four files is the count of a complete run. The stop cases below end with one to three when
    // the apply breaks off before its final export.
    EXPECT_EQ(backup_files().size(), 4u);

    // The scan belongs to the copy now; a second apply needs a new scan.
    const Json again = request("a2", "apply", Json::object());
    // The refusal comes from the finished review and not from a lost scan: the poll after it still
    // lists all five titles.
    EXPECT_EQ(again["error"],
              "Исправления уже применены. Обновите список перед следующей правкой.");
    const Json polled = request("p", "poll", Json::object());
    EXPECT_EQ(polled["snapshot"]["titles"].size(), 5u);
}

// ---- where an apply stops, over the pipes

struct StopCase {
    // Used as the test's name suffix, so it has to be unique and made of letters and digits.
    const char* name;
    std::function<void(Json& world, const std::filesystem::path& backups)> prepare;
    // Only the beginning is compared, because some messages go on with a path or an id that varies
    // from run to run.
    std::string error_start;
    std::size_t files;                 // files in the backup folder afterwards
    std::vector<std::string> projects; // the project list afterwards
    std::string open;                  // the project open afterwards
};

// Inherits the fixture's setup unchanged; the parameter adds only the disturbance and the expected
// end state.
class ApplyStops : public LiveEngine, public testing::WithParamInterface<StopCase> {};

TEST_P(ApplyStops, LeaveTheUserWithTheirProjectAndTheReviewAsItWas) {
    start();
    scan();
    accept({{fake::RICH_ID, "Привет мир"}, {fake::FUSION_ID, "Привет всем"}});
    // The world is loaded anew after the scan, changed by the case and saved, so the disturbance
    // falls between the scan and the apply. Starting from an older copy could undo what the scan
    // had left in it.
    Json world = editor.load();
    GetParam().prepare(world, backups);
    editor.world = world;
    editor.save();
    const Json failed = request("a", "apply", Json::object());
    // An ASSERT, since the error text read next is expected only in a failed answer.
    ASSERT_EQ(failed["ok"], false);
    const std::string error = failed["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(GetParam().error_start)) << error;
    for (const Json& title : failed["snapshot"]["titles"]) {
        // Only the two edited titles have a decision; the others are skipped because their review
        // was never set.
        if (title["id"] == fake::RICH_ID || title["id"] == fake::FUSION_ID) {
            EXPECT_EQ(title["review"], "accepted");
        }
    }
    // The accepted edits stay ready, so the user can try the apply again without repeating the
    // review.
    EXPECT_EQ(failed["snapshot"]["can_apply"], true);
    EXPECT_EQ(backup_files().size(), GetParam().files);
    const Json after = editor.load();
    EXPECT_EQ(fake::project_names(after), GetParam().projects);
    EXPECT_EQ(after["current_project"], GetParam().open);
    for (const Json& entry : editor.journal()) {
        // Holds for every case, including those that fail after the copy exists: no SetInput call
        // may name the user's project.
        EXPECT_FALSE(entry["method"] == "SetInput" && entry["project"] == fake::PROJECT);
    }
}

// Adds a rule to the simulated editor's list. "object" and "method" pick the call, and optional
// keys such as "args", "project" or "current" narrow it, so that one failure does not hit other
// calls of the same method.
void add_fault(Json& world, Json rule) {
    world["faults"].push_back(std::move(rule));
}

// The two possible project lists: before an import has succeeded there is only the user's project,
// afterwards the copy follows it and stays even when a later step fails.
const std::vector<std::string> ONLY_USER = {fake::PROJECT};
const std::vector<std::string> WITH_COPY = {fake::PROJECT, fake::COPY};

// The cases follow the course of an apply, and the file count shows how far it came: 1 when it
// stops at the first check, 2 after the fresh backup, 3 once the corrected archive is prepared, 4
// after the copy's final export.
INSTANTIATE_TEST_SUITE_P(
    Live, ApplyStops,
    testing::Values(
        StopCase{"BeforeAnythingIsWritten",
                 [](Json& world, const std::filesystem::path&) {
                     // Makes the second timeline current after the scan. The single file counted
                     // here is already present although the apply stops before its own backup.
                     world["projects"][0]["working"]["current_timeline"] = fake::SECOND_UID;
                 },
                 "Таймлайн сменился после сканирования. Сканируйте снова.", 1, ONLY_USER,
                 fake::PROJECT},
        StopCase{"AfterTheBackup",
                 [](Json& world, const std::filesystem::path&) {
                     // A hook and not a direct edit, because the text has to change while the
                     // apply is running. It fires on ExportProject and rewrites the Fusion title
                     // that has an accepted correction, so the comparison with the scan fails
                     // after the backup is made.
                     world["hooks"].push_back(
                         {{"object", "ProjectManager"},
                          {"method", "ExportProject"},
                          {"do", Json::array({{{"op", "set_tool_text"},
                                               {"project", fake::PROJECT},
                                               {"uid", fake::MAIN_UID},
                                               {"track", 3},
                                               {"item", 0},
                                               {"path", Json::array({"Группа", "Текст"})},
                                               {"text", "Правка пользователя"}}})}});
                 },
                 "Text+ изменился с момента сканирования: ", 2, ONLY_USER, fake::PROJECT},
        StopCase{"ImportRefused",
                 [](Json& world, const std::filesystem::path&) {
                     // The import reports false, so the prepared archive remains on disk and no
                     // copy joins the project list.
                     add_fault(world, {{"object", "ProjectManager"},
                                       {"method", "ImportProject"},
                                       {"action", "return"},
                                       {"value", false}});
                 },
                 "Resolve не смог импортировать исправленный проект. Оригинал не изменён. DRP: ", 3,
                 ONLY_USER, fake::PROJECT},
        StopCase{"CopyNotOpened",
                 [](Json& world, const std::filesystem::path&) {
                     // The "args" key limits the failure to opening the copy. Loading the user's
                     // project still works, and it must be the one open at the end.
                     add_fault(world, {{"object", "ProjectManager"},
                                       {"method", "LoadProject"},
                                       {"args", Json::array({fake::COPY})},
                                       {"action", "return"},
                                       {"value", nullptr}});
                 },
                 "Resolve импортировал проект, но не смог открыть его. Оригинал сохранён, DRP: ", 3,
                 WITH_COPY, fake::PROJECT},
        StopCase{"InsideTheCopy",
                 [](Json& world, const std::filesystem::path&) {
                     // Only an export made while the copy is current is damaged; the backup of the
                     // user's project comes out intact. The damaged file still counts, which gives
                     // four.
                     add_fault(world, {{"object", "ProjectManager"},
                                       {"method", "ExportProject"},
                                       {"current", fake::COPY},
                                       {"action", "export"},
                                       {"mode", "corrupt"}});
                 },
                 "Проверка/применение исправленной копии завершилась ошибкой: Окончательный DRP "
                 "не прошёл проверку архива Исходный проект сохранён отдельно.",
                 4, WITH_COPY, fake::PROJECT},
        StopCase{"InsideTheCopyWithoutAWayBack",
                 [](Json& world, const std::filesystem::path&) {
                     // Setting the Fusion text fails in the copy only. The final export is never
                     // reached, so the count stays at three.
                     add_fault(world, {{"object", "Tool"},
                                       {"method", "SetInput"},
                                       {"project", fake::COPY},
                                       {"action", "return"},
                                       {"value", false}});
                     // A second fault blocks the return to the user's project. The copy therefore
                     // remains open, and the message asks the user to open the original by hand.
                     add_fault(world, {{"object", "ProjectManager"},
                                       {"method", "LoadProject"},
                                       {"args", Json::array({fake::PROJECT})},
                                       {"action", "return"},
                                       {"value", nullptr}});
                 },
                 "Проверка/применение исправленной копии завершилась ошибкой: Resolve отказался "
                 "изменить StyledText: " +
                     fake::FUSION_ID +
                     " Откройте исходный проект вручную в менеджере проектов. Исходный проект "
                     "сохранён отдельно.",
                 3, WITH_COPY, fake::COPY}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the timeline watcher

TEST_F(LiveEngine, PollKeepsTheScanUntilTheTimelineChanges) {
    start();
    scan();
    accept({{fake::RICH_ID, "Привет мир"}});
    // Nothing changed in the editor, so this poll must keep the titles and the accepted edit.
    Json polled = request("p1", "poll", Json::object());
    EXPECT_EQ(polled["ok"], true);
    EXPECT_EQ(polled["snapshot"]["titles"].size(), 5u);
    EXPECT_EQ(polled["snapshot"]["can_apply"], true);

    Json world = editor.load();
    // Switches the timeline inside the same project, which shows that the watcher compares more
    // than the project's name.
    world["projects"][0]["working"]["current_timeline"] = fake::SECOND_UID;
    editor.world = world;
    editor.save();
    polled = request("p2", "poll", Json::object());
    EXPECT_EQ(polled["message"], "В Resolve открыт другой проект или таймлайн. Результаты "
                                 "проверки таймлайна «Монтаж 1» сохранены: вернитесь к нему, "
                                 "чтобы продолжить.");
    EXPECT_EQ(polled["snapshot"]["titles"], Json::array());
    // The project entry describes the timeline now open, while the "kept_" fields describe the one
    // left behind. The single accepted edit counts as 1 proposal and 1 decision, and kept_checked
    // is 0 because no check was run.
    EXPECT_EQ(polled["snapshot"]["project"], Json({{"name", fake::PROJECT},
                                                   {"timeline", "Монтаж 2"},
                                                   {"source", "live"},
                                                   {"connected", true},
                                                   {"tracks", 0},
                                                   {"kept_project", fake::PROJECT},
                                                   {"kept_timeline", "Монтаж 1"},
                                                   {"kept_proposals", 1},
                                                   {"kept_decisions", 1},
                                                   {"kept_checked", 0}}));
    // The kept edit belongs to the other timeline, so it must not be applicable while this one is
    // open.
    EXPECT_EQ(polled["snapshot"]["can_apply"], false);

    // A new scan reads the timeline now active.
    const Json rescanned = scan();
    // The count falls from five to one, so the old timeline's titles are not mixed into the new
    // scan.
    ASSERT_EQ(rescanned["titles"].size(), 1u);
    EXPECT_EQ(rescanned["titles"][0]["original_text"], "Другой титр");
}

TEST_F(LiveEngine, DiagnosisOfResolveOverThePipes) {
    start();
    // Sent without a scan before it: the diagnosis reads the open project and timeline by itself.
    const Json result = request("d", "diagnose", {{"target", "resolve"}});
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["diagnostic_text"], "Resolve: Фильм / Монтаж 1");
}

} // namespace
