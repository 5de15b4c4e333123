// File mode over the engine's pipes: open_drp on a synthetic project archive, manual
// edits of a Rich and a Text+ title, apply into a new archive, and the refusals that
// must leave nothing behind. Archives are compared with the fixture's own ZIP reader.
#include "case_name.hpp"
#include "child_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "drp_fixture.hpp"
#include "engine_pipe.hpp"
#include "temp_dir.hpp"
#include "titled_drp_fixture.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

using test_support::PrintTo;

using core::Json;
using test_support::ZipRecord;

// The one archive member the apply test expects to change; every other member must come out with
// identical content.
const std::string MAIN_MEMBER(test_support::TITLED_DRP_MAIN_MEMBER);
const std::string RICH_ID(test_support::TITLED_DRP_RICH_ID);
// Seven of the refusal cases expect this same text: a target that is merely taken and a path that
// leads back to the source are answered alike.
constexpr const char* EXISTING = "Существующий файл нельзя перезаписать. Выберите новое имя DRP.";

// The default text carries the misspelling that the tests correct to "Привет мир". Passing the
// same text again gives equal titles, which lets a case change the archive's bytes without
// changing what a scan would show.
test_support::DrpProject sample_project(std::u16string rich_text = u"Превед мир") {
    return test_support::titled_drp_project(std::move(rich_text));
}

// The buffer has room for the largest digest, so only the first `length` bytes (32 for SHA-256)
// are turned into hex.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return test_support::to_hex(std::string(reinterpret_cast<const char*>(digest), length));
}

// Member name -> uncompressed content, read by the fixture's reader.
std::map<std::string, std::string> member_contents(const std::filesystem::path& path) {
    std::map<std::string, std::string> contents;
    for (const ZipRecord& record : test_support::read_zip_records(test_support::read_bytes(path))) {
        // Stored members are taken as they are and the rest are inflated, so two archives compare
        // equal even if a member was compressed differently. A name that occurs twice keeps the
        // content of its later record.
        contents[record.name] = record.method == test_support::ZIP_STORED
                                    ? record.stored_data
                                    : test_support::raw_inflate(record.stored_data);
    }
    return contents;
}

// Directory iteration has no defined order, so the names are sorted to make lists comparable with
// ==. Subfolders and links are listed by name but not entered. A missing folder throws, so callers
// check first where that can happen.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture that gives each test its own project archive and its own engine process. Archives live
// in "projects" and the engine's data in "data", so a listing of "projects" shows exactly what an
// apply added or left there.
class FileModeEngine : public testing::Test {
protected:
    void SetUp() override {
        projects = folder / "projects";
        std::filesystem::create_directories(projects);
        std::filesystem::create_directories(folder / "data");
        source = projects / "Фильм.drp";
        test_support::write_drp(source, sample_project());
        // LOCALAPPDATA points the engine at the test's folder, where audit_records() later looks
        // for its logs. A fatal failure inside the helper would only leave the helper; the wrapper
        // makes it end SetUp too.
        ASSERT_NO_FATAL_FAILURE(e2e::start_engine(engine, ONDRIVEL_ENGINE_PROGRAM,
                                                  {{"LOCALAPPDATA", (folder / "data").string()}}));
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no process to talk to.
        // Otherwise the order matters: ask for shutdown, close the input, then wait, and the exit
        // code must be 0.
        if (engine) {
            request("stop", "shutdown", Json::object());
            engine->close_input();
            EXPECT_EQ(engine->wait(), 0);
        }
    }

    // One request; the ActionResult of its ResultMessage (events are skipped).
    Json request(const std::string& id, const std::string& action, const Json& params) {
        return e2e::request(*engine, id, action, params);
    }

