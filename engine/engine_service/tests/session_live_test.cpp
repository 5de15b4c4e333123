// The live actions of a session against the simulated Resolve: the scan that keeps its
// connection, the apply through a corrected copy, the timeline watcher and the Resolve
// part of the diagnosis.
#include "case_name.hpp"
#include "fake_resolve.hpp"
#include "session_fixture.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>

#include <cstdlib>

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::CaseName;
namespace fake = test_support::fake_resolve;

// Expected when the scan being left has no review work on it, so there is nothing to promise the
// user.
const std::string CHANGED = "Активный проект или таймлайн изменился. Обновите список титров.";
// Names the timeline that was set aside, not the one now open in the editor.
const std::string SET_ASIDE = "В Resolve открыт другой проект или таймлайн. Результаты проверки "
                              "таймлайна «Монтаж 1» сохранены: вернитесь к нему, чтобы "
                              "продолжить.";

// Backups go to the home folder, fixed once per process: a folder of this test program.
class HomeFolder : public testing::Environment {
public:
    // Runs once, before the first test of the program, so the variable is in place before any
    // session asks for the home folder.
    void SetUp() override { ::setenv("HOME", m_home.path().c_str(), 1); }

private:
    test_support::TempDir m_home;
};

// Registered while the program's globals are set up, which is before the tests run. GoogleTest
// owns the object and deletes it; the pointer serves only to make the call happen.
[[maybe_unused]] testing::Environment* const home_folder =
    testing::AddGlobalTestEnvironment(new HomeFolder);

// The session and the simulated editor share a world saved on disk. A test changes that world,
// then dispatches an action and checks what the session made of it.
class LiveSession : public session_test::SessionTest {
protected:
    // The base SetUp creates the folder that the editor is given. The session already exists by
    // then, but it looks for the editor only when an action needs it, so exporting the environment
    // here is early enough.
    void SetUp() override {
        SessionTest::SetUp();
        editor = std::make_unique<fake::FakeResolve>(folder);
        editor->export_environment();
        editor->save();
    }

    // A change of the editor's world while the engine holds its connection.
    void change(const std::function<void(Json&)>& edit) {
        // Starts from the saved world and not from the copy in memory, because an apply changes it
        // too, for instance the current project. Saving a stale copy would undo that.
        Json world = editor->load();
        edit(world);
        editor->world = world;
        editor->save();
    }

    // Scans and returns the titles shown. A refused scan throws and so fails the calling test.
    Json scan_titles() {
        const Json result = session->dispatch("scan", Json::object());
        return result["snapshot"]["titles"];
    }

    // Takes title ids with their new texts. The manual edit has to precede the review, since it
    // creates the proposal that the review decides on.
    void accept(const std::map<std::string, std::string>& edits) {
        for (const auto& [id, text] : edits) {
            session->dispatch("manual", {{"id", id}, {"text", text}});
            session->dispatch("review", {{"id", id}, {"decision", "accepted"}});
        }
    }

    // Looks the title up by its original text, so it needs a scan first. Returns an empty string
    // when the title is not listed.
    std::string fusion_id() {
        const Json shown = session->snapshot();
        for (const Json& title : shown["titles"]) {
            if (title["original_text"] == "Превет всем") {
                return title["id"].get<std::string>();
            }
        }
        return "";
    }

    std::unique_ptr<fake::FakeResolve> editor;
};

TEST_F(LiveSession, TheScanListsTheActiveTimelineAndKeepsTheConnection) {
    const Json result = session->dispatch("scan", Json::object());
    EXPECT_THAT(result["message"].get<std::string>(),
                testing::StartsWith("Найдено текстовых полей: 5."));
    const Json& project = result["snapshot"]["project"];
    // The whole object is compared, so an extra key, such as the kept_ fields of a review set
    // aside, would fail the test as well.
    EXPECT_EQ(project, Json({{"name", fake::PROJECT},
                             {"timeline", "Монтаж 1"},
                             {"source", "live"},
                             {"source_path", ""},
                             {"connected", true},
                             {"tracks", 4}}));
    EXPECT_EQ(result["snapshot"]["warnings"], Json::array());
    EXPECT_EQ(result["snapshot"]["titles"].size(), 5u);
    // The connection stays open after the scan because the later apply and polls work through it.
    EXPECT_TRUE(session->resolve);
    EXPECT_EQ(session->scan["format"], "resolve-active-timeline-ondrivel-r02");
}

