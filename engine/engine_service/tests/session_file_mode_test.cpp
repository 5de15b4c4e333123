// open_drp and the file-mode apply on a session, over synthetic project archives: which
// paths are taken, how the output name is formed, and what the apply leaves behind.
#include "case_name.hpp"
#include "core/py.hpp"
#include "drp_fixture.hpp"
#include "fake_resolve.hpp"
#include "model_host/catalog.hpp"
#include "session_fixture.hpp"
#include "titled_drp_fixture.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::CaseName;

// Shared by the four path cases refused before the archive is opened: a folder, a missing file,
// another suffix and a NUL in the path. refusal() gives the whole text, so the comparison is
// exact.
constexpr const char* BAD_FILE = "Выберите существующий файл проекта .drp.";
// Expected when output_path is absent, is not a string or holds only blanks.
constexpr const char* NO_NAME = "Выберите имя нового исправленного DRP-файла.";

// Each test gets its own session and its own archive on disk. Tests drive the session through
// dispatch(), then look at the returned snapshot, the recorded events and the session's public
// fields.
class FileModeSession : public session_test::SessionTest {
protected:
    // The base SetUp has to run first: it creates the folder that every path here is built from.
    // TearDown of the base removes that folder, so the archives need no cleanup of their own.
    void SetUp() override {
        SessionTest::SetUp();
        projects = folder / "projects";
        std::filesystem::create_directories(projects);
        source = projects / "Фильм.drp";
        // Three distinct texts go in, yet the scan reports six fields, because the typical project
        // shows some texts in more than one place: "Превед мир", for one, is found on both "Монтаж
        // 1" and "Титры".
        test_support::write_drp(
            source, test_support::typical_drp_project(
                        {.rich_effect_hex = test_support::rich_title_hex(u"Превед мир"),
                         .composition_hex = test_support::text_plus_composition_hex("Заголовак"),
                         .generator_effect_hex = test_support::rich_title_hex(u"Генератор")}));
    }

    // Opens the source and accepts a manual edit of the media-pool generator.
    void accept_one_edit() {
        // The scan must come first, since the ids that "manual" and "review" take exist only in
        // its result.
        session->dispatch("open_drp", {{"path", source.string()}});
        std::string id;
        // Kept in a local so that the references taken by the loop stay valid until it ends.
        const Json shown = session->snapshot();
        for (const Json& title : shown["titles"]) {
            // Found by its text because the id is not known beforehand. Without a match id stays
            // empty, and the next dispatch is sent with an empty id.
            if (title["original_text"] == "Генератор") {
                id = title["id"].get<std::string>();
            }
        }
        // A manual edit alone leaves the title pending; the review that follows makes it count for
        // the apply. The result is exactly one accepted correction, which the tests below rely on
        // in "Применено исправлений: 1".
        session->dispatch("manual", {{"id", id}, {"text", "Генератор текста"}});
        session->dispatch("review", {{"id", id}, {"decision", "accepted"}});
    }

    std::filesystem::path projects;
    std::filesystem::path source;
};

TEST_F(FileModeSession, OpenDrpScansTheFileAndStartsANewCycle) {
    // A leftover from an earlier cycle, planted so that the null check below proves that opening a
    // file clears it.
    session->last_apply = Json::object({{"output", "old"}});
    const Json result = session->dispatch("open_drp", {{"path", source.string()}});
    // Only the beginning is compared, because the rest of the sentence depends on whether a model
    // is installed.
    EXPECT_THAT(result["message"].get<std::string>(),
                testing::StartsWith("Найдено текстовых полей: 6."));
    EXPECT_EQ(result["snapshot"]["project"]["source"], "drp");
    // The session reports the resolved path, so the expected value is resolved too; a temporary
    // folder reached through a link would otherwise not match.
    EXPECT_EQ(result["snapshot"]["project"]["source_path"],
              std::filesystem::weakly_canonical(source).string());
    EXPECT_EQ(result["snapshot"]["project"]["connected"], false);
    EXPECT_EQ(result["snapshot"]["titles"].size(), 6u);
    EXPECT_TRUE(session->last_apply.is_null());
    // The one event is the emptied list, sent before the scan has a result. The six titles arrive
    // only in the value that dispatch() returns.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "snapshot");
    EXPECT_EQ(events[0]["snapshot"]["titles"], Json::array());
}

