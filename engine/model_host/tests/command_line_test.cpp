// The model manager's command line, run as its own program against a data folder of its
// own and the fake llama-server.
#include "child_process.hpp"
#include "core/json.hpp"
#include "free_port.hpp"
#include "model_host_fixture.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
using model_host_test::read_file_or_empty;
using model_host_test::write_file;
using testing::EndsWith;
using testing::HasSubstr;

// Gives each test a folder of its own with the data and an empty bin folder. That bin folder is
// the whole search path, so an engine installed on the machine cannot be picked up through PATH
// and change a result.
class CommandLine : public testing::Test {
protected:
    CommandLine() { std::filesystem::create_directories(folder / "bin"); }

    std::filesystem::path root() const { return folder / "data" / "Ondrivel"; }
    std::filesystem::path models() const { return root() / "models"; }

    // Points the program at this test's folder: with LOCALAPPDATA set to data, its files land in
    // data/Ondrivel, which is what root() returns.
    std::map<std::string, std::string> environment() const {
        return {{"LOCALAPPDATA", (folder / "data").string()},
                {"PATH", (folder / "bin").string()},
                {"ONDRIVEL_LLAMA_EXE", ""},
                {"ONDRIVEL_LLAMA_CUDA_EXE", ""},
                {"ONDRIVEL_LLAMA_VULKAN_EXE", ""},
                // Nothing may reach the public hosts: this address refuses at once.
                {"ONDRIVEL_MODEL_HUB_URL", "https://127.0.0.1:1/"},
                {"ONDRIVEL_RELEASES_API_HOST", "127.0.0.1:1"},
                {"ONDRIVEL_RELEASES_WEB_HOST", "127.0.0.1:1"}};
    }

    // The result of one finished run. A status of -1000 means that no exit status arrived in time,
    // a value no real exit can have.
    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Runs the program to its end and collects both streams. Tests that must act while it is still
    // running start a ChildProcess themselves.
    Run run(const std::vector<std::string>& arguments,
            std::map<std::string, std::string> extra = {},
            const char* program = MODEL_HOST_CLI) const {
        std::map<std::string, std::string> all = environment();
        for (auto& [name, value] : extra) {
            // Applied last, so a test's own values replace the defaults of the same name.
            all[name] = value;
        }
        test_support::ChildProcess child(program, arguments, all);
        // The output is drained before waiting, since a child that fills its pipe blocks on the
        // write and would never exit.
        const std::string out = child.read_rest(30s);
        const std::optional<int> status = child.wait(30s);
        return Run{status.value_or(-1000), out, child.error_text()};
    }

    test_support::TempDir folder;
};

// Printed ahead of each argument error. It offers 2b as a model although download and serve refuse
// it, because delete still accepts it.
const std::string USAGE = "usage: model_host [-h] [--model {4b,9b,27b,2b}] [--backend "
                          "{auto,cpu,gpu}]\n                  "
                          "{download,serve,status,delete,diagnose}\n";

// Each row pairs arguments with the exact last line of the error. The last two rows pass the list
// of choices and are refused by a later check, in both spellings of the option, "--model 2b" and
// "--model=2b".
TEST_F(CommandLine, ArgumentErrorsEndWithTheUsageAndStatusTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{}, "model_host: error: the following arguments are required: action\n"},
        {{"start"},
         "model_host: error: argument action: invalid choice: 'start' (choose from "
         "'download', 'serve', 'status', 'delete', 'diagnose')\n"},
        {{"serve", "--model", "7b"},
         "model_host: error: argument --model: invalid choice: "
         "'7b' (choose from '4b', '9b', '27b', '2b')\n"},
        {{"serve", "--backend"},
         "model_host: error: argument --backend: expected one "
         "argument\n"},
        {{"status", "--fast"}, "model_host: error: unrecognized arguments: --fast\n"},
        {{"download", "--model", "2b"}, "model_host: error: 2B removed from model selection.\n"},
        {{"serve", "--model=2b"}, "model_host: error: 2B removed from model selection.\n"}};
    for (const auto& [arguments, message] : table) {
        const Run ran = run(arguments);
        EXPECT_EQ(ran.status, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(ran.err, USAGE + message);
        // Errors belong on the error stream alone, so a script reading the output gets nothing to
        // misread.
        EXPECT_EQ(ran.out, "");
    }
    // None of the refused commands may have gone far enough to create the store.
    EXPECT_FALSE(std::filesystem::exists(models()));
    const Run help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("\nLocal Qwen manager for Ondrivel R10\n"));
}

