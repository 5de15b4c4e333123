/*
 * Checks the JSON Snapshot that a session builds from its fields. Tests write a scan, states,
 * explanations, proposals, decisions or settings straight into the session, call snapshot(), and
 * compare the result by value or as protocol text where key order matters too. Review data is tied
 * to scan entries by the id as text, so each row joins what those separate maps hold for its id.
 * The closing parameterised test reads one archive with eight threads and with one, and expects
 * identical scan and Snapshot text.
 */
#include "model_host/catalog.hpp"
#include "offline_drp/offline_drp.hpp"
#include "session_fixture.hpp"

#include "case_name.hpp"
#include "project_scale_fixture.hpp"
#include "real_export_fixture.hpp"
#include "titled_drp_fixture.hpp"
#include "zip_fixture.hpp"

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::sample_scan;

// Keys come back in the object's own iteration order, unsorted, so comparing the vector checks
// their order as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// The pointer leads into the snapshot passed in, so it is valid only while that object lives
// unchanged. With repeated ids the first row wins, and an unknown id gives null.
const Json* row_of(const Json& snapshot, const std::string& id) {
    for (const Json& row : snapshot["titles"]) {
        if (row["id"] == id) {
            return &row;
        }
    }
    return nullptr;
}

// Builds the proposal through the same decision_book call that turns model matches into proposals.
// The result is dereferenced at once, so the entry and text must be ones that yield a proposal.
decision_book::Proposal proposal_for(const Json& entry, const std::string& text) {
    // The braces around text make a one-element array, while the outer list becomes an object
    // because each of its items is a pair that starts with a string.
    Json match = {{"kind", "rewrite"}, {"suggestions", {text}}, {"message", "Опечатка"}};
    // Json::array states the list outright, since plain braces around a single Json value can be
    // taken as a copy of it by some compilers.
    return *decision_book::proposal_from_matches(entry, Json::array({match}));
}

class Snapshot : public session_test::SessionTest {};

TEST_F(Snapshot, AFreshEngineShowsItsDefaultsInFixedKeyOrder) {
    const Json snapshot = session->snapshot();
    // The vector is compared whole, so a key added, dropped or moved fails here even if its value
    // is right.
    EXPECT_EQ(keys_of(snapshot),
              (std::vector<std::string>{"project", "titles", "models", "selected_model", "settings",
                                        "device", "can_apply", "status_message", "warnings",
                                        "checked_mode", "checked_model"}));
    EXPECT_EQ(snapshot["project"], Json::object());
    EXPECT_EQ(snapshot["titles"], Json::array());
    EXPECT_EQ(snapshot["warnings"], Json::array());
    EXPECT_EQ(snapshot["can_apply"], false);
    EXPECT_EQ(snapshot["checked_mode"], "");
    EXPECT_EQ(snapshot["status_message"],
              "Откройте проект в DaVinci Resolve и обновите список титров.");
    // Comparing the dumped text rather than single values also pins the key order inside the
    // device object.
    EXPECT_EQ(
        core::dump_protocol(snapshot["device"]),
        R"({"name":"Устройство ещё не проверено","memory_text":"",)"
        R"("message":"В режиме «Авто» движок выбирает доступное устройство.","mode":"auto"})");
    // This has to stop the test on failure, because the lines below index both models.
    ASSERT_EQ(snapshot["models"].size(), 2u);
    EXPECT_EQ(
        core::dump_protocol(snapshot["models"][0]),
        R"({"key":"27b","name":"Qwen3.5 — 27B","description":"Приоритет качества исправлений",)"
        R"("quant":"Q3_K_M","installed":false,"active":true,"size_bytes":13500000000,)"
        R"("size_text":"13,5 ГБ","running_backend":"","origin":"","free_bytes":250000000000})");
    EXPECT_EQ(snapshot["models"][1]["key"], "9b");
    EXPECT_EQ(snapshot["models"][1]["name"], "Qwen3.5 — 9B");
    EXPECT_EQ(snapshot["models"][1]["description"], "Более быстрый вариант проверки");
    EXPECT_EQ(snapshot["models"][1]["active"], false);
}

