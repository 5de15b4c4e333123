// The fake llama-server against what the real one does (../shared/LLAMA-SERVER.md): its
// command line, exit codes, start-up log and the answers of its loading phase.
#include "case_name.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using test_support::PrintTo;

using Json = nlohmann::ordered_json;
using test_support::ChildProcess;
using test_support::TempDir;

// Gives each parameterised case the `name` of its table row. GoogleTest accepts only letters,
// digits and underscores here, and a name may occur only once in a table.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// A free port on 127.0.0.1 (bound once, then released).
int free_port() {
    // The port in `address` stays 0, so the kernel picks a free one on bind. It has to be read
    // back with getsockname() while the socket is still open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One GET over a fresh connection: the status and the body, or status 0.
std::pair<int, std::string> http_get(int port, const std::string& path) {
    // Makes a single attempt: a server that does not listen yet gives status 0, so tests first
    // wait for a log line that shows it is up.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {0, ""};
    }
    // "Connection: close" matters for the loop below, which reads until the server closes. On a
    // kept connection it would sit there until the server's idle time-out.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // "HTTP/1.1 200" has 12 characters, and the three digits of the status start at position 9. A
    // shorter reply holds no full status.
    if (reply.size() < 12) {
        return {0, ""};
    }
    const std::size_t body = reply.find("\r\n\r\n");
    return {std::stoi(reply.substr(9, 3)), body == std::string::npos ? "" : reply.substr(body + 4)};
}

// Runs one server process with a temporary folder for its script and model file. The folder is
// declared before the process and is therefore destroyed after it, so the files exist for as long
// as the server runs.
class Fake {
public:
    Fake(const Json& script, std::vector<std::string> arguments,
         const std::string& program = FAKE_LLAMA_SERVER) {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete on disk before the process starts.
        std::ofstream(m_folder / "script.json") << script.dump();
        std::ofstream(m_folder / "model.gguf", std::ios::binary) << "GGUF\x03";
        // The path of the folder is unknown when the test tables are written, so "MODEL" stands in
        // for it there. `arguments` is a copy, and the table keeps its placeholder.
        for (std::string& argument : arguments) {
            if (argument == "MODEL") {
                argument = (m_folder / "model.gguf").string();
            }
        }
        // The server learns of its script through the environment, which leaves its command line
        // as the test wrote it.
        m_process = std::make_unique<ChildProcess>(
            program, arguments,
            std::map<std::string, std::string>{
                {"ONDRIVEL_FAKE_LLAMA_SCRIPT", (m_folder / "script.json").string()}});
    }
    ChildProcess& process() { return *m_process; }
    const TempDir& folder() const { return m_folder; }
    // Waits until the log holds `text`; false after 10 seconds or when the server ended.
    bool wait_for(const std::string& text) {
        // A steady clock keeps the deadline right even if the system time is changed during the
        // test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_process->error_text().find(text) != std::string::npos) {
                return true;
            }
            // Serves as the pause between two looks at the log and notices the end of the server.
            // An exit code of 0 counts as an end too, since the optional is tested and not the
            // number.
            if (m_process->wait(std::chrono::milliseconds(5))) {
                // Looks once more, because the text may have been written between the check above
                // and the end of the process.
                return m_process->error_text().find(text) != std::string::npos;
            }
        }
        return false;
    }
    // Ends a server that is still running with SIGKILL, because one scripted to ignore SIGTERM
    // would not go otherwise. The second wait returns once the process is gone, before the folder
    // is removed.
    ~Fake() {
        if (!m_process->wait(std::chrono::milliseconds(0))) {
            m_process->send_signal(SIGKILL);
            m_process->wait();
        }
    }

private:
    TempDir m_folder;
    std::unique_ptr<ChildProcess> m_process;
};

// The arguments of a normal start. The alias is the name that the model list test expects back,
// and `extra` comes after the fixed arguments.
std::vector<std::string> server_line(int port, std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"-m",      "MODEL",
                                          "--host",  "127.0.0.1",
                                          "--port",  std::to_string(port),
                                          "--alias", "ondrivel-qwen35-4b",
                                          "-c",      "4096"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// One start that must end by itself. "MODEL" in the arguments is replaced by Fake and "PORT" by
// the test body; the texts are searched for anywhere in the log. `log_lacks` has a default so that
// rows may leave it out.
struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* script; // JSON
    int code;
    std::vector<std::string> log_holds;
    std::vector<std::string> log_lacks = {};
};

class FakeLlamaExit : public testing::TestWithParam<ExitCase> {};

