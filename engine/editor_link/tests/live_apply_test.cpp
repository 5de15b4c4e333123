// The live apply against the simulated Resolve: a successful apply leaves the user's
// project untouched and the verified copy open; every place where an apply can stop is
// one fault-injected case that checks what the user is left with; and the guards and
// lookups on their own.
#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "drp_edits/drp_edits.hpp"
#include "editor_link/live_apply.hpp"
#include "live_fixture.hpp"

#include <fstream>
#include <set>

namespace editor_link {
namespace {

using test_support::PrintTo;

using testing_support::entry_with;
using testing_support::Json;
namespace fake = test_support::fake_resolve;

// Errors raised once the copy is open are reported between these two texts. Earlier ones reach the
// user bare, among them a refused import and a copy that could not be opened.
const std::string JOINED = "Проверка/применение исправленной копии завершилась ошибкой: ";
const std::string KEPT_APART = " Исходный проект сохранён отдельно.";

// The text of the tool at `path` in the first composition of an item's state.
class LiveApply : public testing_support::LiveTest {
protected:
    // Scans, then sets the given new texts by entry id.
    Json reviewed(const std::map<std::string, std::string>& edits) {
        // The connection is kept in the fixture, so the apply runs on the same application object
        // as the scan, and faults added after this call strike only the apply.
        application = connect();
        Json scan = scan_active(application, backups);
        // Remembered so that new_files can leave the scan's own backup out of its count.
        scan_backup = scan["backup_path"].get<std::string>();
        // Entries that are not named keep the new_text the scan gave them and so count as
        // unchanged. An id in edits that matches no entry is passed over without an error; the
        // tests notice it by the number of edited titles or by the final texts.
        for (Json& entry : scan["entries"]) {
            const auto edit = edits.find(entry["id"].get<std::string>());
            if (edit != edits.end()) {
                entry["new_text"] = edit->second;
            }
        }
        return scan;
    }

    // The files the apply added beside the scan's backup, by kind.
    std::multiset<std::string> new_files() const {
        // A multiset, so that a second file of one kind shows up as a difference instead of
        // disappearing in a set.
        std::multiset<std::string> kinds;
        for (const std::string& name : backup_names()) {
            if (backups / name == scan_backup) {
                continue;
            }
            // Whatever has neither of the two suffixes counts as a backup. A stray file therefore
            // turns up as one backup too many and fails the comparison.
            kinds.insert(name.ends_with("__prepared.drp")    ? "prepared"
                         : name.ends_with("__corrected.drp") ? "corrected"
                                                             : "backup");
        }
        return kinds;
    }

    // Returns the first file whose name ends with the suffix, or an empty path if there is none.
    // The cases that stop before the prepared archive is written rely on the empty path, since
    // their ids are filled in the same way.
    std::filesystem::path file_of(const std::string& suffix) const {
        for (const std::string& name : backup_names()) {
            if (name.ends_with(suffix)) {
                return backups / name;
            }
        }
        return {};
    }