TEST_F(Snapshot, AnInstalledModelShowsItsRealSize) {
    const auto file = model_host::MODELS_DIR() / "Qwen3.5-9B-Q3_K_M.gguf";
    session_test::write_text(file, "GGUF not really a model");
    session->settings["selected_model"] = "9b";
    const Json models = session->snapshot()["models"];
    // The snapshot already holds its values, so the file can go before the checks. Left in
    // MODELS_DIR(), it could make the model count as installed in another test.
    std::filesystem::remove(file);
    EXPECT_EQ(models[1]["installed"], true);
    EXPECT_EQ(models[1]["active"], true);
    // The text written above is 23 bytes long, so the size comes from the file on disk.
    EXPECT_EQ(models[1]["size_bytes"], 23);
    // The readable size does not follow the file: it stays at 4,67 ГБ although size_bytes is 23.
    EXPECT_EQ(models[1]["size_text"], "4,67 ГБ");
    EXPECT_EQ(models[0]["active"], false);
}

TEST_F(Snapshot, AFolderNamedLikeAModelIsNotInstalled) {
    const auto file = model_host::MODELS_DIR() / "Qwen3.5-27B-Q3_K_M.gguf";
    // Creates a directory under the model's exact file name, so a check for mere existence of the
    // path would wrongly pass.
    std::filesystem::create_directories(file);
    const Json models = session->snapshot()["models"];
    std::filesystem::remove(file);
    EXPECT_EQ(models[0]["installed"], false);
    // With no regular file to measure, the size is the same figure a fresh engine shows for this
    // model.
    EXPECT_EQ(models[0]["size_bytes"], 13500000000);
}

TEST_F(Snapshot, LiveScanRowsFollowTheirEntries) {
    session->scan = sample_scan();
    const Json snapshot = session->snapshot();
    EXPECT_EQ(core::dump_protocol(snapshot["project"]),
              R"({"name":"Фильм","timeline":"Монтаж 1","source":"live","source_path":"",)"
              R"("connected":false,"tracks":4})");
    EXPECT_EQ(snapshot["warnings"], Json::array({"Один элемент не прочитан"}));
    ASSERT_EQ(snapshot["titles"].size(), 4u);
    EXPECT_EQ(core::dump_protocol(snapshot["titles"][0]),
              R"({"id":"t1","original_text":"Превет мир","proposed_text":"","status":"unchecked",)"
              R"("checked":false,"explanation":"","editable":true,"track":"V1","start_frame":100,)"
              R"("end_frame":200,"kind":"Text+","clip_name":"Заголовок","timeline":"Монтаж 1",)"
              R"("review":"","has_proposal":false})");
    const Json& numbered = snapshot["titles"][1];
    // Row ids are text, and the same "5" serves as the key into states and explanations in the
    // review test further down.
    EXPECT_EQ(numbered["id"], "5");
    EXPECT_EQ(numbered["kind"], "Text");
    EXPECT_EQ(numbered["clip_name"], "");
    const Json& read_only = *row_of(snapshot, "ro");
    EXPECT_EQ(read_only["editable"], false);
    EXPECT_EQ(read_only["explanation"], "Формат не поддерживается");
    EXPECT_EQ(read_only["track"], "V0");
    EXPECT_EQ(read_only["start_frame"], 0);
    const Json& subtitle = *row_of(snapshot, "s1");
    // Subtitle tracks take the prefix S, where the first title's track is written V1.
    EXPECT_EQ(subtitle["track"], "S1");
    EXPECT_EQ(subtitle["timeline"], "Другой");
}