// The layout is checked as text as well as parsed, because parsing would hide the indentation and
// the escaping.
TEST_F(CommandLine, StatusListsTheAdapterAndTheStore) {
    Run ran = run({"status"});
    EXPECT_EQ(ran.status, 0);
    core::Json document = core::parse_json(ran.out);
    EXPECT_EQ(document.begin().key(), "gpu");
    EXPECT_EQ(document["models"], core::Json::array());
    EXPECT_THAT(ran.out, testing::StartsWith("{\n  \"gpu\": {\n    \"available\": "));
    EXPECT_THAT(ran.out, HasSubstr("\n  \"models\": []\n}\n"));

    // A partial download alone is enough for the model to be listed, with installed still false.
    // Asking for 27b changes nothing: status shows what the store holds, here only 9b.
    write_file(models() / "Qwen3.5-9B-Q3_K_M.gguf.part", "half");
    ran = run({"status", "--model", "27b"});
    document = core::parse_json(ran.out);
    ASSERT_EQ(document["models"].size(), 1u);
    EXPECT_EQ(document["models"][0]["key"], "9b");
    EXPECT_EQ(document["models"][0]["name"], "Qwen3.5-9B · Q3_K_M");
    EXPECT_THAT(ran.out, HasSubstr("\"name\": \"Qwen3.5-9B · Q3_K_M\"")); // not escaped
    EXPECT_EQ(document["models"][0]["installed"], false);
}