    Handle application;
    std::filesystem::path scan_backup;
};

TEST_F(LiveApply, WritesTheCopyAndLeavesTheUsersProjectUntouched) {
    // Taken before the scan, so the comparison at the end covers the scan and the apply together.
    const Json before = project_state_of(fake::PROJECT);
    // One edit for each way a title is stored: a rich title in the archive, a Fusion template
    // addressed by its place in the archive, and a Text+ inside a group that is changed through
    // the live API.
    const Json scan = reviewed({{fake::RICH_ID, "Привет мир"},
                                {fake::FUSION_ID, "Привет всем"},
                                {"legacy:" + fake::MAIN_MEMBER + ":" + fake::MAIN_UID +
                                     "-v2-0:fusion:33:[\"0_data\",\"Tools\",\"Template\","
                                     "\"StyledText\"]",
                                 "Заголовок"}});
    // The scan has its own calls in the journal. Without clearing it, the checks at the end would
    // judge those together with the calls of the apply.
    resolve_world.clear_journal();
    const Json result = apply_active(application, scan, backups);

    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    // The order of the keys is part of the comparison, as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"corrected_project", "original_project",
                                              "active_timeline", "edited_titles", "backup_drp",
                                              "corrected_drp", "original_retained"}));
    EXPECT_EQ(result["corrected_project"], fake::COPY);
    EXPECT_EQ(result["original_project"], fake::PROJECT);
    EXPECT_EQ(result["active_timeline"], "Монтаж 1");
    // Archive edits and live Fusion edits are counted together.
    EXPECT_EQ(result["edited_titles"], 3);
    EXPECT_EQ(result["original_retained"], true);
    const std::filesystem::path backup = result["backup_drp"].get<std::string>();
    // The apply makes a fresh backup and does not reuse the one from the scan, as the project may
    // have gained edits outside the titles since then.
    EXPECT_NE(backup, scan_backup);
    // The name comes from the stem of the fresh backup: X.drp leads to X__corrected.drp in the
    // same folder.
    EXPECT_EQ(result["corrected_drp"],
              (backups / (backup.stem().string() + "__corrected.drp")).string());
    EXPECT_EQ(new_files(), (std::multiset<std::string>{"backup", "prepared", "corrected"}));

    // The copy is open and holds the new texts; the user's project is as it was, saved.
    const Json world = resolve_world.load();
    EXPECT_EQ(world["current_project"], fake::COPY);
    EXPECT_EQ(fake::project_names(world), (std::vector<std::string>{fake::PROJECT, fake::COPY}));
    // Checked twice, for the working state and for the saved one: either could have been changed
    // without the other.
    EXPECT_EQ(fake::project_state(world, fake::PROJECT), before);
    EXPECT_EQ(fake::project_state(world, fake::PROJECT, "saved"), before);
    // The saved state is read, so texts that were set in the open copy but not saved would fail
    // here. Tracks are counted from 1 and items from 0.
    const Json copy = fake::project_state(world, fake::COPY, "saved");
    EXPECT_EQ(fake::video_item(copy, 1, 0)["text"], "Привет мир");
    EXPECT_EQ(fake::tool_text(fake::video_item(copy, 2, 0), {"Template"}), "Заголовок");
    EXPECT_EQ(fake::tool_text(fake::video_item(copy, 3, 0), {"Группа", "Текст"}), "Привет всем");
    EXPECT_EQ(copy["current_timeline"], fake::MAIN_UID);

    // The corrected archive holds the new texts.
    std::set<std::string> texts;
    // Reads the exported file on its own instead of relying on the apply's own check. The old text
    // must be gone as well, or an archive holding both versions would pass.
    const Json corrected = drp_edits::inspect_drp(result["corrected_drp"].get<std::string>());
    for (const Json& title : corrected["titles"]) {
        texts.insert(title["original_text"].get<std::string>());
    }
    EXPECT_TRUE(texts.contains("Привет мир"));
    EXPECT_TRUE(texts.contains("Заголовок"));
    EXPECT_FALSE(texts.contains("Превед мир"));

    // No text was set in the user's project, and it was saved before its fresh backup.
    const std::vector<Json> journal = resolve_world.journal();
    EXPECT_EQ(fake::projects_written(journal), std::set<std::string>{fake::COPY});
    EXPECT_TRUE(fake::saved_before_export(journal, fake::PROJECT));

    // A second apply of the same scan finds the copy open.
    try {
        // The first apply left the copy open, so the current project is no longer the one that was
        // scanned. The guard has to refuse before a copy of the copy is made.
        apply_active(application, scan, backups);
        FAIL() << "applied twice";
    } catch (const ResolveWorkflowError& failure) {
        EXPECT_STREQ(failure.what(),
                     "Активный проект изменился после сканирования. Сканируйте снова.");
    }
}

TEST_F(LiveApply, OnlyFusionEditsImportAnExactCopyOfTheBackup) {
    const Json scan = reviewed({{fake::FUSION_ID, "Привет всем"}});
    const Json result = apply_active(application, scan, backups);
    EXPECT_EQ(result["edited_titles"], 1);
    const std::filesystem::path backup = result["backup_drp"].get<std::string>();
    const std::filesystem::path prepared = file_of("__prepared.drp");
    // With no archive edits there is nothing to rewrite, and the prepared file must be the backup
    // byte for byte. The equal modification time also tells a true copy from an archive that was
    // packed again.
    EXPECT_EQ(drp_edits::sha256(prepared), drp_edits::sha256(backup));
    EXPECT_EQ(std::filesystem::last_write_time(prepared), std::filesystem::last_write_time(backup));
    // One edit, one write: a successful apply sends no restoring SetInput afterwards.
    EXPECT_TRUE(calls("SetInput").size() == 1);
}

TEST_F(LiveApply, ACopyWithNewTimelineIdsIsMatchedByName) {
    // The ids of the scan then do not occur in the copy, and the timeline can be found only by its
    // name. The Fusion ids still match, as they are made of track, frames, composition and path
    // and hold no timeline id.
    resolve_world.world["import_new_timeline_ids"] = true;
    const Json scan = reviewed({{fake::RICH_ID, "Привет мир"}, {fake::FUSION_ID, "Привет всем"}});
    const Json result = apply_active(application, scan, backups);
    EXPECT_EQ(result["active_timeline"], "Монтаж 1");
    EXPECT_EQ(result["edited_titles"], 2);
}

TEST_F(LiveApply, ANameLookupFailingAfterTheExportDoesNotFailTheApply) {
    const Json scan = reviewed({{fake::RICH_ID, "Привет мир"}});
    // The first three lookups of a name in the copy succeed and later ones fail. By then the copy
    // has been verified and exported, so the apply must still return its result, including the
    // timeline's name, and leave the copy open.
    resolve_world.add_fault(
        {{"object", "Timeline"}, {"method", "GetName"}, {"project", fake::COPY}, {"after", 3}});
    const Json result = apply_active(application, scan, backups);
    EXPECT_EQ(result["active_timeline"], "Монтаж 1");
    EXPECT_EQ(resolve_world.load()["current_project"], fake::COPY);
}

// ---- where an apply can stop, and what the user is left with

struct Ids {
    std::string rich = fake::RICH_ID;
    std::string fusion = fake::FUSION_ID;
    // The name of this file comes from the backup made during the apply, so a test can learn it
    // only afterwards, by looking into the folder.
    std::filesystem::path prepared;
};