TEST_F(LiveSession, AFailedScanKeepsNoConnection) {
    // A good scan first, so that there are a connection and a list for the failed one to drop.
    scan_titles();
    change([](Json& world) { world["current_project"] = nullptr; });
    EXPECT_EQ(refusal("scan", Json::object()), "В Resolve не открыт проект.");
    EXPECT_FALSE(session->resolve);
    EXPECT_TRUE(session->scan.is_null());
    // The missing scan is reported here, not the missing connection, although both are gone.
    EXPECT_EQ(refusal("apply", Json::object()), "Сначала обновите список титров из Resolve.");
}

TEST_F(LiveSession, AnApplyWritesTheCorrectedCopyAndTheWatcherFollowsIt) {
    scan_titles();
    accept({{fake::RICH_ID, "Привет мир"}, {fusion_id(), "Привет всем"}});
    // A live apply writes to a project copy with a name of its own, so the output path has no
    // effect.
    const Json result = session->dispatch("apply", {{"output_path", "ignored.drp"}});
    EXPECT_EQ(result["message"], "Применено исправлений: 2. Исходный проект сохранён.");
    EXPECT_EQ(result["apply_result"]["corrected_project"], fake::COPY);
    EXPECT_EQ(result["snapshot"]["project"]["name"], fake::COPY);
    EXPECT_EQ(result["snapshot"]["can_apply"], false);
    // Both titles with a decision were accepted, so no other value may remain.
    for (const auto& [id, decision] : session->decisions.items()) {
        EXPECT_EQ(decision, "applied") << id;
    }
    // Read from the saved world: the apply itself has switched the editor to the copy.
    EXPECT_EQ(editor->load()["current_project"], fake::COPY);
    EXPECT_FALSE(std::filesystem::exists(folder / "ignored.drp"));

    // The copy is open with the scanned timeline: nothing to drop.
    const Json polled = session->dispatch("poll", Json::object());
    // A poll that finds nothing new repeats the last message instead of replacing it.
    EXPECT_EQ(polled["message"], result["message"]);
    EXPECT_EQ(polled["snapshot"]["titles"].size(), 5u);

    // The user goes back to the original project: the applied scan is set aside, and comes
    // back with its applied decisions when the copy is open again.
    change([](Json& world) { world["current_project"] = fake::PROJECT; });
    EXPECT_EQ(session->dispatch("poll", Json::object())["message"],
              "В Resolve открыт другой проект или таймлайн. Результаты проверки таймлайна "
              "«Монтаж 1» сохранены: вернитесь к нему, чтобы продолжить.");
    EXPECT_TRUE(session->scan.is_null());
    // After the apply the scan belongs to the copy, so the copy is what is kept and what has to be
    // reopened to get it back.
    EXPECT_EQ(session->snapshot()["project"]["kept_project"], fake::COPY);
    change([](Json& world) { world["current_project"] = fake::COPY; });
    const Json back = session->dispatch("poll", Json::object());
    EXPECT_EQ(back["snapshot"]["project"]["name"], fake::COPY);
    EXPECT_EQ(back["snapshot"]["titles"].size(), 5u);
    // The flag comes back with the scan; otherwise the same corrections could be applied a second
    // time.
    EXPECT_TRUE(session->applied);
    EXPECT_EQ(session->decisions[fake::RICH_ID], "applied");
}

TEST_F(LiveSession, AnApplyWithoutTheConnectionIsRefused) {
    scan_titles();
    accept({{fake::RICH_ID, "Привет мир"}});
    // An empty handle stands for a lost connection while the scan and the decisions are still
    // there.
    session->resolve = editor_link::Handle();
    EXPECT_EQ(refusal("apply", Json::object()),
              "Соединение с Resolve потеряно. Обновите список титров.");
    EXPECT_EQ(session->decisions[fake::RICH_ID], "accepted");
    EXPECT_FALSE(session->applied);
}