// The removal is printed in the style of a Python dictionary, with single quotes. For 2b the 3
// bytes are the length of "old"; for 9b nothing is stored, and the command reports an empty list
// and 0 bytes, not an error.
TEST_F(CommandLine, DeletePrintsTheRemovalAndDiagnoseThePath) {
    write_file(models() / "qwen3.5-2b-Q4_K_M.gguf", "old");
    Run ran = run({"delete", "--model", "2b"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "{'key': '2b', 'name': 'qwen3.5-2b-Q4_K_M.gguf', 'files': "
                       "['qwen3.5-2b-Q4_K_M.gguf'], 'bytes': 3}\n");
    ran = run({"delete", "--model", "9b"});
    EXPECT_EQ(ran.out,
              "{'key': '9b', 'name': 'Qwen3.5-9B-Q3_K_M.gguf', 'files': [], 'bytes': 0}\n");

    // Only the report's path goes to the output; the report itself is written to that file.
    ran = run({"diagnose", "--model", "9b"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, (root() / "GPU_DIAGNOSTIC_R10.txt").string() + "\n");
    EXPECT_THAT(read_file_or_empty(root() / "GPU_DIAGNOSTIC_R10.txt"),
                testing::StartsWith("Ondrivel R10 / GPU diagnostic\nDate: "));
}

// The hub address in environment() refuses the connection, so the download fails without leaving
// the machine. Status 1 marks a failed operation, as opposed to 2 for wrong arguments.
TEST_F(CommandLine, AFailedOperationEndsWithItsMessageAndStatusOne) {
    const Run ran = run({"download", "--model", "9b"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, testing::StartsWith("Не удалось загрузить Qwen3.5-9B-Q3_K_M.gguf: "));
    EXPECT_EQ(ran.out, "");
}

// The relative home must be resolved against the folder the program was started in, so the printed
// path has to begin with work/home. With both data-folder variables blank, the program falls back
// to .local/share under the home.
TEST_F(CommandLine, ARelativeHomeGivesAnAbsoluteDataFolderFixedAtStart) {
    std::filesystem::create_directories(folder / "work");
    // The program is started from `work` with a relative home and no data-folder setting.
    test_support::ChildProcess child(
        "/bin/sh",
        {"-c", "cd '" + (folder / "work").string() + "' && exec '" MODEL_HOST_CLI "' diagnose"},
        {{"LOCALAPPDATA", ""},
         {"XDG_DATA_HOME", ""},
         {"HOME", "home"},
         {"PATH", (folder / "bin").string()}});
    // The shell replaces itself through exec, so this output and the status below are the
    // program's own.
    const std::string out = child.read_rest(30s);
    EXPECT_EQ(child.wait(30s), 0) << child.error_text();
    EXPECT_EQ(
        out, (folder / "work" / "home" / ".local" / "share" / "Ondrivel" / "GPU_DIAGNOSTIC_R10.txt")
                     .string() +
                 "\n");
}

// The children of a process, when the system lists them.
std::vector<int> children_of(int pid) {
    // The kernel keeps this list per thread, and the main thread's is read here, so a child
    // started from another thread does not appear. Where the file does not exist, the text is
    // empty and so is the result.
    const std::string text = read_file_or_empty("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(pid) + "/children");
    std::vector<int> pids;
    std::size_t start = 0;
    // The numbers are separated by spaces, with one after the last as well. For "12 34 " the loop
    // takes 12, moves to position 3, takes 34, moves to position 6 and stops at the end of the
    // text.
    while (start < text.size()) {
        const std::size_t end = text.find(' ', start);
        const std::string word = text.substr(start, end - start);
        if (!word.empty()) {
            pids.push_back(std::stoi(word));
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return pids;
}

// Adds what a real serve needs to the plain command line. Its runs use the program built with test
// seams, since the port of the model is set through a test variable.
class Serve : public CommandLine {
protected:
    // A verified 27B model file and the fake server as the user's CPU engine, served on a
    // free port of this run's own.
    std::map<std::string, std::string> prepared(const core::Json& script) const {
        const std::filesystem::path model = models() / "Qwen3.5-27B-Q3_K_M.gguf";
        model_host_test::write_gguf(model);
        // The digest is taken from the file just written, so the program finds the model verified
        // and does not try to download it.
        write_file(models() / "Qwen3.5-27B-Q3_K_M.gguf.sha256",
                   model_host_test::digest_of(read_file_or_empty(model)) + "\n");
        std::filesystem::create_directories(folder / "engine");
        std::filesystem::create_symlink(FAKE_LLAMA_SERVER, folder / "engine" / "llama-server");
        // The script lies beside the link, and a test may rewrite it between runs to change how
        // the next server behaves.
        write_file(folder / "engine" / "fake-llama-script.json", script.dump());
        return {{"ONDRIVEL_LLAMA_EXE", (folder / "engine" / "llama-server").string()},
                {"ONDRIVEL_TEST_MODEL_PORTS",
                 "27b=" + std::to_string(test_support::free_loopback_port())}};
    }
};

// Covers both ways a serve can end: the server exits by itself, or the user interrupts the
// command. Both parts share one prepared model, engine and port, so the first server must be gone
// before the second starts.
TEST_F(Serve, WaitsWhileTheServerAnswersAndStopsItWhenInterrupted) {
    // The server ends by itself a while after it answers: the command ends too.
    const std::map<std::string, std::string> extra = prepared({{"exit_after_ms", 1500}});
    const auto started = std::chrono::steady_clock::now();
    const Run ran =
        run({"serve", "--model", "27b", "--backend", "cpu"}, extra, SEAMED_MODEL_HOST_CLI);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("SHA-256 OK: Qwen3.5-27B-Q3_K_M.gguf (повторная загрузка не "
                                   "нужна)\n"));
    EXPECT_THAT(ran.out, HasSubstr("Программа запуска модели (CPU) найдена: "));
    EXPECT_THAT(ran.out,
                EndsWith("ИИ 27B запущен · CPU · локально\nStarted: ondrivel-qwen35-27b\n"));
    // The server lives for 1.5 s after it answers, so this bound shows that the command noticed
    // its end and did not go on waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

    // An interruption while it waits ends the command quietly and stops the server.
    write_file(folder / "engine" / "fake-llama-script.json", "{}");
    // Merged by hand because run() returns only after the program has ended, and this one must be
    // interrupted while it waits.
    std::map<std::string, std::string> all = environment();
    for (const auto& [name, value] : extra) {
        all[name] = value;
    }
    test_support::ChildProcess child(SEAMED_MODEL_HOST_CLI,
                                     {"serve", "--model", "27b", "--backend", "cpu"}, all);
    std::optional<std::string> line;
    // Skips the progress lines until the server is known to answer, so the signal arrives during
    // the wait and not during the start. If the output ends or the time runs out, line is empty
    // and the assertion below stops the test.
    while ((line = child.read_line(20s)) && !line->starts_with("Started: ")) {
    }
    ASSERT_EQ(line, "Started: ondrivel-qwen35-27b");
    // Collected before the signal, because the list disappears together with the command.
    const std::vector<int> servers = children_of(child.pid());
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait(10s), 0);
    // The command's own exit does not prove that its server stopped, so each child is checked.
    // Where the system lists no children, only the exit status is tested.
    for (const int server : servers) {
        EXPECT_TRUE(model_host_test::process_gone(server));
    }
}

} // namespace