struct StopCase {
    const char* name;
    // Runs after the scan and before the apply. It may change the world, the reviewed scan or the
    // backup file on disk.
    std::function<void(fake::FakeResolve&, Json& scan, const std::filesystem::path& backup)>
        prepare;
    // A function and not a text, because some messages contain the path of the prepared archive,
    // which is not known when the table is built.
    std::function<std::string(const Ids&)> error;
    std::multiset<std::string> files;  // added beside the scan's backup
    // An empty list skips the check. NoFreeName uses that, as it fills the world with thousands of
    // projects.
    std::vector<std::string> projects; // the project list afterwards
    // An empty text means that no project is open, which the world holds as null.
    std::string open;                  // the project open afterwards
    bool user_saved;                   // SaveProject was asked of the user's project
    // False means only that the text is not looked at. It does not claim that the copy kept the
    // new text.
    bool copy_restored = false;        // the copy's Fusion text is the original again
    const char* taken = nullptr;       // suffix of a file that stood there before, kept as it was
};

class StopsOfAnApply : public LiveApply, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopsOfAnApply, LeaveTheUserWithTheirProject) {
    const StopCase& test = GetParam();
    // Both kinds of edit are present in each case, so an apply that gets far enough goes through
    // the archive part and the live Fusion part.
    Json scan = reviewed({{fake::RICH_ID, "Привет мир"}, {fake::FUSION_ID, "Привет всем"}});
    test.prepare(resolve_world, scan, scan_backup);
    resolve_world.clear_journal();
    // The application is already connected. Changes that a case made directly in world.world have
    // to be written out before the apply starts.
    resolve_world.save();
    try {
        apply_active(application, scan, backups);
        FAIL() << "applied";
    } catch (const core::Error& failure) {
        // The prepared path is looked up only now, after the failure, and stays empty for the
        // cases that stop before the file exists.
        Ids ids;
        ids.prepared = file_of("__prepared.drp");
        EXPECT_EQ(failure.what(), test.error(ids));
    }
    EXPECT_EQ(new_files(), test.files);
    if (test.taken != nullptr) {
        // The file that stood in the way must still hold its own content. A new archive written
        // over it would change these bytes.
        EXPECT_EQ(core::read_file(file_of(test.taken), 64), "occupied");
    }
    const Json world = resolve_world.load();
    if (!test.projects.empty()) {
        EXPECT_EQ(fake::project_names(world), test.projects);
    }
    // An empty name is turned into a null value, since comparing with an empty text would not
    // match a closed project.
    EXPECT_EQ(world["current_project"], test.open.empty() ? Json() : Json(test.open));
    bool saved = false;
    for (const Json& entry : resolve_world.journal()) {
        // Checked for each case and each call: no stop, early or late, may come after a text was
        // set in the user's project.
        EXPECT_FALSE(entry["method"] == "SetInput" && entry["project"] == fake::PROJECT);
        // SaveProject belongs to the project manager, so its journal entry is matched by the
        // project that was current and not by a project of its own.
        saved = saved || (entry["method"] == "SaveProject" && entry["current"] == fake::PROJECT);
    }
    EXPECT_EQ(saved, test.user_saved);
    if (test.copy_restored) {
        // The open state and the saved state are both checked. A rollback that was not saved would
        // leave the new text in the copy on the next opening.
        const Json copy = fake::project_state(world, fake::COPY);
        EXPECT_EQ(fake::tool_text(fake::video_item(copy, 3, 0), {"Группа", "Текст"}),
                  "Превет всем");
        EXPECT_EQ(
            fake::tool_text(fake::video_item(fake::project_state(world, fake::COPY, "saved"), 3, 0),
                            {"Группа", "Текст"}),
            "Превет всем");
    }
}

// The extra keys decide when the rule applies and what it does. With current set to the copy, for
// example, a refused SaveProject spares the earlier save of the user's project; times limits how
// often it strikes, and after lets that many calls through first.
Json fault_rule(const char* object, const char* method, Json extra) {
    Json rule = {{"object", object}, {"method", method}};
    for (auto& [key, value] : extra.items()) {
        rule[key] = value;
    }
    return rule;
}

auto with_faults(std::vector<Json> rules) {
    // The rules are captured by value. The function is kept in the table and runs long after the
    // argument is gone.
    return [rules](fake::FakeResolve& world, Json&, const std::filesystem::path&) {
        for (const Json& rule : rules) {
            world.add_fault(rule);
        }
    };
}

auto with_hook(Json hook) {
    // A hook changes the world at the moment of a call, which is how an edit falls between two
    // steps of the apply. It acts after the call unless when says before.
    return [hook](fake::FakeResolve& world, Json&, const std::filesystem::path&) {
        world.add_hook(hook);
    };
}

// Gives a message that does not depend on the ids the same form as the others.
auto fixed(std::string text) {
    return [text](const Ids&) { return text; };
}

auto joined(std::function<std::string(const Ids&)> inner, std::string detail = "") {
    // The inner message is built first, from the ids, and then framed. The detail goes between it
    // and the closing sentence; only the case with an unconfirmed rollback uses it.
    return [inner, detail](const Ids& ids) { return JOINED + inner(ids) + detail + KEPT_APART; };
}