TEST_F(Snapshot, FileModeScanShowsItsSource) {
    // The entry leaves out its track, frames and kind, and the scan has no warnings key, so the
    // defaults for missing fields are exercised as well.
    session->scan = Json::parse(R"({"mode": "file", "project_name": "P", "source_drp": "/tmp/p.drp",
        "timeline": {"name": "T"}, "entries": [{"id": 1, "original_text": "a", "timeline_name": "T2"}]})");
    const Json snapshot = session->snapshot();
    // The scan's mode "file" is reported as source "drp", and the path is taken from source_drp.
    EXPECT_EQ(snapshot["project"]["source"], "drp");
    EXPECT_EQ(snapshot["project"]["source_path"], "/tmp/p.drp");
    EXPECT_EQ(snapshot["project"]["connected"], false);
    // A single entry that names no track still gives a count of 1.
    EXPECT_EQ(snapshot["project"]["tracks"], 1);
    // The entry's own timeline_name takes precedence over the scan's timeline, which is "T" here.
    EXPECT_EQ(snapshot["titles"][0]["timeline"], "T2");
    EXPECT_EQ(snapshot["warnings"], Json::array());
}

TEST_F(Snapshot, StatesProposalsAndDecisionsShowInTheRows) {
    session->scan = sample_scan();
    session->states["t1"] = "ok";
    session->states["5"] = "warning";
    session->explanations["5"] = "Ответ модели обрезан";
    session->explanations["ro"] = "";
    Json snapshot = session->snapshot();
    // A title that is "ok" and has no proposal shows its original text as the proposed one. It has
    // nothing to review, so review stays empty.
    EXPECT_EQ(snapshot["titles"][0]["proposed_text"], "Превет мир");
    EXPECT_EQ(snapshot["titles"][0]["checked"], true);
    EXPECT_EQ(snapshot["titles"][0]["review"], "");
    EXPECT_EQ(snapshot["titles"][1]["proposed_text"], "");
    // A "warning" state does not count as checked, and without a proposal there is no text to
    // show.
    EXPECT_EQ(snapshot["titles"][1]["checked"], false);
    EXPECT_EQ(snapshot["titles"][1]["explanation"], "Ответ модели обрезан");
    // An explanation stored as an empty string still replaces the entry's own reason, which this
    // row showed in the live scan test. What matters is that the key is present, not that its text
    // is non-empty.
    EXPECT_EQ(row_of(snapshot, "ro")->at("explanation"), "");

    // Entry 0 is t1. No decision is stored for it yet, and the row reports that absence as
    // "pending".
    session->proposals.push_back(proposal_for(session->scan["entries"][0], "Привет мир"));
    snapshot = session->snapshot();
    EXPECT_EQ(snapshot["titles"][0]["proposed_text"], "Привет мир");
    EXPECT_EQ(snapshot["titles"][0]["review"], "pending");
    EXPECT_EQ(snapshot["titles"][0]["has_proposal"], true);
    // A pending proposal is not enough to apply; the accepted decision below is what turns
    // can_apply on.
    EXPECT_EQ(snapshot["can_apply"], false);

    session->decisions["t1"] = "accepted";
    EXPECT_EQ(session->snapshot()["can_apply"], true);

    // These three fields together describe a finished apply: the decision marks the row, applied
    // closes the session to another apply, and last_apply supplies the project name shown from
    // then on.
    session->decisions["t1"] = "applied";
    session->applied = true;
    session->last_apply = Json::parse(R"({"corrected_project": "Фильм [проверена орфография]"})");
    snapshot = session->snapshot();
    EXPECT_EQ(snapshot["can_apply"], false);
    EXPECT_EQ(snapshot["titles"][0]["review"], "applied");
    EXPECT_EQ(snapshot["titles"][0]["editable"], false);
    // The proposal outlives the apply, so the row goes on showing the corrected text.
    EXPECT_EQ(snapshot["titles"][0]["proposed_text"], "Привет мир");
    EXPECT_EQ(snapshot["project"]["name"], "Фильм [проверена орфография]");
    // The corrected name must take the place of the old one rather than be appended as a new key
    // at the end.
    EXPECT_EQ(keys_of(snapshot["project"])[0], "name");
}