    // Opens an archive and returns its titles by value, so the list stays usable after a later
    // request replaces the engine's snapshot. The check is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    Json open(const std::filesystem::path& path) {
        const Json result = request("open", "open_drp", {{"path", path.string()}});
        EXPECT_EQ(result["ok"], true) << result.dump();
        return result["snapshot"]["titles"];
    }

    // Manual edits by title id, accepted.
    void accept(const std::map<std::string, std::string>& edits) {
        // Works in two steps: one "manual" request per title sets its text, then a single
        // "review_many" accepts them all. The texts must be in place before the decisions about
        // them are sent.
        Json items = Json::array();
        for (const auto& [id, corrected] : edits) {
            const Json edited = request("m", "manual", {{"id", id}, {"text", corrected}});
            ASSERT_EQ(edited["ok"], true) << edited.dump();
            items.push_back({{"id", id}, {"decision", "accepted"}});
        }
        const Json decided = request("r", "review_many", {{"items", items}});
        ASSERT_EQ(decided["ok"], true) << decided.dump();
    }

    // Sorted names of the change records, told from other logs by the "changes_" prefix. When the
    // logs folder does not exist the list is empty, which is a valid result for the refusal tests.
    std::vector<std::string> audit_records() const {
        std::vector<std::string> names;
        const auto logs = folder / "data" / "Ondrivel" / "logs";
        if (std::filesystem::is_directory(logs)) {
            for (const std::string& name : names_in(logs)) {
                if (name.starts_with("changes_")) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }

    test_support::TempDir folder;
    std::filesystem::path projects;
    std::filesystem::path source;
    // Declared last and therefore destroyed first: the process object goes away before the
    // temporary folder the engine works in.
    std::unique_ptr<test_support::ChildProcess> engine;
};

TEST_F(FileModeEngine, OpenEditApplyAndOpenTheOutput) {
    // Read before the engine first sees the file, so the comparison near the end covers both the
    // scan and the apply.
    const std::string source_bytes = test_support::read_bytes(source);
    const Json titles = open(source);
    ASSERT_EQ(titles.size(), 6u);
    // Collected into a vector, not a set, so the test pins the order of the fields as well as
    // their names.
    std::vector<std::string> keys;
    for (const auto& item : titles[0].items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_text", "proposed_text", "status",
                                              "checked", "explanation", "editable", "track",
                                              "start_frame", "end_frame", "kind", "clip_name",
                                              "timeline", "review", "has_proposal"}));
    // Two indexes over the same titles: the rich title has an id known in advance, while the
    // others are looked up by their text.
    std::map<std::string, Json> by_id;
    std::map<std::string, Json> by_text;
    for (const Json& title : titles) {
        by_id[title["id"].get<std::string>()] = title;
        by_text[title["original_text"].get<std::string>()] = title;
        EXPECT_EQ(title["status"], "unchecked");
        EXPECT_EQ(title["editable"], true);
        EXPECT_EQ(title["has_proposal"], false);
        EXPECT_EQ(title["review"], "");
    }
    const Json& rich = by_id.at(RICH_ID);
    EXPECT_EQ(rich["original_text"], "Превед мир");
    EXPECT_EQ(rich["track"], "V1");
    EXPECT_EQ(rich["start_frame"], 86400);
    EXPECT_EQ(rich["end_frame"], 86520);
    EXPECT_EQ(rich["kind"], "Text");
    EXPECT_EQ(rich["clip_name"], "Text");
    EXPECT_EQ(rich["timeline"], "Монтаж 1");
    const Json& fusion = by_text.at("Заголовак");
    EXPECT_EQ(fusion["track"], "V2");
    EXPECT_EQ(fusion["kind"], "Text+");
    EXPECT_EQ(fusion["clip_name"], "Fusion Title");
    EXPECT_EQ(fusion["start_frame"], 86600);
    EXPECT_EQ(fusion["end_frame"], 86696);
    EXPECT_EQ(by_text.at("Привет, мир")["track"], "S1");
    // This title shows a fixed label where the others show a timeline name, and it still counts
    // among the six.
    EXPECT_EQ(by_text.at("Генератор")["timeline"], "Медиапул / проект");

    // Taken from the scan, since the fixture's constants used here give an id only for the rich
    // title.
    const std::string fusion_id = fusion["id"].get<std::string>();
    accept({{RICH_ID, "Привет мир"}, {fusion_id, "Заголовок"}});
    const Json applied =
        request("a", "apply", {{"output_path", (projects / "Исправленный").string()}});
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    const auto output = projects / "Исправленный.drp";
    EXPECT_EQ(applied["message"], "Применено исправлений: 2. Исходный проект сохранён.");
    EXPECT_EQ(applied["apply_result"]["output"], output.string());
    EXPECT_EQ(applied["apply_result"]["corrected_drp"], output.string());
    EXPECT_EQ(applied["apply_result"]["edited_titles"], 2);
    // The digest is computed again from the file on disk, so the answer has to describe the bytes
    // really written.
    EXPECT_EQ(applied["apply_result"]["sha256"], sha256_hex(test_support::read_bytes(output)));
    // After a successful apply no title of this scan may be edited further, including the four
    // that were not changed.
    for (const Json& title : applied["snapshot"]["titles"]) {
        EXPECT_EQ(title["editable"], false);
    }

    // Only the two texts differ in the output.
    const Json after = open(output);
    std::map<std::string, std::string> before_texts;
    std::map<std::string, std::string> after_texts;
    for (const Json& title : titles) {
        before_texts[title["id"].get<std::string>()] = title["original_text"].get<std::string>();
    }
    for (const Json& title : after) {
        after_texts[title["id"].get<std::string>()] = title["original_text"].get<std::string>();
    }
    // Starts from all the texts before the apply and replaces two. Comparing whole maps also
    // proves that the ids survived, that no title appeared or vanished, and that the other four
    // texts are the same.
    std::map<std::string, std::string> expected = before_texts;
    expected[RICH_ID] = "Привет мир";
    expected[fusion_id] = "Заголовок";
    EXPECT_EQ(after_texts, expected);

    // Every other member holds the same bytes; the source is untouched.
    const auto original_members = member_contents(source);
    const auto written_members = member_contents(output);
    // Equal counts together with the lookup of each name below show that both archives hold the
    // same set of members.
    ASSERT_EQ(original_members.size(), written_members.size());
    for (const auto& [name, content] : original_members) {
        ASSERT_TRUE(written_members.contains(name)) << name;
        if (name == MAIN_MEMBER) {
            EXPECT_NE(written_members.at(name), content);
        } else {
            EXPECT_EQ(written_members.at(name), content) << name;
        }
    }
    EXPECT_EQ(sha256_hex(test_support::read_bytes(source)), sha256_hex(source_bytes));
    // The order follows UTF-8 bytes, in which "И" sorts before "Ф". The list also shows that no
    // temporary file stayed next to the output.
    EXPECT_EQ(names_in(projects), (std::vector<std::string>{"Исправленный.drp", "Фильм.drp"}));

    const std::vector<std::string> audits = audit_records();
    // Two opens and one apply leave exactly one record, so opening an archive does not write any.
    ASSERT_EQ(audits.size(), 1u);
    const Json record =
        Json::parse(test_support::read_bytes(folder / "data" / "Ondrivel" / "logs" / audits[0]));
    EXPECT_EQ(record["result"], applied["apply_result"]);
    ASSERT_EQ(record["changes"].size(), 2u);
    // A set, because the order of the changes in the record is not part of the check.
    std::set<std::string> proposed;
    for (const Json& change : record["changes"]) {
        proposed.insert(change["proposed"].get<std::string>());
    }
    EXPECT_EQ(proposed, (std::set<std::string>{"Привет мир", "Заголовок"}));
}