// These two lists tell stops before the import from stops after it. An imported copy stays in the
// project list even when the apply fails and the user's project is opened again.
const std::vector<std::string> ONLY_USER = {fake::PROJECT};
const std::vector<std::string> WITH_COPY = {fake::PROJECT, fake::COPY};
// The sets follow the progress of an apply: nothing, the fresh backup, then the prepared archive,
// then the corrected one. What was written before a stop remains on disk, so the set shows how far
// the apply came.
const std::multiset<std::string> NO_FILES;
const std::multiset<std::string> BACKUP = {"backup"};
const std::multiset<std::string> PREPARED = {"backup", "prepared"};
const std::multiset<std::string> ALL_FILES = {"backup", "prepared", "corrected"};
const Json COPY_IS_CURRENT = {{"current", fake::COPY}};
const Json ON_THE_COPY = {{"project", fake::COPY}};

INSTANTIATE_TEST_SUITE_P(
    LiveApply, StopsOfAnApply,
    ::testing::
        Values(
            // Steps 1 to 5: nothing is touched.
            StopCase{"BackupEditedAfterTheScan",
                     [](fake::FakeResolve&, Json&, const std::filesystem::path& backup) {
                         // One more byte at the end is enough to make the file differ from the one
                         // the scan recorded. The temporary stream closes at the end of the
                         // statement, so the byte is on disk before the apply reads the file.
                         std::ofstream(backup, std::ios::app) << "x";
                     },
                     fixed("Резервная DRP-копия изменилась после сканирования."), NO_FILES,
                     ONLY_USER, fake::PROJECT, false},
            StopCase{"UnknownFormat",
                     [](fake::FakeResolve&, Json& scan, const std::filesystem::path&) {
                         // The entries are still in order; the format name alone must be enough
                         // for a refusal.
                         scan["format"] = "resolve-project-file-scan-v1";
                     },
                     fixed("Неизвестный формат сканирования"), NO_FILES, ONLY_USER, fake::PROJECT,
                     false},
            StopCase{"ProjectClosed",
                     [](fake::FakeResolve& world, Json&, const std::filesystem::path&) {
                         world.world["current_project"] = nullptr;
                     },
                     fixed("В Resolve не открыт проект."), NO_FILES, ONLY_USER, "", false},
            StopCase{"TimelineSwitched",
                     [](fake::FakeResolve& world, Json&, const std::filesystem::path&) {
                         // The project stays the same and only the selected timeline changes, so a
                         // guard that compared projects alone would let this through.
                         world.world["projects"][0]["working"]["current_timeline"] =
                             fake::SECOND_UID;
                     },
                     fixed("Таймлайн сменился после сканирования. Сканируйте снова."), NO_FILES,
                     ONLY_USER, fake::PROJECT, false},
            // Steps 6 to 16: the user's project is saved; backups and the prepared archive stay.
            StopCase{
                "SaveRefused",
                with_faults({fault_rule("ProjectManager", "SaveProject",
                                        {{"action", "return"}, {"value", false}})}),
                fixed("Resolve не смог сохранить текущий проект; никаких изменений не сделано."),
                NO_FILES, ONLY_USER, fake::PROJECT, true},
            StopCase{"BackupNotExported",
                     with_faults({fault_rule("ProjectManager", "ExportProject",
                                             {{"action", "return"}, {"value", false}})}),
                     fixed("Resolve не смог экспортировать резервную копию проекта."), NO_FILES,
                     ONLY_USER, fake::PROJECT, true},
            StopCase{"ArchiveTextEditedBeforeTheSave",
                     with_hook({{"object", "ProjectManager"},
                                {"method", "SaveProject"},
                                {"when", "before"},
                                {"do", Json::array({{{"op", "set_item_text"},
                                                     {"project", fake::PROJECT},
                                                     {"uid", fake::MAIN_UID},
                                                     {"track", 1},
                                                     {"item", 0},
                                                     {"text", "Другой текст"}}})}}),
                     [](const Ids& ids) {
                         // The hook edits the title just before the save, so the fresh backup
                         // holds a text the scan has not seen. The apply has to compare the backup
                         // with the scan, and stops with only that backup written.
                         return "Текст DRP изменился с момента сканирования: " + ids.rich;
                     },
                     BACKUP, ONLY_USER, fake::PROJECT, true},
            StopCase{"FusionTextEditedAfterTheBackup",
                     with_hook({{"object", "ProjectManager"},
                                {"method", "ExportProject"},
                                {"do", Json::array({{{"op", "set_tool_text"},
                                                     {"project", fake::PROJECT},
                                                     {"uid", fake::MAIN_UID},
                                                     {"track", 3},
                                                     {"item", 0},
                                                     {"path", Json::array({"Группа", "Текст"})},
                                                     {"text", "Правка пользователя"}}})}}),
                     [](const Ids& ids) {
                         // Here the edit falls after the export: the backup still agrees with the
                         // scan and only the live tool differs. Comparing archives could not find
                         // this, so the live texts have to be read again before the copy is
                         // prepared.
                         return "Text+ изменился с момента сканирования: " + ids.fusion;
                     },
                     BACKUP, ONLY_USER, fake::PROJECT, true},
            StopCase{"NoFreeName",
                     [](fake::FakeResolve& world, Json&, const std::filesystem::path&) {
                         // Takes all names the search may try, in its own form: the bare copy name
                         // for 1, then the name followed by 2 and so on up to 9999. The small
                         // project is built once and copied, as only the name differs.
                         const Json small = fake::project("x", Json::array(), "");
                         for (int counter = 1; counter <= 9999; ++counter) {
                             Json taken = small;
                             taken["name"] =
                                 fake::COPY + (counter == 1 ? "" : " " + std::to_string(counter));
                             world.world["projects"].push_back(taken);
                         }
                     },
                     fixed("Не удалось подобрать уникальное имя проекта"),
                     PREPARED,
                     {},
                     fake::PROJECT,
                     true},
            // The prepared and the corrected archive are new files, never written over one.
            StopCase{
                "PreparedNameTaken",
                with_hook({{"object", "ProjectManager"},
                           {"method", "ExportProject"},
                           {"do",
                            Json::array({{{"op", "file_beside"}, {"suffix", "__prepared.drp"}}})}}),
                [](const Ids& ids) { return "Output already exists: " + ids.prepared.string(); },
                PREPARED, ONLY_USER, fake::PROJECT, true, false, "__prepared.drp"},
            StopCase{"CorrectedNameTaken",
                     with_hook({{"object", "ProjectManager"},
                                {"method", "ExportProject"},
                                {"do", Json::array({{{"op", "file_beside"},
                                                     {"suffix", "__corrected.drp"}}})}}),
                     joined(fixed("Исправленная копия открыта, но не удалось экспортировать "
                                  "окончательный DRP.")),
                     ALL_FILES, WITH_COPY, fake::PROJECT, true, true, "__corrected.drp"},
            // Steps 17 and 18.
            StopCase{"ImportRefused",
                     with_faults({fault_rule("ProjectManager", "ImportProject",
                                             {{"action", "return"}, {"value", false}})}),
                     [](const Ids& ids) {
                         // No copy exists yet, so there is nothing to roll back. The message gives
                         // the path of the prepared archive, which stays on disk for an import by
                         // hand.
                         return "Resolve не смог импортировать исправленный проект. Оригинал не "
                                "изменён. DRP: " +
                                ids.prepared.string();
                     },
                     PREPARED, ONLY_USER, fake::PROJECT, true},
            StopCase{"CopyNotOpened",
                     with_faults({fault_rule("ProjectManager", "LoadProject",
                                             {{"args", Json::array({fake::COPY})},
                                              {"action", "return"},
                                              {"value", nullptr}})}),
                     [](const Ids& ids) {
                         // The fault matches LoadProject only when it is called with the copy's
                         // name. Opening the user's project still works, and that is the project
                         // open at the end.
                         return "Resolve импортировал проект, но не смог открыть его. Оригинал "
                                "сохранён, DRP: " +
                                ids.prepared.string();
                     },
                     PREPARED, WITH_COPY, fake::PROJECT, true},
            // Steps 20 to 26: inside the copy, rolled back.
            StopCase{"CopyLacksTheTimeline",
                     with_faults({fault_rule(
                         "Project", "GetTimelineCount",
                         {{"project", fake::COPY}, {"action", "return"}, {"value", 0}})}),
                     joined(fixed("Импортированный проект не содержит однозначного совпадения "
                                  "активного таймлайна.")),
                     PREPARED, WITH_COPY, fake::PROJECT, true, true},
            StopCase{"CopyTimelineCannotBeSelected",
                     with_faults({fault_rule("Project", "GetCurrentTimeline",
                                             {{"project", fake::COPY},
                                              {"action", "return"},
                                              {"value", nullptr}}),
                                  fault_rule("Project", "SetCurrentTimeline",
                                             {{"project", fake::COPY},
                                              {"action", "return"},
                                              {"value", false}})}),
                     joined(fixed("Не удалось открыть прежний таймлайн в исправленном проекте.")),
                     PREPARED, WITH_COPY, fake::PROJECT, true, true},
            StopCase{
                "FusionTextMissingInTheCopy",
                with_hook({{"object", "ProjectManager"},
                           {"method", "ImportProject"},
                           {"do", Json::array({{{"op", "set_tool_text"},
                                                {"project", fake::COPY},
                                                {"uid", fake::MAIN_UID},
                                                {"track", 3},
                                                {"item", 0},
                                                {"path", Json::array({"Группа", "Текст"})},
                                                {"text", "Другой"}}})}}),
                joined([](const Ids& ids) {
                    // The hook changes the tool right after the import, so the copy has no tool
                    // with both the scanned id and the scanned text. The apply must not write over
                    // an unknown text, and the foreign one stays in place, which is why no
                    // restored text is expected.
                    return "Не удалось однозначно найти текст Fusion в импортированной копии: " +
                           ids.fusion;
                }),
                PREPARED, WITH_COPY, fake::PROJECT, true},
            StopCase{"SetInputRefused",
                     with_faults({fault_rule(
                         "Tool", "SetInput",
                         {{"project", fake::COPY}, {"action", "return"}, {"value", false}})}),
                     joined([](const Ids& ids) {
                         // The fault has no limit, so restoring writes are refused as well. The
                         // text is still the original, because no write got through.
                         return "Resolve отказался изменить StyledText: " + ids.fusion;
                     }),
                     PREPARED, WITH_COPY, fake::PROJECT, true, true},
            StopCase{"SetInputNotConfirmed",
                     with_faults({fault_rule("Tool", "SetInput",
                                             {{"project", fake::COPY},
                                              {"action", "return"},
                                              {"value", true},
                                              {"times", 1}})}),
                     joined([](const Ids& ids) {
                         // SetInput reports success once without writing, so only reading the text
                         // back can show the failure. With times at 1 the later restoring write
                         // goes through.
                         return "Resolve не подтвердил замену текста Fusion: " + ids.fusion;
                     }),
                     PREPARED, WITH_COPY, fake::PROJECT, true, true},
            StopCase{"RestoreUnconfirmedAndReopenFailed",
                     with_faults({fault_rule("Tool", "GetInput",
                                             {{"project", fake::COPY},
                                              {"name", "Текст"},
                                              {"args", Json::array({"StyledText"})},
                                              {"after", 1},
                                              {"action", "return"},
                                              {"value", "чужой текст"}}),
                                  fault_rule("ProjectManager", "LoadProject",
                                             {{"args", Json::array({fake::PROJECT})},
                                              {"action", "return"},
                                              {"value", nullptr}})}),
                     joined(
                         [](const Ids& ids) {
                             // The first read of the text in the copy is true and later ones
                             // return a foreign text, so neither the change nor its rollback can
                             // be confirmed. As the user's project cannot be opened either, the
                             // copy stays open and the message says how many texts are in doubt
                             // and what to do by hand.
                             return "Resolve не подтвердил замену текста Fusion: " + ids.fusion;
                         },
                         " В импортированной копии не подтверждён откат 1 текстов. Откройте "
                         "исходный проект вручную в менеджере проектов."),
                     PREPARED, WITH_COPY, fake::COPY, true},
            StopCase{"CopyNotSaved",
                     with_faults({fault_rule(
                         "ProjectManager", "SaveProject",
                         {{"current", fake::COPY}, {"action", "return"}, {"value", false}})}),
                     joined(fixed("Не удалось сохранить исправленный проект в Resolve.")), PREPARED,
                     WITH_COPY, fake::PROJECT, true},
            StopCase{"CorrectedNotExported",
                     with_faults({fault_rule(
                         "ProjectManager", "ExportProject",
                         {{"current", fake::COPY}, {"action", "return"}, {"value", false}})}),
                     joined(fixed("Исправленная копия открыта, но не удалось экспортировать "
                                  "окончательный DRP.")),
                     PREPARED, WITH_COPY, fake::PROJECT, true, true},
            StopCase{"Corrected127Bytes",
                     with_faults({fault_rule(
                         "ProjectManager", "ExportProject",
                         {{"current", fake::COPY}, {"action", "export"}, {"mode", "size:127"}})}),
                     joined(fixed("Исправленная копия открыта, но не удалось экспортировать "
                                  "окончательный DRP.")),
                     ALL_FILES, WITH_COPY, fake::PROJECT, true, true},
            StopCase{"CorrectedArchiveDamaged",
                     with_faults({fault_rule(
                         "ProjectManager", "ExportProject",
                         {{"current", fake::COPY}, {"action", "export"}, {"mode", "corrupt"}})}),
                     joined(fixed("Окончательный DRP не прошёл проверку архива")), ALL_FILES,
                     WITH_COPY, fake::PROJECT, true, true},
            StopCase{"CorrectedArchiveLacksAnEdit",
                     with_hook({{"object", "ProjectManager"},
                                {"method", "ImportProject"},
                                {"do", Json::array({{{"op", "set_item_text"},
                                                     {"project", fake::COPY},
                                                     {"uid", fake::MAIN_UID},
                                                     {"track", 1},
                                                     {"item", 0},
                                                     {"text", "Превед мир"},
                                                     {"saved", true}}})}}),
                     joined([](const Ids& ids) {
                         // The hook puts the old title back into the copy, in its saved state too,
                         // right after the import. The export succeeds and the archive is sound,
                         // so only a search for the new text in the corrected file finds the loss.
                         return "Окончательный DRP не подтвердил исправленный текст: " + ids.rich;
                     }),
                     ALL_FILES, WITH_COPY, fake::PROJECT, true, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LiveApply, TheSecondOfThreeRefusedChangesRestoresBothInReverseOrder) {
    // The tools are replaced before the scan, because the entries and their ids come from it.
    Json& group = item(fake::PROJECT, 3, 0)["comps"][0]["tools"][0];
    group["children"] = Json::array(
        {fake::text_plus("T1", "Раз"), fake::text_plus("T2", "Два"), fake::text_plus("T3", "Три")});
    // Track 3, frames 86400 to 86500, first composition, then the name of the group in
    // percent-encoded UTF-8: two bytes for each of its six Cyrillic letters.
    const std::string prefix = "fusion:3:86400:86500:1:%D0%93%D1%80%D1%83%D0%BF%D0%BF%D0%B0/";
    // The new text of T2 looks like its old one but ends in a Latin a, which makes it a real
    // change. The two stand next to each other in the expected calls below.
    const Json scan =
        reviewed({{prefix + "T1", "Один"}, {prefix + "T2", "Двa"}, {prefix + "T3", "Три!"}});
    // Only the first write to T2 is refused. With times at 1 the restoring write to the same tool
    // succeeds.
    resolve_world.add_fault({{"object", "Tool"},
                             {"method", "SetInput"},
                             {"project", fake::COPY},
                             {"name", "T2"},
                             {"times", 1},
                             {"action", "return"},
                             {"value", false}});
    resolve_world.clear_journal();
    resolve_world.save();
    try {
        apply_active(application, scan, backups);
        FAIL() << "applied";
    } catch (const ResolveWorkflowError& failure) {
        EXPECT_EQ(failure.what(),
                  JOINED + "Resolve отказался изменить StyledText: " + prefix + "T2" + KEPT_APART);
    }
    std::vector<std::string> set_inputs;
    for (const Json& entry : calls("SetInput")) {
        // The first argument is the name of the input, the second is the text to be set.
        set_inputs.push_back(entry["args"][1].get<std::string>());
    }
    // Two attempts, then the restores from the last to the first.
    EXPECT_EQ(set_inputs, (std::vector<std::string>{"Один", "Двa", "Два", "Раз"}));
    const Json world = resolve_world.load();
    EXPECT_EQ(world["current_project"], fake::PROJECT);
    const Json copy = fake::project_state(world, fake::COPY, "saved");
    // The saved copy is read, and T3 is included to show that the rollback left the untouched tool
    // alone.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"T1", "Раз"}, {"T2", "Два"}, {"T3", "Три"}}) {
        EXPECT_EQ(fake::tool_text(fake::video_item(copy, 3, 0), {"Группа", name}), text);
    }
}

// ---- the guards and lookups

struct ReviewCase {
    const char* name;
    Json entries;
    std::string error; // empty: accepted
    // Compared only for accepted cases. It counts the changed entries, so two rows of which one is
    // unchanged give 1.
    std::size_t edited = 0;
};

// The parameters are Json values and not strings, so that a case can pass a number as an id or as
// a text.
Json row(Json id, Json original, Json replacement, Json extra = Json::object()) {
    Json entry = {{"id", std::move(id)},
                  {"original_text", std::move(original)},
                  {"new_text", std::move(replacement)}};
    for (auto& [key, value] : extra.items()) {
        entry[key] = value;
    }
    return entry;
}

// No simulated editor is needed: the check works on the reviewed scan alone.
class Review : public ::testing::TestWithParam<ReviewCase> {};

TEST_P(Review, AcceptsOnlyUsableChanges) {
    const Json scan = {{"entries", GetParam().entries}};
    if (GetParam().error.empty()) {
        // An accepted review returns its changed entries, and their number is the only thing
        // compared here.
        EXPECT_EQ(_check_review(scan).size(), GetParam().edited);
        return;
    }
    try {
        _check_review(scan);
        FAIL() << "accepted";
    } catch (const ResolveWorkflowError& failure) {
        EXPECT_EQ(failure.what(), GetParam().error);
    }
}

const std::string BAD_TEXT = "Недопустимая длина, тип или содержимое текста";
// One message covers an entry that is no object, an empty id and an id that occurs twice.
const std::string BAD_ID = "Повторяющийся или некорректный идентификатор титра";

// Like the letter in the scan tests, this one takes two bytes in UTF-8, so the accepted text of
// 250000 letters is 500000 bytes long and the limit is again one of characters.
std::string letters(std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += "ж";
    }
    return text;
}