// Many titles, ids that differ only at their ends, and review state kept for titles
// the scan no longer has: every row shows its own state and nothing else's.
TEST_F(Snapshot, EveryRowOfALargeReviewShowsItsOwnState) {
    constexpr std::size_t COUNT = 3000;
    Json entries = Json::array();
    const auto id_of = [](std::size_t i) {
        return "00000c12-0000-4000-8000-000000000000:" + std::to_string(i);
    };
    for (std::size_t i = 0; i < COUNT; ++i) {
        entries.push_back({{"id", id_of(i)}, {"original_text", "Титр " + std::to_string(i)}});
    }
    session->scan = {{"mode", "file"}, {"entries", entries}};
    // Runs 50 ids past the last entry, which leaves states and explanations for titles that the
    // scan does not contain.
    for (std::size_t i = 0; i < COUNT + 50; ++i) {
        const std::string id = id_of(i);
        session->states[id] = i % 3 == 0 ? "ok" : "warning";
        if (i % 2 == 1) {
            session->explanations[id] = "Пояснение " + std::to_string(i);
        }
        // The bound keeps entries[i] in range, as the last 50 ids have no entry to build a
        // proposal from.
        if (i % 7 == 0 && i < COUNT) {
            session->proposals.push_back(
                proposal_for(session->scan["entries"][i], "Исправлено " + std::to_string(i)));
            // Multiples of 14 are accepted and the other multiples of 7 stay undecided: 14 gives
            // "accepted", 21 gives "pending".
            if (i % 14 == 0) {
                session->decisions[id] = "accepted";
            }
        }
    }
    const Json snapshot = session->snapshot();
    ASSERT_EQ(snapshot["titles"].size(), COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) {
        const Json& row = snapshot["titles"][i];
        SCOPED_TRACE(i);
        // Rows must come in scan order; if one is out of place the test stops, since the checks
        // below would compare the wrong title.
        ASSERT_EQ(row["id"], id_of(i));
        EXPECT_EQ(row["status"], i % 3 == 0 ? "ok" : "warning");
        EXPECT_EQ(row["explanation"], i % 2 == 1 ? "Пояснение " + std::to_string(i) : "");
        EXPECT_EQ(row["has_proposal"], i % 7 == 0);
        EXPECT_EQ(row["review"], i % 14 == 0 ? "accepted" : i % 7 == 0 ? "pending" : "");
        // A proposal takes precedence over the "ok" state: row 21 divides by both 7 and 3 and
        // shows "Исправлено 21", row 9 shows its own "Титр 9", and row 10 shows nothing.
        EXPECT_EQ(row["proposed_text"], i % 7 == 0   ? "Исправлено " + std::to_string(i)
                                        : i % 3 == 0 ? "Титр " + std::to_string(i)
                                                     : "");
    }
    // Accepted titles make the review applicable even while others, such as row 7, are still
    // pending.
    EXPECT_EQ(snapshot["can_apply"], true);
}

TEST_F(Snapshot, WithoutAScanTheDisconnectedProjectShows) {
    session->disconnected_project = Json::parse(
        R"({"name": "Другой", "timeline": "T", "source": "live", "connected": true, "tracks": 0})");
    EXPECT_EQ(session->snapshot()["project"], session->disconnected_project);
    // An empty object counts as having no scan, just as the untouched session above does.
    session->scan = Json::object();
    EXPECT_EQ(session->snapshot()["project"], session->disconnected_project);
}

TEST_F(Snapshot, AGpuRecordNamesTheDevice) {
    session->gpu = Json::parse(
        R"({"available": true, "vendor": "nvidia", "name": "RTX 4070", "driver_major": 550})");
    // The mode shown follows this setting, while the name comes from the GPU record.
    session->settings["device"] = "gpu";
    const Json device = session->snapshot()["device"];
    EXPECT_EQ(device["name"], "RTX 4070");
    EXPECT_EQ(device["memory_text"], "");
    EXPECT_EQ(device["message"], "Доступность ускорения подтверждается при запуске модели.");
    EXPECT_EQ(device["mode"], "gpu");
}