TEST_F(LiveSession, AFailedApplyChangesNoState) {
    scan_titles();
    accept({{fake::RICH_ID, "Привет мир"}});
    change([](Json& world) {
        // Makes the simulated import report failure by returning false, so the apply breaks off
        // with the editor still reachable.
        world["faults"].push_back({{"object", "ProjectManager"},
                                   {"method", "ImportProject"},
                                   {"action", "return"},
                                   {"value", false}});
    });
    const std::string error = refusal("apply", Json::object());
    EXPECT_TRUE(error.starts_with("Resolve не смог импортировать исправленный проект.")) << error;
    // The correction stays accepted and unapplied, just as before the attempt.
    EXPECT_FALSE(session->applied);
    EXPECT_TRUE(session->last_apply.is_null());
    EXPECT_EQ(session->decisions[fake::RICH_ID], "accepted");
}

// ---- the timeline watcher

struct WatchCase {
    const char* name;
    std::function<void(Json& world)> change;
    // False switches the watch_timeline setting off before the poll.
    bool watching;
    Json shown; // the project the Snapshot shows after the poll; null: the scan stays
};

class Watcher : public LiveSession, public testing::WithParamInterface<WatchCase> {};

TEST_P(Watcher, SetsTheScanAsideOnlyWhenTheEditorShowsSomethingElse) {
    scan_titles();
    // One accepted edit gives the review something to keep, hence the set-aside message and the
    // counts of 1 in shown().
    accept({{fake::RICH_ID, "Привет мир"}});
    // The setting is touched only to turn it off, so the other cases also show that watching is on
    // by default.
    if (!GetParam().watching) {
        session->dispatch("settings_set", {{"settings", {{"watch_timeline", false}}}});
    }
    // Read after the settings change, so that only the poll could make it differ.
    const std::string before = session->status;
    change(GetParam().change);
    const Json result = session->dispatch("poll", Json::object());
    if (GetParam().shown.is_null()) {
        EXPECT_EQ(result["message"], before);
        EXPECT_EQ(result["snapshot"]["titles"].size(), 5u);
        EXPECT_EQ(session->decisions[fake::RICH_ID], "accepted");
        return;
    }
    EXPECT_EQ(result["message"], SET_ASIDE);
    EXPECT_EQ(result["snapshot"]["project"], GetParam().shown);
    EXPECT_EQ(result["snapshot"]["titles"], Json::array());
    EXPECT_TRUE(session->proposals.empty());
    EXPECT_TRUE(session->decisions.empty());
    // The connection outlives the scan, even when the editor did not answer, so later polls can go
    // on looking.
    EXPECT_TRUE(session->resolve);
    // Set aside it stays, and nothing of it can be written, while the editor shows the same.
    EXPECT_EQ(session->dispatch("poll", Json::object())["message"], SET_ASIDE);
    EXPECT_EQ(refusal("apply", Json::object()), "Сначала обновите список титров из Resolve.");
}

// The project part expected once the review is aside: name and timeline follow the editor, the
// kept_ fields describe what was left. Nothing has been scanned there, so tracks is 0. One
// accepted manual edit makes one proposal and one decision, but kept_checked stays 0 because no
// title was checked.
Json shown(const std::string& name, const std::string& timeline, bool connected) {
    return {{"name", name},
            {"timeline", timeline},
            {"source", "live"},
            {"connected", connected},
            {"tracks", 0},
            {"kept_project", fake::PROJECT},
            {"kept_timeline", "Монтаж 1"},
            {"kept_proposals", 1},
            {"kept_decisions", 1},
            {"kept_checked", 0}};
}

// Changes only the current timeline of the first project; the project and its timelines stay as
// they were.
void switch_timeline(Json& world) {
    world["projects"][0]["working"]["current_timeline"] = fake::SECOND_UID;
}