// Ids are compared as texts, so the number 5 and the text "5" collide. An unchanged entry must
// still hold strings, but an unsupported one may be longer than the limit as long as nobody
// changes it. The source web is refused for the id a and accepted for an id that begins with
// legacy:, because the prefix decides first. In the Nul case the length 3 keeps the part after the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    LiveApply, Review,
    ::testing::Values(
        ReviewCase{"NotAList", "entries", "Некорректный список титров"},
        ReviewCase{"NothingChanged", Json::array({row("a", "x", "x")}),
                   "Нет подтверждённых исправлений."},
        ReviewCase{"EntryNotAnObject", Json::array({row("a", "x", "y"), 5}), BAD_ID},
        ReviewCase{"EmptyId", Json::array({row("", "x", "y")}), BAD_ID},
        ReviewCase{"NumberAndTextIdCollide", Json::array({row(5, "x", "y"), row("5", "a", "b")}),
                   BAD_ID},
        ReviewCase{"UnchangedTextMustBeText", Json::array({row("a", "x", "y"), row("b", 1, 1)}),
                   "Тексты титров должны быть строками"},
        ReviewCase{"UnchangedUnsupportedPasses",
                   Json::array({row("a", "x", "y"), row("b", letters(250001), letters(250001),
                                                        {{"supported", false}})}),
                   "", 1},
        ReviewCase{"ChangedUnsupported", Json::array({row("a", "x", "y", {{"supported", false}})}),
                   BAD_TEXT},
        ReviewCase{"Blank", Json::array({row("a", "x", " \n\t")}), BAD_TEXT},
        ReviewCase{"Exactly250000", Json::array({row("a", "x", letters(250000))}), "", 1},
        ReviewCase{"Over250000", Json::array({row("a", "x", letters(250001))}), BAD_TEXT},
        ReviewCase{"Nul", Json::array({row("a", "x", std::string("a\0b", 3))}), BAD_TEXT},
        ReviewCase{"NoSourceIsFusion", Json::array({row("a", "x", "y")}), "", 1},
        ReviewCase{"UnknownSource", Json::array({row("a", "x", "y", {{"source", "web"}})}),
                   "Неизвестный способ изменения титра: a"},
        ReviewCase{"LegacyIdIsArchive",
                   Json::array({row("legacy:S:1", "x", "y", {{"source", "web"}})}), "", 1}),
    [](const auto& test) { return std::string(test.param.name); });