TEST_P(FakeLlamaExit, EndsWithTheRealServersCodeAndLines) {
    const ExitCase& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    // A port is picked when the case runs, not when the table is built, so that it is taken up
    // soon after it was found free.
    for (std::string& argument : arguments) {
        if (argument == "PORT") {
            argument = std::to_string(free_port());
        }
    }
    Fake fake(Json::parse(c.script), arguments);
    // Empty if the server still runs after 10 seconds. The assertion has to stop the test there,
    // because the next line reads the value.
    const std::optional<int> code = fake.process().wait(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    const std::string log = fake.process().error_text();
    for (const std::string& text : c.log_holds) {
        // Prints the whole log on failure, as the missing text alone would not show what the
        // server wrote instead.
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n--- log:\n" << log;
    }
    for (const std::string& text : c.log_lacks) {
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n--- log:\n" << log;
    }
}

// The first four rows fail on the command line and the fifth on the model file. The row with exit
// code 3 sets never_ready and ends after 50 ms, so its log must not show "listening on".
// Forbidding "load_model" for the unknown flag proves that arguments are checked before a model is
// touched.
INSTANTIATE_TEST_SUITE_P(
    Starts, FakeLlamaExit,
    testing::Values(
        ExitCase{"unknown_flag",
                 {"-m", "MODEL", "--no-such-flag"},
                 "{}",
                 1,
                 {"error: invalid argument: --no-such-flag\n"},
                 {"load_model"}},
        ExitCase{"bad_reasoning",
                 {"--reasoning", "maybe"},
                 "{}",
                 1,
                 {"error while handling argument \"--reasoning\": error: unknown value for "
                  "--reasoning: 'maybe'\n\nusage:\n-rea, --reasoning [on|off|auto]"}},
        ExitCase{
            "bad_fit",
            {"--fit", "yes"},
            "{}",
            1,
            {"error while handling argument \"--fit\": error: unknown value for --fit: 'yes'"}},
        ExitCase{"missing_value",
                 {"-m"},
                 "{}",
                 1,
                 {"error while handling argument \"-m\": expected value for argument"}},
        ExitCase{"model_missing",
                 {"-m", "/nonexistent/model.gguf", "--port", "PORT"},
                 "{}",
                 1,
                 {"E gguf_init_from_file: failed to open GGUF file '/nonexistent/model.gguf' (No "
                  "such file or directory)",
                  "E common_fit_params: encountered an error while trying to fit params",
                  "E srv    load_model: failed to load model, '/nonexistent/model.gguf'",
                  "E srv  llama_server: exiting due to model loading error"},
                 {"listening on"}},
        ExitCase{"exits_with_code_3",
                 {"-m", "MODEL", "--port", "PORT"},
                 R"({"exit_after_ms": 50, "exit_code": 3, "exit_lines": ["fatal: scripted"],
                     "never_ready": true})",
                 3,
                 {"E fatal: scripted"},
                 {"listening on"}},
        ExitCase{"version", {"--version"}, "{}", 0, {"version: "}}),
    CaseName{});