// The scan's sentence says what the check needs next: a model of the selected kind in the
// models folder, and a title it may change.
TEST_F(FileModeSession, TheScanSentenceSaysWhatTheCheckNeeds) {
    // This folder belongs to the whole test program and not to the session, so a model left by
    // another test could change the sentence. It is therefore removed both before and after the
    // checks.
    const std::filesystem::path models = model_host::MODELS_DIR();
    std::error_code ignored;
    std::filesystem::remove_all(models, ignored);
    EXPECT_EQ(session->dispatch("open_drp", {{"path", source.string()}})["message"],
              "Найдено текстовых полей: 6. Для проверки установите модель на вкладке «Модели».");

    std::filesystem::create_directories(models);
    // Four bytes under the catalogue's file name are enough to change the sentence, so the scan
    // does not depend on the model being loadable.
    session_test::write_text(models / model_host::model_info("27b")->filename, "GGUF");
    EXPECT_EQ(session->dispatch("open_drp", {{"path", source.string()}})["message"],
              "Найдено текстовых полей: 6. Можно запускать проверку.");

    // A default project has no titles. The model is still installed here, which shows that the
    // lack of titles decides the sentence even when the check could otherwise run.
    const std::filesystem::path empty = projects / "Без титров.drp";
    test_support::write_drp(empty, test_support::DrpProject{});
    EXPECT_EQ(session->dispatch("open_drp", {{"path", empty.string()}})["message"],
              "Найдено текстовых полей: 0. Среди них нет текстов, доступных для проверки.");
    // The base TearDown removes only the session's folder, so the model file has to be deleted
    // here.
    std::filesystem::remove_all(models, ignored);
}

// One path to open and the exact failure text expected for it.
struct PathCase {
    const char* name;
    // A function and not a string, because the cases are built when the tests are registered,
    // before SetUp has made the folder and the archive. It prepares the file it needs and returns
    // the path to send.
    std::function<std::string(const std::filesystem::path& folder,
                              const std::filesystem::path& source)>
        path;
    std::string error; // empty: accepted
};

class OpenDrpPaths : public FileModeSession, public testing::WithParamInterface<PathCase> {};