class Names : public testing_support::LiveTest {
protected:
    std::string name_for(const std::string& original, std::vector<std::string> taken) {
        // The list is rebuilt on each call, so the names taken for one check do not carry over to
        // the next. Faults are not reset here; a test has to clear those itself.
        resolve_world.world["projects"] = Json::array({fake::sample_project()});
        for (const std::string& name : taken) {
            resolve_world.world["projects"].push_back(fake::project(name, Json::array(), ""));
        }
        return _new_project_name(active_context(connect()).project_manager, original);
    }
};

TEST_F(Names, PileUpNoMarkersAndSkipTakenNames) {
    EXPECT_EQ(name_for("P", {}), "P [проверена орфография]");
    // The bare name and number 2 are both taken, so the search goes on to 3. There is no name with
    // the number 1.
    EXPECT_EQ(name_for("P", {"P [проверена орфография]", "P [проверена орфография] 2"}),
              "P [проверена орфография] 3");
    // An earlier marker is removed with its number and the spaces behind it before the new one is
    // added. Copying a copy therefore does not make the name grow.
    EXPECT_EQ(name_for("P [проверена орфография] 2  ", {}), "P [проверена орфография]");
    // Repeated markers are removed together, also where no space stands before the first one.
    EXPECT_EQ(name_for("P[проверена орфография] [проверена орфография] 7", {}),
              "P [проверена орфография]");
    // Without the marker nothing would be left of this name, so it is kept whole, leading space
    // included, and gets a second marker.
    EXPECT_EQ(name_for(" [проверена орфография]", {}),
              " [проверена орфография] [проверена орфография]");
    // Only a single number may follow a marker. With two the ending is taken as part of the user's
    // own name and stays.
    EXPECT_EQ(name_for("P [проверена орфография] 2 3", {}),
              "P [проверена орфография] 2 3 [проверена орфография]");
}