// One way for an apply to be refused, with the state it needs and the exact error it must give.
struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    // Prepares the folder after the scan; returns the output_path to send.
    std::function<std::string(const std::filesystem::path& projects,
                              const std::filesystem::path& source)>
        prepare;
    // Whether a correction is accepted before the apply. It doubles as the expected can_apply
    // afterwards: a refusal must not use up the review.
    bool accept_edit;
    std::string error;
};

class FileModeRefusals : public FileModeEngine, public testing::WithParamInterface<RefusalCase> {};

// The order is the point here: scan, accept, prepare, record the folder, apply. Preparing after
// the scan lets a case change the source behind the engine's back, and recording after it keeps
// the case's own files out of the differences.
TEST_P(FileModeRefusals, LeaveNothingBehind) {
    open(source);
    if (GetParam().accept_edit) {
        accept({{RICH_ID, "Привет мир"}});
    }
    const std::string output = GetParam().prepare(projects, source);
    // Read after prepare, which may have rewritten the source; the apply must keep that newer
    // content.
    const std::string source_bytes = test_support::read_bytes(source);
    const std::vector<std::string> before = names_in(projects);
    std::map<std::string, std::string> contents;
    for (const std::string& name : before) {
        // The check follows links, so "link.drp" is read through to its target while the "alias"
        // folder is left to the comparison of names.
        if (std::filesystem::is_regular_file(projects / name)) {
            contents[name] = test_support::read_bytes(projects / name);
        }
    }

    const Json refused = request("a", "apply", {{"output_path", output}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], GetParam().error);
    EXPECT_EQ(refused["snapshot"]["can_apply"], GetParam().accept_edit);

    // No partial file, nothing new at the target, nothing changed.
    EXPECT_EQ(names_in(projects), before);
    for (const auto& [name, content] : contents) {
        EXPECT_EQ(test_support::read_bytes(projects / name), content) << name;
    }
    EXPECT_EQ(test_support::read_bytes(source), source_bytes);
    EXPECT_TRUE(audit_records().empty());
}