// The error has to quote the first four bytes of the file, so "hello world" shows up as 'hell'.
TEST(FakeLlama, AFileThatIsNoGgufEndsTheStart) {
    TempDir folder;
    std::ofstream(folder / "hello.gguf") << "hello world";
    Fake fake(Json::object(),
              {"-m", (folder / "hello.gguf").string(), "--port", std::to_string(free_port())});
    // Comparing the optional itself with 1 fails on a time-out as well as on another exit code.
    EXPECT_EQ(fake.process().wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(fake.process().error_text().find(
                  "E gguf_init_from_reader: invalid magic characters: 'hell', expected 'GGUF'"),
              std::string::npos);
}

TEST(FakeLlama, APortInUseEndsTheSecondServer) {
    const int port = free_port();
    Fake first(Json{{"load_ms", 0}}, server_line(port, {}));
    // The first server has to hold the port before the second starts, or either of them could win
    // it. SO_REUSEADDR in the server does not let two of them listen on one port.
    ASSERT_TRUE(first.wait_for("listening on http://127.0.0.1:" + std::to_string(port)));
    Fake second(Json{{"load_ms", 0}}, server_line(port, {}));
    EXPECT_EQ(second.process().wait(std::chrono::seconds(10)), 1);
    const std::string log = second.process().error_text();
    EXPECT_NE(log.find("E srv         start: couldn't bind HTTP server socket, hostname: "
                       "127.0.0.1, port: " +
                       std::to_string(port)),
              std::string::npos);
    EXPECT_NE(log.find("E srv  llama_server: exiting due to HTTP server error"), std::string::npos);
}

TEST(FakeLlama, AnswersLoadingUntilReadyThenTheModelList) {
    const int port = free_port();
    // The 400 ms of loading are the window in which the first request has to arrive; with 0 the
    // 503 answer could be missed.
    Fake fake(Json{{"load_ms", 400}}, server_line(port, {}));
    ASSERT_TRUE(fake.wait_for("load_model: loading model"));
    // Compared as text, so the order of the keys counts here and not just their values.
    EXPECT_EQ(
        http_get(port, "/health"),
        (std::pair<int, std::string>{
            503,
            R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})"}));
    ASSERT_TRUE(fake.wait_for("listening on"));
    EXPECT_EQ(http_get(port, "/health"), (std::pair<int, std::string>{200, R"({"status":"ok"})"}));
    const auto [status, body] = http_get(port, "/v1/models");
    EXPECT_EQ(status, 200);
    const Json models = Json::parse(body);
    // Both lists of the answer have to carry the alias from server_line(), not the path of the
    // model file.
    EXPECT_EQ(models["data"][0]["id"], "ondrivel-qwen35-4b");
    EXPECT_EQ(models["models"][0]["name"], "ondrivel-qwen35-4b");
    // "model loaded" comes before "listening on", as in the real log.
    const std::string log = fake.process().error_text();
    // If "model loaded" were missing, find() would give npos, the largest value, and the
    // comparison would fail as it should.
    EXPECT_LT(log.find("model loaded"), log.find("listening on"));
}

// One start that gets as far as listening. `extra` goes to server_line(), while `holds` and
// `lacks` are texts that the log must and must not contain.
struct LogCase {
    const char* name;
    const char* script;
    std::vector<std::string> extra;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
};

class FakeLlamaLog : public testing::TestWithParam<LogCase> {};

TEST_P(FakeLlamaLog, PrintsTheLinesOfItsBackend) {
    const LogCase& c = GetParam();
    Fake fake(Json::parse(c.script), server_line(free_port(), c.extra));
    ASSERT_TRUE(fake.wait_for("listening on"));
    // Read once, right after "listening on" was seen: the expected lines must come before that
    // one, and the forbidden ones are ruled out only up to this point.
    const std::string log = fake.process().error_text();
    for (const std::string& text : c.holds) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n--- log:\n" << log;
    }
    for (const std::string& text : c.lacks) {
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n--- log:\n" << log;
    }
}

// The rows vary the scripted GPU, the layer count and the verbosity. With a GPU build but no
// device the log still says "offloaded 3/3 layers to GPU" while the buffer line names CPU_Mapped,
// so the buffer line tells where the model lies and the layer count does not. The
// default_verbosity row shows that load_tensors lines are missing without "--verbosity 4".
INSTANTIATE_TEST_SUITE_P(
    Backends, FakeLlamaLog,
    testing::Values(
        LogCase{"cpu_build",
                R"({"load_ms": 0})",
                {"-ngl", "0", "--verbosity", "4", "--log-colors", "off"},
                {"warning: no usable GPU found, --gpu-layers option will be ignored\n"
                 "warning: one possible reason is that llama.cpp was compiled without GPU "
                 "support\nwarning: consult docs/build.md for compilation instructions\n",
                 "I load_tensors:   CPU_Mapped model buffer size =    15.91 MiB\n",
                 "I cmn  common_param:   - CPU     : "},
                {"offloaded", "CUDA0"}},
        LogCase{"default_verbosity",
                R"({"load_ms": 0, "gpu": "device"})",
                {"-ngl", "99", "--fit", "on"},
                {"verbosity = 3"},
                {"load_tensors", "warning:"}},
        LogCase{"gpu_device",
                R"({"load_ms": 0, "gpu": "device", "devices": [{"name": "CUDA0",
                    "description": "NVIDIA GeForce RTX 4070", "total_mib": 12282,
                    "free_mib": 11034}]})",
                {"-ngl", "99", "--fit", "on", "--verbosity", "4", "--log-colors", "off"},
                {"I cmn  common_param:   - CUDA0   : NVIDIA GeForce RTX 4070 (12282 MiB, 11034 "
                 "MiB free)",
                 "I load_tensors: offloaded 3/3 layers to GPU\n",
                 "I load_tensors:        CUDA0 model buffer size =    15.91 MiB\n"},
                {"warning:"}},
        LogCase{"gpu_capable_without_device",
                R"({"load_ms": 0, "gpu": "no_device"})",
                {"-ngl", "99", "--fit", "on", "--verbosity", "4", "--log-colors", "off"},
                {"I load_tensors: offloading output layer to GPU\n",
                 "I load_tensors: offloading 1 repeating layers to GPU\n",
                 "I load_tensors: offloaded 3/3 layers to GPU\n",
                 "I load_tensors:   CPU_Mapped model buffer size =    15.91 MiB\n"},
                {"warning:", "CUDA0", "Vulkan0"}},
        LogCase{"vulkan_no_offload",
                R"({"load_ms": 0, "gpu": "device", "devices": [{"name": "Vulkan0",
                    "description": "AMD Radeon RX 7600"}]})",
                {"-ngl", "0", "--verbosity", "4"},
                {"offloaded 0/3 layers to GPU", "CPU_Mapped model buffer size"},
                {"Vulkan0 model buffer size"}}),
    CaseName{});

