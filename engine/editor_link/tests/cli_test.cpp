// The developer command line in fresh processes: every connection sentence, including the
// module that is nowhere to be found, the usage errors, and a scan saved, edited and
// applied.
#include "case_name.hpp"
#include "child_process.hpp"
#include "core/files.hpp"
#include "live_fixture.hpp"

#include <fstream>

namespace editor_link {
namespace {

using test_support::PrintTo;

using testing_support::Json;
namespace fake = test_support::fake_resolve;

// How one run of the program ended: its exit status and everything it wrote to each stream.
struct Outcome {
    std::optional<int> status;
    std::string output;
    std::string error;
};

class CommandLine : public testing_support::LiveTest {
protected:
    // Starts the program anew with the fake editor's present state and waits for its end. Changes
    // to `resolve_world` must be made before the call, because the state is saved first and the
    // child works in a process of its own.
    Outcome run(const std::vector<std::string>& arguments, bool with_module = true) {
        resolve_world.save();
        std::map<std::string, std::string> environment = resolve_world.environment();
        // Keeps what the program puts under the home folder inside the test's own folder;
        // ScanEditApply expects the backup path there.
        environment["HOME"] = folder.path().string();
        if (!with_module) {
            // Replaces the value that the fake world may have set, so that the program cannot find
            // the module.
            environment["RESOLVE_SCRIPT_API"] = "";
        }
        test_support::ChildProcess child(EDITOR_LINK_CLI, arguments, environment);
        Outcome result;
        // The output is read to its end before the wait, since a child that fills a pipe nobody
        // reads would never exit.
        result.output = child.read_rest();
        result.status = child.wait();
        result.error = child.error_text();
        return result;
    }
};

// One way for the connection to fail. `prepare` changes the fake world before the run, and `error`
// is the sentence alone, without the kind in front or the line end. `name` becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct SentenceCase {
    const char* name;
    std::function<void(fake::FakeResolve&)> prepare;
    bool with_module;
    std::string error;
};

class ConnectionSentencesOfTheCommandLine : public CommandLine,
                                            public ::testing::WithParamInterface<SentenceCase> {};

// Compares standard error as a whole, so any extra line would fail the test. Standard output must
// stay empty, so that a caller reading JSON from it never gets half a result.
TEST_P(ConnectionSentencesOfTheCommandLine, EndTheProgram) {
    GetParam().prepare(resolve_world);
    const Outcome result = run({"scan"}, GetParam().with_module);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "ResolveWorkflowError: " + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ConnectionSentencesOfTheCommandLine,
    ::testing::Values(
        SentenceCase{"ModuleMissing", [](fake::FakeResolve&) {}, false,
                     "Модуль DaVinciResolveScript не найден. Проверьте, что DaVinci Resolve "
                     "установлен полностью, вместе с его модулями для сценариев "
                     "(Developer/Scripting/Modules)."},
        SentenceCase{"ScriptappFailing",
                     [](fake::FakeResolve& world) {
                         // The fault's message must come back word for word behind the colon of
                         // the expected sentence.
                         world.add_fault({{"object", "Module"},
                                          {"method", "scriptapp"},
                                          {"message", "license check failed"}});
                     },
                     true, "Ошибка подключения к API Resolve: license check failed"},
        SentenceCase{"EditorUnreachable",
                     [](fake::FakeResolve& world) { world.world["reachable"] = false; }, true,
                     "Resolve недоступен. Откройте DaVinci Resolve и разрешите External "
                     "Scripting: Local."},
        SentenceCase{"NoProject",
                     [](fake::FakeResolve& world) { world.world["current_project"] = nullptr; },
                     true, "В Resolve не открыт проект."},
        SentenceCase{"NoTimeline",
                     [](fake::FakeResolve& world) {
                         world.world["projects"][0]["working"]["current_timeline"] = nullptr;
                     },
                     true, "В Resolve нет открытого активного таймлайна."}),
    [](const auto& test) { return std::string(test.param.name); });

// A usage error exits with 2, whereas a failed connection exits with 1. The order of the runs
// matters: the journal must be seen empty after the unknown command, before "apply" reaches the
// editor and fills it.
TEST_F(CommandLine, UsageErrors) {
    Outcome result = run({"check"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.error.find("usage: editor_link"), std::string::npos);
    EXPECT_TRUE(resolve_world.journal().empty());

    // The connection comes first, then the missing file is noticed.
    result = run({"apply"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.error.find("editor_link: error: Для apply нужен --edits JSON"),
              std::string::npos)
        << result.error;
    EXPECT_FALSE(resolve_world.journal().empty());
}

// Takes one scan through the whole round trip: saved as it is, it must be refused; with one
// corrected title, it must be applied. Each step is a separate process, so only the edits file and
// the saved world carry anything over.
TEST_F(CommandLine, ScanEditApply) {
    const Outcome scanned = run({"scan"});
    ASSERT_EQ(scanned.status, 0) << scanned.error;
    // The line break and the two spaces also pin the indented layout of the JSON.
    EXPECT_NE(scanned.output.find("\n  \"format\": \"resolve-active-timeline-ondrivel-r02\","),
              std::string::npos);
    EXPECT_NE(scanned.output.find("Превед мир"), std::string::npos);
    EXPECT_TRUE(scanned.output.ends_with("}\n"));
    const std::filesystem::path edits = folder / "edits.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next process reads it.
    std::ofstream(edits) << scanned.output;
    EXPECT_TRUE(scanned.output.find((folder / "Ondrivel_Backups").string()) != std::string::npos);

    // An unchanged scan holds no confirmed correction. That is a workflow error with status 1, not
    // a usage error with status 2.
    Outcome applied = run({"apply", "--edits", edits.string()});
    EXPECT_EQ(applied.status, 1);
    EXPECT_EQ(applied.error, "ResolveWorkflowError: Нет подтверждённых исправлений.\n");

    Json scan = Json::parse(scanned.output);
    // Only the entry with this original text gets a new one. The others go back untouched, which
    // is why one edited title is expected below.
    for (Json& entry : scan["entries"]) {
        if (entry["original_text"] == "Превед мир") {
            entry["new_text"] = "Привет мир";
        }
    }
    std::ofstream(edits, std::ios::trunc) << scan.dump();
    // The first apply passed the path as a separate argument; this one joins it with "=", so both
    // spellings are covered.
    applied = run({"apply", "--edits=" + edits.string()});
    ASSERT_EQ(applied.status, 0) << applied.error;
    const Json result = Json::parse(applied.output);
    EXPECT_EQ(result["corrected_project"], fake::COPY);
    EXPECT_EQ(result["edited_titles"], 1);
}

} // namespace
} // namespace editor_link