TEST_P(OpenDrpPaths, TakeOnlyAnExistingDrpFile) {
    // A scan is planted so that its loss can be seen in the refused cases.
    session->scan = session_test::sample_scan();
    const std::string path = GetParam().path(projects, source);
    // refusal() returns an empty string on success, so one comparison covers both the accepted and
    // the refused cases.
    EXPECT_EQ(refusal("open_drp", {{"path", path}}), GetParam().error);
    // The previous scan is gone whatever the outcome, and the empty list was shown.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["snapshot"]["titles"], Json::array());
    // An accepted file has replaced the planted scan with its own, so null is expected only after
    // a refusal.
    if (!GetParam().error.empty()) {
        EXPECT_TRUE(session->scan.is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenDrpPaths,
    testing::Values(
        PathCase{"UpperCaseSuffix",
                 [](const auto& f, const auto& s) {
                     // A readable archive, so this case passes only if the suffix is compared
                     // without regard to case.
                     std::filesystem::copy_file(s, f / "COPY.DRP");
                     return (f / "COPY.DRP").string();
                 },
                 ""},
        PathCase{"RelativeThroughALink",
                 [](const auto& f, const auto& s) {
                     std::filesystem::create_symlink(s, f / "link.drp");
                     return std::filesystem::relative(f / "link.drp").string();
                 },
                 ""},
        PathCase{"FolderNamedDrp",
                 [](const auto& f, const auto&) {
                     // The suffix is right and the path exists, so only the check for a regular
                     // file can refuse it.
                     std::filesystem::create_directory(f / "folder.drp");
                     return (f / "folder.drp").string();
                 },
                 BAD_FILE},
        PathCase{"MissingFile", [](const auto& f, const auto&) { return (f / "no.drp").string(); },
                 BAD_FILE},
        PathCase{"OtherSuffix",
                 [](const auto& f, const auto& s) {
                     // The content is a good archive; the suffix alone leads to the refusal.
                     std::filesystem::copy_file(s, f / "copy.zip");
                     return (f / "copy.zip").string();
                 },
                 BAD_FILE},
        PathCase{"NulInThePath",
                 [](const auto&, const auto& s) { return s.string() + std::string(1, '\0'); },
                 BAD_FILE},
        PathCase{"NotAnArchive",
                 [](const auto& f, const auto&) {
                     // An existing file with the right suffix gets past the path checks, and the
                     // failure comes from opening it. The message then carries the bare file name,
                     // not the full path, followed by the reason.
                     test_support::write_bytes(f / "plain.drp", "no zip");
                     return (f / "plain.drp").string();
                 },
                 "Экспорт Resolve не удалось открыть как DRP/ZIP: plain.drp. BadZipFile: File is "
                 "not a zip file"}),
    CaseName());

TEST_F(FileModeSession, WithoutAPathTheLiveScanRunsAfterDroppingTheScan) {
    // The simulated editor does not answer: the live scan's connection sentence.
    test_support::fake_resolve::FakeResolve editor(folder);
    // The change reaches the session only once save() has written it out, so all three calls come
    // before the dispatch.
    editor.world["reachable"] = false;
    editor.save();
    editor.export_environment();
    // Planted to show that the old scan is dropped even though the new one fails.
    session->scan = session_test::sample_scan();
    EXPECT_EQ(
        refusal("open_drp", Json::object()),
        "Resolve недоступен. Откройте DaVinci Resolve и разрешите External Scripting: Local.");
    EXPECT_TRUE(session->scan.is_null());
    EXPECT_FALSE(session->resolve);
    EXPECT_EQ(events.size(), 1u);
}

struct OutputCase {
    const char* name;
    // Json rather than a string, so that a case can also hold a number, or null for a key that is
    // left out.
    Json output_path;    // texts are relative to the projects folder
    std::string written; // the file name written; empty: refused with NO_NAME
};

class OutputNames : public FileModeSession, public testing::WithParamInterface<OutputCase> {};

TEST_P(OutputNames, GetDrpAppendedOrAreRefused) {
    // With a correction ready to write, the output name is the only thing left that can be
    // refused.
    accept_one_edit();
    Json output = GetParam().output_path;
    // Only a real name is placed in the projects folder. Blanks go through as they are: joined to
    // the folder they would become a non-blank path and the case would test nothing.
    if (output.is_string() && !core::py_strip(output.get<std::string>()).empty()) {
        output = (projects / output.get<std::string>()).string();
    }
    Json params = Json::object();
    // Null leaves the key out altogether, so "Missing" tests an absent parameter and not an
    // explicit null.
    if (!output.is_null()) {
        params["output_path"] = output;
    }
    if (GetParam().written.empty()) {
        EXPECT_EQ(refusal("apply", params), NO_NAME);
        EXPECT_FALSE(session->applied);
        return;
    }
    const Json result = session->dispatch("apply", params);
    // The suffix is added and never substituted: "new.zip" becomes "new.zip.drp". A name that
    // already ends in .DRP, in either case, is kept, so "NEW.DRP" stays "NEW.DRP".
    const std::string target = (projects / GetParam().written).string();
    EXPECT_EQ(result["apply_result"]["output"], target);
    EXPECT_EQ(result["apply_result"]["corrected_drp"], target);
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputNames,
                         testing::Values(OutputCase{"NoSuffix", "Новый", "Новый.drp"},
                                         OutputCase{"OtherSuffix", "new.zip", "new.zip.drp"},
                                         OutputCase{"UpperCaseDrp", "NEW.DRP", "NEW.DRP"},
                                         OutputCase{"Missing", nullptr, ""},
                                         OutputCase{"Number", 5, ""},
                                         OutputCase{"Blanks", "  \t", ""}),
                         CaseName());

TEST_F(FileModeSession, ApplyRecordsTheResultAndAnAuditRecord) {
    accept_one_edit();
    const Json result =
        session->dispatch("apply", {{"output_path", (projects / "out.drp").string()}});
    EXPECT_EQ(result["message"], "Применено исправлений: 1. Исходный проект сохранён.");
    EXPECT_EQ(result["snapshot"]["can_apply"], false);
    std::vector<std::string> audits;
    // The folder also holds the application log, so the audit records are picked out by their
    // prefix.
    for (const std::string& name : session_test::folder_names(folder / "logs")) {
        if (name.starts_with("changes_")) {
            audits.push_back(name);
        }
    }
    ASSERT_EQ(audits.size(), 1u);
    // The name is "changes_", 32 characters and ".json": 13 + 32 = 45 in total.
    EXPECT_EQ(audits[0].size(), std::string("changes_.json").size() + 32);
    const Json record = core::parse_json(session_test::read_text(folder / "logs" / audits[0]));
    EXPECT_EQ(record["result"], result["apply_result"]);
    ASSERT_EQ(record["changes"].size(), 1u);
    EXPECT_EQ(record["changes"][0]["proposed"], "Генератор текста");
    // The new name is free, so the refusal comes from the applied state: one scan can be applied
    // once.
    EXPECT_EQ(refusal("apply", {{"output_path", (projects / "again.drp").string()}}),
              "Исправления уже применены. Обновите список перед следующей правкой.");
}

TEST_F(FileModeSession, AnAuditRecordThatCannotBeWrittenOnlyAddsASentence) {
    accept_one_edit();
    // A plain file in place of the folder makes writing anything below it fail, whatever rights
    // the tests run with. It is done after the edit, so that only the apply meets it.
    std::filesystem::remove_all(folder / "logs");
    session_test::write_text(folder / "logs", "not a folder");
    const Json result =
        session->dispatch("apply", {{"output_path", (projects / "out.drp").string()}});
    EXPECT_EQ(result["message"], "Применено исправлений: 1. Исходный проект сохранён. Журнал "
                                 "правок записать не удалось.");
    // The project was written, so the apply still counts as done and cannot be repeated on this
    // scan.
    EXPECT_TRUE(session->applied);
}

TEST_F(FileModeSession, WithSaveAuditOffNoRecordIsWritten) {
    session->dispatch("settings_set", {{"settings", {{"save_audit", false}}}});
    accept_one_edit();
    session->dispatch("apply", {{"output_path", (projects / "out.drp").string()}});
    // folder_names() throws if the folder is missing, so the test also needs the session to have
    // created "logs" without an audit record.
    for (const std::string& name : session_test::folder_names(folder / "logs")) {
        EXPECT_FALSE(name.starts_with("changes_")) << name;
    }
}

TEST_F(FileModeSession, OnlyAcceptedProposalsAreWrittenAndMarkedApplied) {
    session->dispatch("open_drp", {{"path", source.string()}});
    const Json shown = session->snapshot();
    std::map<std::string, std::string> ids;
    for (const Json& title : shown["titles"]) {
        // The text alone would not do as a key: "Превед мир" is on two timelines, and one id would
        // overwrite the other. The media-pool generator has "Медиапул / проект" in place of a
        // timeline name.
        ids[title["original_text"].get<std::string>() + "|" +
            title["timeline"].get<std::string>()] = title["id"].get<std::string>();
    }
    // The checks below refer to these by index: 0 and 1 accepted, 2 rejected, 3 pending. at()
    // throws on a missing title, before anything is edited.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {ids.at("Генератор|Медиапул / проект"), "accepted"},
        {ids.at("Заголовак|Монтаж 1"), "accepted"},
        {ids.at("Превед мир|Монтаж 1"), "rejected"},
        {ids.at("Превед мир|Титры"), "pending"}};
    for (const auto& [id, decision] : edits) {
        // All four get the same new text, so only the decision can explain which of them end up in
        // the file.
        session->dispatch("manual", {{"id", id}, {"text", "Новый текст"}});
        session->dispatch("review", {{"id", id}, {"decision", decision}});
    }
    const Json result =
        session->dispatch("apply", {{"output_path", (projects / "out.drp").string()}});
    EXPECT_EQ(result["apply_result"]["edited_titles"], 2);
    EXPECT_EQ(session->decisions[edits[0].first], "applied");
    EXPECT_EQ(session->decisions[edits[1].first], "applied");
    EXPECT_EQ(session->decisions[edits[2].first], "rejected");
    EXPECT_EQ(session->decisions[edits[3].first], "pending");

    // Reads the written file back as a new source. The ids of the first scan are looked up in it,
    // so the test also requires a title to keep its id from the source to the corrected copy.
    session->dispatch("open_drp", {{"path", (projects / "out.drp").string()}});
    const Json written = session->snapshot();
    std::map<std::string, std::string> texts;
    for (const Json& title : written["titles"]) {
        texts[title["id"].get<std::string>()] = title["original_text"].get<std::string>();
    }
    EXPECT_EQ(texts.at(edits[0].first), "Новый текст");
    EXPECT_EQ(texts.at(edits[1].first), "Новый текст");
    EXPECT_EQ(texts.at(edits[2].first), "Превед мир");
    EXPECT_EQ(texts.at(edits[3].first), "Превед мир");
}

TEST_F(FileModeSession, ALiveScanWithoutAConnectionIsRefused) {
    session->scan = session_test::sample_scan();
    const Json entry = session->scan["entries"][0];
    // Builds the proposal from a rewrite match, because the planted scan went through neither a
    // check nor a manual edit.
    session->proposals.push_back(*decision_book::proposal_from_matches(
        entry,
        Json::array({{{"kind", "rewrite"}, {"suggestions", {"Привет мир"}}, {"message", ""}}})));
    session->decisions["t1"] = "accepted";
    EXPECT_EQ(refusal("apply", {{"output_path", (projects / "out.drp").string()}}),
              "Соединение с Resolve потеряно. Обновите список титров.");
    // The given output path does not turn a live scan into a file-mode apply: nothing is written.
    EXPECT_FALSE(std::filesystem::exists(projects / "out.drp"));
}

TEST_F(FileModeSession, AFailedApplyChangesNoState) {
    accept_one_edit();
    // Taken after the edit was accepted, so the comparison below covers the decision as well as
    // the texts.
    const Json before = session->snapshot();
    // The source itself is the target, which would destroy the original project.
    EXPECT_EQ(refusal("apply", {{"output_path", source.string()}}),
              "Существующий файл нельзя перезаписать. Выберите новое имя DRP.");
    EXPECT_FALSE(session->applied);
    EXPECT_TRUE(session->last_apply.is_null());
    EXPECT_EQ(session->snapshot()["titles"], before["titles"]);
    // The same accepted edit can still be applied under a free name, without another scan or
    // review.
    EXPECT_EQ(refusal("apply", {{"output_path", (projects / "out").string()}}), "");
}

} // namespace