// Writes the source again with other bytes: the scan no longer matches it.
std::string change_source(const std::filesystem::path& projects,
                          const std::filesystem::path& source, std::u16string rich_text) {
    // The archive comment changes the file's bytes even when the text is the default one. The
    // returned name is free, so only the changed source can cause the refusal.
    test_support::DrpProject project = sample_project(std::move(rich_text));
    project.archive_comment = "saved again";
    test_support::write_drp(source, project);
    return (projects / "out.drp").string();
}

// Each case breaks one condition and keeps the others satisfied: "NoOutputName" has an accepted
// edit, and "NoChangesAccepted" has a free target name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileModeRefusals,
    testing::Values(
        RefusalCase{"ExistingTarget",
                    [](const auto& p, const auto&) {
                        test_support::write_bytes(p / "taken.drp", "someone else's file");
                        return (p / "taken.drp").string();
                    },
                    true, EXISTING},
        RefusalCase{"ExistingTargetAfterAppendingDrp",
                    [](const auto& p, const auto&) {
                        // The suffix is appended, not swapped: "taken.zip" becomes
                        // "taken.zip.drp", so the clash appears only after the name is completed.
                        // An empty file is enough to count as taken.
                        test_support::write_bytes(p / "taken.zip.drp", "");
                        return (p / "taken.zip").string();
                    },
                    true, EXISTING},
        RefusalCase{"TargetIsTheSource", [](const auto&, const auto& s) { return s.string(); },
                    true, EXISTING},
        RefusalCase{"TargetIsTheSourceWithoutSuffix",
                    [](const auto& p, const auto&) { return (p / "Фильм").string(); }, true,
                    EXISTING},
        RefusalCase{"TargetIsALinkToTheSource",
                    [](const auto& p, const auto& s) {
                        // The link has another name than the source but resolves to it, so writing
                        // through it would replace the user's project.
                        std::filesystem::create_symlink(s, p / "link.drp");
                        return (p / "link.drp").string();
                    },
                    true, EXISTING},
        RefusalCase{"TargetIsTheSourceThroughALinkedFolder",
                    [](const auto& p, const auto& s) {
                        // "alias" points back at its own parent folder, so "alias/Фильм.drp" is
                        // the source under a path that differs as text.
                        std::filesystem::create_directory_symlink(p, p / "alias");
                        return (p / "alias" / s.filename()).string();
                    },
                    true, EXISTING},
        RefusalCase{
            "TargetIsTheSourceByARelativePath",
            [](const auto&, const auto& s) { return std::filesystem::relative(s).string(); }, true,
            EXISTING},
        RefusalCase{"SourceChangedAfterTheScan",
                    [](const auto& p, const auto& s) { return change_source(p, s, u"Превед мир"); },
                    true,
                    "Project checksum differs from the exported JSON; re-export before editing"},
        RefusalCase{"TitleTextChangedAfterTheScan",
                    [](const auto& p, const auto& s) { return change_source(p, s, u"Другой"); },
                    true,
                    "Project checksum differs from the exported JSON; re-export before editing"},
        RefusalCase{"NoChangesAccepted",
                    [](const auto& p, const auto&) { return (p / "out.drp").string(); }, false,
                    "Сначала примите одно или несколько исправлений."},
        RefusalCase{"NoOutputName", [](const auto&, const auto&) { return std::string("  "); },
                    true, "Выберите имя нового исправленного DRP-файла."}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

} // namespace