// "WatchingOff" makes the same change as "TimelineSwitched", so the setting alone explains why its
// scan stays. Null as the last value means that the poll must leave everything as it was.
INSTANTIATE_TEST_SUITE_P(
    Live, Watcher,
    testing::Values(
        WatchCase{"NothingChanged", [](Json&) {}, true, nullptr},
        WatchCase{"TimelineSwitched", switch_timeline, true,
                  shown(fake::PROJECT, "Монтаж 2", true)},
        WatchCase{"WatchingOff", switch_timeline, false, nullptr},
        WatchCase{
            "ResolveClosed",
            [](Json& world) {
                // With this call failing the editor can name neither a project nor a timeline, so
                // both are shown empty and connected is false.
                world["faults"].push_back({{"object", "Resolve"}, {"method", "GetProjectManager"}});
            },
            true, shown("", "", false)},
        WatchCase{"ProjectRenamed",
                  [](Json& world) {
                      // The current project is referred to by name, so both values have to change
                      // together; otherwise the world would point to a project it does not have.
                      world["projects"][0]["name"] = "Фильм 2";
                      world["current_project"] = "Фильм 2";
                  },
                  true, shown("Фильм 2", "Монтаж 1", true)},
        WatchCase{"SameNameOtherTimeline",
                  [](Json& world) {
                      // Both timelines now have the same name and differ only in their uid, so a
                      // comparison by name would miss the switch.
                      world["projects"][0]["working"]["timelines"][1]["name"] = "Монтаж 1";
                      switch_timeline(world);
                  },
                  true, shown(fake::PROJECT, "Монтаж 1", true)}),
    CaseName());

// The review set aside by a switch comes back when the editor shows its timeline again; the
// project shown in the meantime follows the editor.
TEST_F(LiveSession, TheWatcherKeepsLookingAndPutsTheReviewBack) {
    scan_titles();
    accept({{fake::RICH_ID, "Привет мир"}});
    // Changed from accepted to rejected, so that the check at the end can tell the restored
    // decision from a fresh one.
    session->dispatch("review", {{"id", fake::RICH_ID}, {"decision", "rejected"}});
    change(switch_timeline);
    session->dispatch("poll", Json::object());
    EXPECT_EQ(session->snapshot()["project"]["timeline"], "Монтаж 2");

    // Another project: the header follows, the review stays aside.
    change([](Json& world) {
        // A copy under another name: it has the same timelines, so only the project tells it from
        // the first one.
        Json other = world["projects"][0];
        other["name"] = "Реклама";
        world["projects"].push_back(other);
        world["current_project"] = "Реклама";
    });
    Json result = session->dispatch("poll", Json::object());
    EXPECT_EQ(result["snapshot"]["project"]["name"], "Реклама");
    // Still the timeline that was reviewed. "Монтаж 2" was shown in between but never scanned, so
    // it did not take the place of the kept review.
    EXPECT_EQ(result["snapshot"]["project"]["kept_timeline"], "Монтаж 1");
    EXPECT_EQ(result["message"], SET_ASIDE);

    // Project and timeline both have to be back: the first project was left with its second
    // timeline open.
    change([](Json& world) {
        world["current_project"] = fake::PROJECT;
        world["projects"][0]["working"]["current_timeline"] = fake::MAIN_UID;
    });
    result = session->dispatch("poll", Json::object());
    EXPECT_EQ(result["message"],
              "Открыт таймлайн «Монтаж 1» — список титров и результаты проверки восстановлены.");
    EXPECT_EQ(result["snapshot"]["project"]["name"], fake::PROJECT);
    EXPECT_EQ(result["snapshot"]["titles"].size(), 5u);
    EXPECT_EQ(session->decisions[fake::RICH_ID], "rejected");
    // Stops the test here if there is no proposal, since the next line dereferences the pointer.
    ASSERT_NE(session->proposal_for(fake::RICH_ID), nullptr);
    EXPECT_EQ(session->proposal_for(fake::RICH_ID)->proposed, "Привет мир");
}

// A review set aside counts what a new scan would drop as the window counts a review it shows:
// the titles the model checked, the proposals and the decisions; once applied, only the
// proposals nobody decided on.
struct SetAsideCase {
    std::string name;
    bool applied;
    int checked, proposals, decisions;
};

class SetAsideCounts : public LiveSession, public testing::WithParamInterface<SetAsideCase> {};