TEST_F(Snapshot, EntriesThatBreakTheScanFormatDoNotStopTheSnapshot) {
    // Of the four entries, the one without an id and the bare number are dropped. The one without
    // a text is kept as a row that cannot be edited.
    session->scan = Json::parse(R"({"project_name": "P", "warnings": "not a list", "entries": [
        {"original_text": "без id"}, 17, {"id": "no-text"}, {"id": "fine", "original_text": "ok"}]})");
    const Json snapshot = session->snapshot();
    ASSERT_EQ(snapshot["titles"].size(), 2u);
    EXPECT_EQ(snapshot["titles"][0]["id"], "no-text");
    EXPECT_EQ(snapshot["titles"][0]["original_text"], "");
    EXPECT_EQ(snapshot["titles"][0]["editable"], false);
    EXPECT_EQ(snapshot["titles"][1]["editable"], true);
    // Warnings that are not a list are shown as an empty list instead of being passed through.
    EXPECT_EQ(snapshot["warnings"], Json::array());
    EXPECT_EQ(snapshot["project"]["name"], "P");
}

// ---- the file-mode scan on several threads shows the Snapshot of one --------------------

struct ProjectCase {
    std::string name;
    // A plain function pointer, which the captureless lambdas below convert to, so a project is
    // built only when its test runs and not at registration.
    std::vector<test_support::ZipMember> (*members)();
};

class ParallelScanSnapshot : public session_test::SessionTest,
                             public testing::WithParamInterface<ProjectCase> {};

TEST_P(ParallelScanSnapshot, IsTheSnapshotOfOneThread) {
    const std::filesystem::path archive = folder / "project.drp";
    test_support::write_zip(archive, GetParam().members());
    const auto shown = [&](std::size_t threads) {
        // Each run starts from a new session, so no states or proposals from the eight-thread run
        // reach the one-thread run.
        session = make_session();
        session->scan = offline_drp::scan_offline_drp(archive, {.threads = threads});
        std::vector<std::string> lines{core::dump_protocol(session->scan),
                                       core::dump_protocol(session->snapshot())};
        // With a state for every title and a proposal for the first that can be edited.
        for (const Json& entry : session->scan["entries"]) {
            session->states[entry["id"].get<std::string>()] = "ok";
        }
        for (const Json& entry : session->scan["entries"]) {
            if (entry["editable"] == true) {
                // Goes through the real action rather than the fields, and stops after one title
                // because a single proposal is enough for the third text.
                session->dispatch("manual", {{"id", entry["id"]}, {"text", "Правка"}});
                break;
            }
        }
        lines.push_back(core::dump_protocol(session->snapshot()));
        return lines;
    };
    const std::vector<std::string> parallel = shown(8);
    const std::vector<std::string> sequential = shown(1);
    ASSERT_EQ(parallel.size(), sequential.size());
    for (std::size_t i = 0; i < parallel.size(); ++i) {
        // The form with both end iterators copes with texts of unequal length, stopping at the end
        // of the shorter one.
        const auto differ = std::mismatch(parallel[i].begin(), parallel[i].end(),
                                          sequential[i].begin(), sequential[i].end());
        // Both iterators must reach their ends; otherwise a text that is only a prefix of the
        // other would pass. On failure up to 200 bytes of each are printed from the first
        // difference.
        EXPECT_TRUE(differ.first == parallel[i].end() && differ.second == sequential[i].end())
            << "line " << i << " differs at "
            << parallel[i].substr(static_cast<std::size_t>(differ.first - parallel[i].begin()), 200)
            << " | "
            << sequential[i].substr(static_cast<std::size_t>(differ.second - sequential[i].begin()),
                                    200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Projects, ParallelScanSnapshot,
    testing::Values(
        ProjectCase{"Typical",
                    [] { return test_support::drp_members(test_support::titled_drp_project()); }},
        ProjectCase{"RealExport",
                    [] { return test_support::drp_members(test_support::real_export_project()); }},
        ProjectCase{"ProjectScale",
                    [] {
                        // The sizes are kept small and the seed is fixed, so this case builds the
                        // same modest project on each run.
                        return test_support::drp_members(
                            test_support::project_scale_project({.sequences = 6,
                                                                 .fusion_titles = 3,
                                                                 .subtitles = 2,
                                                                 .media_clips = 1,
                                                                 .stored_settings = 1,
                                                                 .seed = 5}));
                    }}),
    session_test::CaseName{});

} // namespace