// A reader of the log cannot take "listening on" as the end of the start-up lines: here the buffer
// line follows about 300 ms later. Verbosity 4 is needed for that line to be printed at all.
TEST(FakeLlama, EvidenceCanArriveAfterTheServerAnswers) {
    Fake fake(Json{{"load_ms", 0}, {"gpu", "device"}, {"evidence_delay_ms", 300}},
              server_line(free_port(), {"-ngl", "99", "--verbosity", "4"}));
    ASSERT_TRUE(fake.wait_for("listening on"));
    // Has to run directly after the wait, within the scripted 300 ms, to find the line still
    // missing.
    EXPECT_EQ(fake.process().error_text().find("model buffer size"), std::string::npos);
    EXPECT_TRUE(fake.wait_for("CUDA0 model buffer size"));
}

// Covers both ways a stop request can go: the plain server logs its clean-up and exits with 0, the
// stubborn one lives on until it is killed.
TEST(FakeLlama, TerminatesCleanlyOrIgnoresTheRequestWhenScripted) {
    Fake plain(Json{{"load_ms", 0}}, server_line(free_port(), {}));
    ASSERT_TRUE(plain.wait_for("listening on"));
    plain.process().send_signal(SIGTERM);
    EXPECT_EQ(plain.process().wait(std::chrono::seconds(5)), 0);
    EXPECT_NE(plain.process().error_text().find(
                  "I srv    operator(): operator(): cleaning up before exit..."),
              std::string::npos);

    Fake stubborn(Json{{"load_ms", 0}, {"sigterm", "ignore"}}, server_line(free_port(), {}));
    ASSERT_TRUE(stubborn.wait_for("listening on"));
    stubborn.process().send_signal(SIGTERM);
    // An empty result means the process is still running 300 ms after SIGTERM.
    EXPECT_FALSE(stubborn.process().wait(std::chrono::milliseconds(300)).has_value());
    stubborn.process().send_signal(SIGKILL);
    // A process ended by a signal is reported as the negative signal number, which sets it apart
    // from an ordinary exit code.
    EXPECT_EQ(stubborn.process().wait(std::chrono::seconds(5)), -SIGKILL);
}

TEST(FakeLlama, TheUnifiedProgramTakesASubcommand) {
    TempDir folder;
    // The link leads to the same program, so only the name it is started under differs. That name
    // decides whether a subcommand is expected.
    std::filesystem::create_symlink(FAKE_LLAMA_SERVER, folder / "llama");
    const std::string unified = (folder / "llama").string();
    {
        // The script names no devices, so the list shows the server's default one. The output is
        // compared whole, which rules out further lines.
        Fake fake(Json{{"gpu", "device"}}, {"cli", "--list-devices"}, unified);
        EXPECT_EQ(fake.process().wait(std::chrono::seconds(10)), 0);
        EXPECT_EQ(
            fake.process().read_rest(),
            "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4070 (12282 MiB, 11034 MiB free)\n");
    }
    {
        // The same option without a subcommand before it is refused under this name.
        Fake fake(Json::object(), {"--list-devices"}, unified);
        EXPECT_EQ(fake.process().wait(std::chrono::seconds(10)), 1);
    }
    std::vector<std::string> serve = server_line(free_port(), {});
    // The subcommand has to be the first argument, ahead of the options from server_line().
    serve.insert(serve.begin(), "serve");
    Fake fake(Json{{"load_ms", 0}}, serve, unified);
    EXPECT_TRUE(fake.wait_for("listening on"));
    // The plain program knows no subcommand.
    Fake plain(Json::object(), {"serve"});
    // Under its own name the program takes "serve" for an unknown argument and ends with 1, as it
    // does for an unknown flag.
    EXPECT_EQ(plain.process().wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(plain.process().error_text().find("error: invalid argument: serve"),
              std::string::npos);
}

} // namespace