TEST_P(SetAsideCounts, AreWhatANewScanWouldDrop) {
    const Json titles = scan_titles();
    // One title is written and four others are used by index below, so fewer than five would read
    // past the end of the list.
    ASSERT_GE(titles.size(), 5u);
    const std::string written = fusion_id();
    accept({{written, "Привет всем"}});
    std::vector<std::string> others;
    for (const Json& title : titles) {
        if (title["id"] != written) {
            others.push_back(title["id"].get<std::string>());
        }
    }
    // A manual edit left pending, two titles without remarks and one unsettled.
    session->dispatch("manual", {{"id", others[0]}, {"text", "Своя правка"}});
    // Set directly, in place of a model's check. Only the two "ok" titles count as checked; the
    // one with "warning" is still unsettled and has no proposal.
    session->states[others[1]] = "ok";
    session->states[others[2]] = "ok";
    session->states[others[3]] = "warning";
    // Sets the state an apply leaves, without running one, so the open project stays the scanned
    // one and both cases go through the same switch.
    if (GetParam().applied) {
        session->applied = true;
        session->decisions[written] = "applied";
    }
    change(switch_timeline);
    session->dispatch("poll", Json::object());
    const Json project = session->snapshot()["project"];
    EXPECT_EQ(project["kept_checked"], GetParam().checked);
    EXPECT_EQ(project["kept_proposals"], GetParam().proposals);
    EXPECT_EQ(project["kept_decisions"], GetParam().decisions);
}

// Before an apply: two "ok" titles, two proposals (one accepted, one pending) and one decision, so
// 2, 2, 1. Afterwards the checks and the applied decision no longer count and only the pending
// manual edit is left, so 0, 1, 0.
INSTANTIATE_TEST_SUITE_P(Live, SetAsideCounts,
                         testing::Values(SetAsideCase{"BeforeAnApply", false, 2, 2, 1},
                                         SetAsideCase{"AfterAnApply", true, 0, 1, 0}),
                         CaseName());

TEST_F(LiveSession, ANewScanDropsTheSetAsideReview) {
    scan_titles();
    accept({{fake::RICH_ID, "Привет мир"}});
    change(switch_timeline);
    session->dispatch("poll", Json::object());
    // The editor is on "Монтаж 2" now, so this scan reads that timeline and takes the place of the
    // review kept for "Монтаж 1".
    session->dispatch("scan", Json::object());
    EXPECT_FALSE(session->set_aside.has_value());
    EXPECT_TRUE(session->decisions.empty());
    change(
        [](Json& world) { world["projects"][0]["working"]["current_timeline"] = fake::MAIN_UID; });
    // The scan read "Монтаж 2"; going back to "Монтаж 1" sets that one aside, with nothing
    // of the old review.
    EXPECT_EQ(session->dispatch("poll", Json::object())["message"], CHANGED);
    EXPECT_EQ(session->snapshot()["project"]["kept_timeline"], "Монтаж 2");
    EXPECT_EQ(session->snapshot()["project"]["kept_proposals"], 0);
}

// ---- the diagnosis

TEST_F(LiveSession, DiagnosisOfResolveReadsAfreshAndLeavesTheScan) {
    scan_titles();
    // The answer goes into diagnostic_text as "project / timeline", and no report file is named
    // for this target.
    Json result = session->dispatch("diagnose", {{"target", "resolve"}});
    EXPECT_EQ(result["message"], "Диагностика завершена.");
    EXPECT_EQ(result["diagnostic_text"], "Resolve: Фильм / Монтаж 1");
    EXPECT_FALSE(result.contains("report_path"));

    // An editor that does not answer is a finding and not a failure: the connection sentence
    // becomes the diagnostic text and the dispatch succeeds.
    change([](Json& world) { world["reachable"] = false; });
    result = session->dispatch("diagnose", {{"target", "resolve"}});
    EXPECT_EQ(result["diagnostic_text"],
              "Resolve: Resolve недоступен. Откройте DaVinci Resolve и разрешите External "
              "Scripting: Local.");
    EXPECT_EQ(result["snapshot"]["titles"].size(), 5u);
    // The diagnosis does not touch the session's own handle, so even a failed one leaves the
    // earlier connection and list in place.
    EXPECT_TRUE(session->resolve);

    // An unknown name and a null are refused with the same sentence, before any diagnosis is
    // reported.
    EXPECT_EQ(refusal("diagnose", {{"target", "GPU"}}), "Неизвестный вид диагностики.");
    EXPECT_EQ(refusal("diagnose", {{"target", nullptr}}), "Неизвестный вид диагностики.");
}

} // namespace