TEST_F(Names, AnUnreadableOrTextProjectListHidesNothing) {
    // The answer is a text that equals the wanted name. It is not a list of projects, so it must
    // not make the name count as taken.
    resolve_world.add_fault({{"object", "ProjectManager"},
                             {"method", "GetProjectListInCurrentFolder"},
                             {"action", "return"},
                             {"value", "P [проверена орфография]"}});
    EXPECT_EQ(name_for("P", {}), "P [проверена орфография]");
    resolve_world.world["faults"] = Json::array();
    // A rule without an action makes the call fail. The old faults are cleared first, or the text
    // answer would still be given.
    resolve_world.add_fault(
        {{"object", "ProjectManager"}, {"method", "GetProjectListInCurrentFolder"}});
    // The wanted name exists in the world this time, but the list that would show it cannot be
    // read. The name is then returned without a number and the failure does not reach the caller.
    EXPECT_EQ(name_for("P", {"P [проверена орфография]"}), "P [проверена орфография]");
}

class FindTimeline : public testing_support::LiveTest {
protected:
    Handle project() { return active_context(connect()).project; }
};

TEST_F(FindTimeline, PrefersTheUuidThenTheName) {
    Json& timelines = resolve_world.world["projects"][0]["working"]["timelines"];
    // Both timelines now have the same name, so only the id can tell them apart.
    timelines[1]["name"] = "Монтаж 1";
    const Json chosen = timeline_identity(
        _find_timeline(project(), {{"name", "Монтаж 1"}, {"uuid", fake::SECOND_UID}}));
    EXPECT_EQ(chosen["uuid"], fake::SECOND_UID);
    // Finding the timeline also selects it: the second one is current afterwards.
    EXPECT_EQ(resolve_world.load()["projects"][0]["working"]["current_timeline"], fake::SECOND_UID);
    // An unknown id leads to the search by name, which now has two matches. The lookup throws
    // instead of picking one of them.
    EXPECT_THROW(_find_timeline(project(), {{"name", "Монтаж 1"}, {"uuid", "other"}}),
                 ResolveWorkflowError);
}

TEST_F(FindTimeline, CountsThatAreNoNumbersLeaveTheCurrentTimeline) {
    // A boolean is no count, so the list of timelines is unknown and the current timeline is the
    // only candidate.
    resolve_world.add_fault({{"object", "Project"},
                             {"method", "GetTimelineCount"},
                             {"action", "return"},
                             {"value", true}});
    EXPECT_EQ(timeline_identity(_find_timeline(project(), {{"name", "Монтаж 1"}}))["uuid"],
              fake::MAIN_UID);
    // The current timeline has another name. With no usable count the others are not searched, so
    // this throws.
    EXPECT_THROW(_find_timeline(project(), {{"name", "Монтаж 2"}}), ResolveWorkflowError);
    resolve_world.world["faults"] = Json::array();
    // Zero is a valid count, unlike the boolean: the project is said to have no timelines, and the
    // current one is not used in their place even though its name matches.
    resolve_world.add_fault({{"object", "Project"},
                             {"method", "GetTimelineCount"},
                             {"action", "return"},
                             {"value", 0}});
    EXPECT_THROW(_find_timeline(project(), {{"name", "Монтаж 1"}}), ResolveWorkflowError);
}

} // namespace
} // namespace editor_link
