// The engine's request loop over real pipes: line format, request checks, fatal lines,
// the line limit, control requests, cancellation and the standard-output discipline.
#include "child_process.hpp"
#include "temp_dir.hpp"

#include "case_name.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using test_support::PrintTo;

using core::Json;
using test_support::ChildProcess;

// Compared with the whole line as text, so key order and the lack of spaces count too. The other
// tests read this line and drop it.
constexpr const char* kReady = R"({"type":"ready","protocol":1})";
// A refused request carries this text twice: as the result's error and as the status_message of
// its snapshot.
constexpr const char* kRefused = "Некорректная команда клиента.";

// One engine process with a temporary data folder of its own, so logs of different tests do not
// mix. The constructor does not read the ready line: a test calls line() once before it reads
// answers, or its first message() would return the ready message instead.
class Engine {
public:
    explicit Engine(const char* program = ONDRIVEL_ENGINE,
                    std::map<std::string, std::string> environment = {})
        : m_process(program, {}, with_data_folder(std::move(environment), m_data)) {}

    ChildProcess& process() { return m_process; }
    const test_support::TempDir& data() const { return m_data; }

    // A missing line is recorded as a test failure together with the engine's standard error, and
    // the caller gets an empty string. The test itself is not stopped here.
    std::string line() {
        auto text = m_process.read_line();
        if (!text) {
            ADD_FAILURE() << "no line; stderr: " << m_process.error_text();
            return {};
        }
        return *text;
    }
    Json message() { return Json::parse(line()); }
    // Writes the text exactly as given and adds no line feed, because several tests depend on the
    // precise bytes or on an unfinished line. ASSERT_TRUE leaves only send(), so the calling test
    // goes on after a failed write.
    void send(const std::string& text) { ASSERT_TRUE(m_process.write(text)); }
    // Builds a well-formed request and ends it with a line feed. Line feeds inside strings are
    // escaped by dump(), so a request stays on one line. The answer is not read here: tests can
    // queue several requests before they read.
    void request(const std::string& id, const std::string& action,
                 const Json& params = Json::object()) {
        Json body = Json::object();
        body["id"] = id;
        body["action"] = action;
        body["params"] = params;
        send(body.dump() + "\n");
    }
    // A log file that does not exist gives an empty string, just as an empty one does.
    // CancelWhileIdleIsAnsweredAndTheNextRequestRuns can therefore compare with "" whether or not
    // the engine created the file.
    std::string log_text() {
        std::ifstream in(m_data.path() / "Ondrivel" / "logs" / "application.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Static because it runs while the members are still being initialised. It works on its own
    // copy of the map and replaces any LOCALAPPDATA the caller passed, so the log is found where
    // log_text() looks.
    static std::map<std::string, std::string>
    with_data_folder(std::map<std::string, std::string> environment,
                     const test_support::TempDir& data) {
        environment["LOCALAPPDATA"] = data.path().string();
        return environment;
    }

    // Must stay declared before m_process: members are initialised in this order, and the
    // process's environment is built from this folder's path. Destruction runs the other way, so
    // the folder outlives the process object.
    test_support::TempDir m_data;
    ChildProcess m_process;
};

class EngineProtocol : public ::testing::Test {
protected:
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would kill the
    // whole test program. With the signal ignored the write just fails. Tests that make the engine
    // exit while they may still be writing need this; the parameterised fixtures inherit it.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(EngineProtocol, WritesExactlyTheReadyLineThenWaits) {
    Engine engine;
    EXPECT_EQ(engine.line(), kReady);
    // The input is still open here, so silence for 300 ms shows that the engine waits for a
    // request and writes nothing more on its own.
    EXPECT_FALSE(engine.process().read_line(std::chrono::milliseconds(300)).has_value());
    engine.process().close_input();
    EXPECT_EQ(engine.process().read_rest(), "");
    EXPECT_EQ(engine.process().wait(), 0);
}

TEST_F(EngineProtocol, ResultLineKeepsKeyOrderUtf8AndEscapes) {
    Engine engine;
    engine.line();
    // The doubled backslashes leave JSON escapes in the request, so the id holds a real line feed
    // and a control character while the request stays on one line. The Cyrillic letter is sent as
    // plain UTF-8 bytes.
    engine.send("{\"id\":\"a\\nб\\u0001\",\"action\":\"snapshot\",\"params\":{}}\n");
    const std::string line = engine.line();
    // rfind with position 0 tests only the start of the line. The raw text is compared because
    // parsing would hide whether the engine wrote the letter as UTF-8 or as an escape.
    EXPECT_EQ(line.rfind("{\"type\":\"result\",\"id\":\"a\\nб\\u0001\",\"action\":\"snapshot\","
                         "\"result\":{\"ok\":true,\"snapshot\":{",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("\"status_message\":\"Откройте проект в DaVinci Resolve"),
              std::string::npos);
    const Json result = Json::parse(line)["result"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
    }
    // The comparison is by position, so it relies on core::Json keeping keys in the order they
    // were read. With sorted keys "message" would come first.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "snapshot", "message"}));
    std::vector<std::string> snapshot_keys;
    for (const auto& [key, value] : result["snapshot"].items()) {
        snapshot_keys.push_back(key);
    }
    EXPECT_EQ(snapshot_keys,
              (std::vector<std::string>{"project", "titles", "models", "selected_model", "settings",
                                        "device", "can_apply", "status_message", "warnings",
                                        "checked_mode", "checked_model"}));
}

struct RequestCase {
    // Becomes part of the GoogleTest name, so it must be unique within its list and made of
    // letters and digits.
    const char* name;
    std::string line;
    bool accepted;
};

// Takes a string rather than a char because one letter may need several bytes: "ж" is two bytes in
// UTF-8.
std::string repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

class RequestChecks : public EngineProtocol, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestChecks, AnswersAcceptedAndRefusedRequests) {
    const RequestCase& test = GetParam();
    Engine engine;
    engine.line();
    engine.send(test.line + "\n");
    // The test parses its own request to learn what the answer must echo. The id and action come
    // back with whatever type they had, for example the number 5 or the list ["snapshot"], and a
    // missing one comes back as null.
    const Json request = Json::parse(test.line);
    const Json answer = engine.message();
    ASSERT_EQ(answer["type"], "result");
    EXPECT_EQ(answer["id"], request.contains("id") ? request["id"] : Json(nullptr));
    EXPECT_EQ(answer["action"], request.contains("action") ? request["action"] : Json(nullptr));
    const Json& result = answer["result"];
    if (test.accepted) {
        EXPECT_EQ(result["ok"], true) << result.dump();
        return;
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
    }
    // A refusal has its own key order: the error stands second, and the snapshot still follows so
    // that the client can show a state.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "snapshot"}));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], kRefused);
    EXPECT_EQ(result["snapshot"]["status_message"], kRefused);
    // The loop goes on after a refused request.
    engine.request("next", "snapshot");
    EXPECT_EQ(engine.message()["result"]["ok"], true);
}

// The length limit of an id counts code points, not bytes: 80 letters "ж" take 160 bytes and pass,
// 81 are refused. The last case shows that a control request such as cancel goes through the same
// id check.
INSTANTIATE_TEST_SUITE_P(
    Engine, RequestChecks,
    ::testing::Values(
        RequestCase{"Id80CodePoints",
                    R"({"id":")" + repeat("ж", 80) + R"(","action":"snapshot","params":{}})", true},
        RequestCase{"Id81CodePoints",
                    R"({"id":")" + repeat("ж", 81) + R"(","action":"snapshot","params":{}})",
                    false},
        RequestCase{"EmptyId", R"({"id":"","action":"snapshot","params":{}})", false},
        RequestCase{"NumberId", R"({"id":5,"action":"snapshot","params":{}})", false},
        RequestCase{"NullId", R"({"id":null,"action":"snapshot","params":{}})", false},
        RequestCase{"MissingId", R"({"action":"snapshot","params":{}})", false},
        RequestCase{"WrongCaseAction", R"({"id":"a","action":"Snapshot","params":{}})", false},
        RequestCase{"UnknownAction", R"({"id":"a","action":"exit","params":{}})", false},
        RequestCase{"NumberAction", R"({"id":"a","action":5,"params":{}})", false},
        RequestCase{"ListAction", R"({"id":"a","action":["snapshot"],"params":{}})", false},
        RequestCase{"ObjectAction", R"({"id":"a","action":{},"params":{}})", false},
        RequestCase{"MissingAction", R"({"id":"a","params":{}})", false},
        RequestCase{"ParamsList", R"({"id":"a","action":"snapshot","params":[]})", false},
        RequestCase{"MissingParams", R"({"id":"a","action":"snapshot"})", false},
        RequestCase{"FourthKey", R"({"id":"a","action":"snapshot","params":{},"extra":1})", false},
        RequestCase{"KeysInAnyOrder", R"({"params":{},"action":"snapshot","id":"a"})", true},
        RequestCase{"CancelWithEmptyId", R"({"id":"","action":"cancel","params":{}})", false}),
    [](const auto& param_info) { return param_info.param.name; });

// Lines that end the engine, unlike the refusals of RequestCase: there the line is a JSON object
// with wrong fields, here it is no valid JSON or not an object at all. The line brings its own
// line feed, as the test adds none.
struct FatalCase {
    const char* name;
    std::string line;
    const char* error; // nullptr: the parser's own text
};

class FatalLines : public EngineProtocol, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalLines, EndTheEngineWithOneFatalLine) {
    const FatalCase& test = GetParam();
    Engine engine;
    engine.line();
    engine.send(test.line);
    const Json fatal = engine.message();
    EXPECT_EQ(fatal["type"], "fatal");
    // The parser's wording is not pinned down; only a text that is not empty is required.
    if (test.error != nullptr) {
        EXPECT_EQ(fatal["error"], test.error);
    } else {
        EXPECT_TRUE(fatal["error"].is_string());
        EXPECT_FALSE(fatal["error"].get<std::string>().empty());
    }
    // The test has not called close_input() here, so the engine is expected to stop because of the
    // fatal line, and with exit code 0.
    EXPECT_EQ(engine.process().read_rest(), "");
    EXPECT_EQ(engine.process().wait(), 0);
}

// Valid JSON of another type gets the engine's fixed message, while text that cannot be parsed
// gets the parser's. An escaped surrogate without its partner counts as unparsable although the
// bytes of the line are plain ASCII.
INSTANTIATE_TEST_SUITE_P(
    Engine, FatalLines,
    ::testing::Values(
        FatalCase{"BlankLine", "\n", nullptr},
        FatalCase{"JsonArray", "[1,2]\n", "Сообщение должно быть объектом JSON."},
        FatalCase{"JsonText", "\"text\"\n", "Сообщение должно быть объектом JSON."},
        FatalCase{"JsonNumber", "5\n", "Сообщение должно быть объектом JSON."},
        FatalCase{"InvalidUtf8", "{\"id\":\"\xff\",\"action\":\"snapshot\",\"params\":{}}\n",
                  nullptr},
        FatalCase{"ByteOrderMark",
                  "\xEF\xBB\xBF{\"id\":\"a\",\"action\":\"snapshot\",\"params\":{}}\n", nullptr},
        FatalCase{"LoneSurrogate", "{\"id\":\"\\ud800\",\"action\":\"snapshot\",\"params\":{}}\n",
                  nullptr},
        FatalCase{"NotJson", "hello\n", nullptr}),
    [](const auto& param_info) { return param_info.param.name; });

// Lines an attacker would try: deep nesting anywhere, very many keys, numbers beyond 64 bits
// and beyond the float range, paths that resolve to bytes that are not UTF-8. Each is
// either answered quickly, with the engine still running, or refused with one fatal line
// and a clean exit.
struct HostileCase {
    const char* name;
    std::string line;
    bool fatal;               // a fatal line and a clean exit; else answered and the loop goes on
    std::string error;        // the fatal line's error ("": the parser's), or the answer's ("": ok)
    // Checked against the raw line, since parsing a number this long could round it and hide lost
    // digits.
    std::string id_text = {}; // the "id" exactly as the answer writes it (when not empty)
    bool foreign_home = false; // HOME is a folder whose name is not UTF-8
};

// Arrays inside one another with nothing in the middle: nested(2) is "[[]]". The text is twice as
// long as the depth, so even 70000 levels take only 140000 bytes, far below the line limit, and
// depth alone decides the outcome.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::string with_keys(int keys) {
    std::string params = "{";
    for (int i = 0; i < keys; ++i) {
        params += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    return R"({"id":"keys","action":"snapshot","params":)" + params + "}}";
}

constexpr const char* kTooDeep = "JSON text nests deeper than 256 levels";

class HostileLines : public EngineProtocol, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLines, AreAnsweredOrRefusedWithoutHarm) {
    const HostileCase& test = GetParam();
    test_support::TempDir home_parent;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so any path built on this folder cannot be
    // written as JSON text. The folder is created only for the cases that ask for it.
    const std::filesystem::path home = home_parent.path() / "\xff\xfe";
    std::map<std::string, std::string> environment;
    if (test.foreign_home) {
        std::filesystem::create_directory(home);
        environment["HOME"] = home.string();
    }
    Engine engine(ONDRIVEL_ENGINE, environment);
    engine.line();
    engine.send(test.line + "\n");
    std::string line = engine.line();
    // Progress events may come before the result, so they are skipped. The line is kept as text
    // because the id is later compared byte for byte. An empty string from a failed read also ends
    // the loop.
    while (line.rfind("{\"type\":\"event\"", 0) == 0) {
        line = engine.line();
    }
    const Json answer = Json::parse(line);
    if (test.fatal) {
        EXPECT_EQ(answer["type"], "fatal");
        if (test.error.empty()) {
            EXPECT_FALSE(answer["error"].get<std::string>().empty()); // the parser's text
        } else {
            EXPECT_EQ(answer["error"], test.error);
        }
        EXPECT_EQ(engine.process().read_rest(), "");
        EXPECT_EQ(engine.process().wait(), 0);
        return;
    }
    ASSERT_EQ(answer["type"], "result") << line.substr(0, 200);
    if (test.error.empty()) {
        EXPECT_EQ(answer["result"]["ok"], true);
    } else {
        EXPECT_EQ(answer["result"]["error"], test.error);
    }
    if (!test.id_text.empty()) {
        EXPECT_EQ(line.rfind("{\"type\":\"result\",\"id\":" + test.id_text + ",", 0), 0u)
            << line.substr(0, 200);
    }
    if (test.foreign_home) {
        EXPECT_TRUE(std::filesystem::is_empty(home)); // nothing written
    }
    // An accepted or refused line must leave the engine usable: the next request succeeds, and the
    // engine then exits normally at the end of input.
    engine.request("next", "snapshot");
    EXPECT_EQ(engine.message()["result"]["ok"], true);
    engine.process().close_input();
    EXPECT_EQ(engine.process().wait(), 0);
}

// Numbers are treated differently by kind. An integer beyond 64 bits still parses, so it is
// refused as an id and echoed with all its digits, whereas 1e400 exceeds the range of a double
// (about 1.8e308) and makes the whole line fatal. The "~" in the two path cases is where the
// foreign HOME comes in.
INSTANTIATE_TEST_SUITE_P(
    Engine, HostileLines,
    ::testing::Values(
        HostileCase{"DeepAction", R"({"id":"a","action":)" + nested(16500) + R"(,"params":{}})",
                    true, kTooDeep},
        HostileCase{"DeepId", R"({"id":)" + nested(16500) + R"(,"action":"snapshot","params":{}})",
                    true, kTooDeep},
        HostileCase{"DeepPath",
                    R"({"id":"a","action":"export_report","params":{"path":)" + nested(16500) +
                        "}}",
                    true, kTooDeep},
        HostileCase{"DeepInsideAnObject",
                    R"({"id":"a","action":"snapshot","params":{"a":)" + nested(70000) + "}}", true,
                    kTooDeep},
        // The request object is the first level; 255 arrays inside it reach the limit.
        HostileCase{"DeepestAllowedAction",
                    R"({"id":"a","action":)" + nested(255) + R"(,"params":{}})", false, kRefused},
        HostileCase{"SevenHundredThousandKeys", with_keys(700000), false, ""},
        HostileCase{"IdBeyond64Bits",
                    R"({"id":123456789012345678901234567890,"action":"snapshot","params":{}})",
                    false, kRefused, "123456789012345678901234567890"},
        HostileCase{"NegativeIdBeyond64Bits",
                    R"({"id":-99999999999999999999,"action":"snapshot","params":{}})", false,
                    kRefused, "-99999999999999999999"},
        HostileCase{"FloatBeyondRange",
                    R"({"id":"a","action":"snapshot","params":{"scale":1e400}})", true, ""},
        HostileCase{"ReportPathNotUtf8",
                    R"({"id":"a","action":"export_report","params":{"path":"~/report.json"}})",
                    false, "Укажите новое имя отчёта .json или .txt.", "", true},
        HostileCase{"ProjectPathNotUtf8",
                    R"({"id":"a","action":"open_drp","params":{"path":"~/project.drp"}})", false,
                    "Выберите существующий файл проекта .drp.", "", true}),
    [](const auto& param_info) { return param_info.param.name; });

// Pads with spaces after the closing brace, which JSON allows. The total includes the line feed:
// the body has 44 bytes, so a total of 8388608 takes 8388563 spaces. A total below 45 would wrap
// the unsigned subtraction.
std::string padded_request(std::size_t total_bytes) {
    const std::string body = R"({"id":"big","action":"snapshot","params":{}})";
    return body + std::string(total_bytes - body.size() - 1, ' ') + "\n";
}

TEST_F(EngineProtocol, AcceptsALineOfExactlyTheLimit) {
    Engine engine;
    engine.line();
    // The limit includes the line feed, so the longest accepted line has 8388607 bytes before it.
    engine.send(padded_request(8388608));
    const Json answer = engine.message();
    EXPECT_EQ(answer["id"], "big");
    EXPECT_EQ(answer["result"]["ok"], true);
}

TEST_F(EngineProtocol, RefusesALongerLineWithoutReadingTheRest) {
    Engine engine;
    engine.line();
    // One byte over the limit, and more of the same line still to come: the engine must
    // refuse it before the line ends.
    std::string line = padded_request(8388609);
    // Without its line feed the text is 8388608 bytes long, already one more than an accepted line
    // may hold before its end.
    line.pop_back();
    engine.send(line);
    // Written from a second thread because the engine may have stopped reading, and a full pipe
    // would block the write while the main thread has to read the fatal line. The result of the
    // write is ignored, since the engine may exit in the middle of it. Use no ASSERT between here
    // and join(): an early return would destroy a running std::thread and end the test program.
    std::thread writer([&] { engine.process().write(std::string(1 << 20, ' ')); });
    const Json fatal = engine.message();
    EXPECT_EQ(fatal["type"], "fatal");
    EXPECT_EQ(fatal["error"], "Сообщение превышает допустимый размер.");
    // The engine's exit closes the reading end of the pipe, which releases a write that is still
    // blocked, so join() can return.
    EXPECT_EQ(engine.process().wait(), 0);
    writer.join();
}

TEST_F(EngineProtocol, AnswersALastLineWithoutLineFeed) {
    Engine engine;
    engine.line();
    engine.send(R"({"id":"last","action":"snapshot","params":{}})");
    // The end of input completes the unfinished line: it is answered first, and only then does the
    // engine stop.
    engine.process().close_input();
    EXPECT_EQ(engine.message()["id"], "last");
    EXPECT_EQ(engine.process().read_rest(), "");
    EXPECT_EQ(engine.process().wait(), 0);
}

TEST_F(EngineProtocol, CancelWhileIdleIsAnsweredAndTheNextRequestRuns) {
    Engine engine;
    engine.line();
    engine.request("c", "cancel");
    const std::string line = engine.line();
    const Json result = Json::parse(line)["result"];
    EXPECT_NE(line.find(R"("result":{"ok":true,"snapshot":{)"), std::string::npos);
    EXPECT_EQ(result["message"], "Операция отменена.");
    // A cancel that found nothing to stop must not be remembered and cancel the next request.
    engine.request("s", "snapshot");
    EXPECT_EQ(engine.message()["result"]["ok"], true);
    EXPECT_EQ(engine.log_text(), "") << "control requests and snapshots are not logged";
}

TEST_F(EngineProtocol, ShutdownIsAnsweredAndTheEngineExits) {
    Engine engine;
    engine.line();
    engine.request("s", "shutdown");
    // Sent before the answer to the shutdown is read, so it may already be waiting in the pipe. It
    // must be dropped without an answer.
    engine.request("after", "snapshot");
    const Json answer = engine.message();
    EXPECT_EQ(answer["result"]["ok"], true);
    EXPECT_EQ(answer["result"]["message"], "Движок остановлен.");
    EXPECT_EQ(engine.process().read_rest(), "") << "nothing after a shutdown is answered";
    EXPECT_EQ(engine.process().wait(), 0);
}

// An end of input with no bytes before it is not taken for a blank line, which would have produced
// a fatal message.
TEST_F(EngineProtocol, EndOfInputWhileIdleStopsQuietly) {
    Engine engine;
    engine.line();
    engine.process().close_input();
    EXPECT_EQ(engine.process().read_rest(), "");
    EXPECT_EQ(engine.process().wait(), 0);
}

TEST_F(EngineProtocol, TerminateSignalStopsLikeTheEndOfInput) {
    Engine engine;
    engine.line();
    engine.process().send_signal(SIGTERM);
    EXPECT_EQ(engine.process().read_rest(), "");
    // Exit code 0 shows an orderly stop rather than a process killed by the signal.
    EXPECT_EQ(engine.process().wait(), 0);
}

TEST_F(EngineProtocol, LogsRefusedRequestsWithoutTheirText) {
    Engine engine;
    engine.line();
    engine.send(R"({"id":"a","params":{}})"
                "\n");
    // In the raw string \n is a JSON escape, so the action the engine receives holds a real line
    // feed followed by text shaped like a log entry. The log must keep it on one line.
    engine.send(R"({"id":"b","action":"x\n2026-01-01T00:00:00+00:00 scan: completed","params":{}})"
                "\n");
    engine.send(R"({"id":"c","action":"scan","params":[]})"
                "\n");
    // The three answers are read before the log, so that the engine has dealt with every request
    // by then.
    for (int i = 0; i < 3; ++i) {
        engine.line();
    }
    const std::string log = engine.log_text();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Cuts off everything up to the first space, the time stamp, which differs on each run. A
        // line without a space is kept whole, as npos + 1 wraps to 0.
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0], "None: ValueError");
    // The unknown action is logged in quotes with its line feed escaped, so three requests give
    // exactly three lines. The known action in the next entry appears without quotes.
    EXPECT_EQ(lines[1], R"('x\n2026-01-01T00:00:00+00:00 scan: completed': ValueError)");
    EXPECT_EQ(lines[2], "scan: ValueError");
}

TEST_F(EngineProtocol, CancelReachesTheRunningActionFirst) {
    Engine engine(ONDRIVEL_ENGINE_TESTHOST);
    engine.line();
    // Enough steps for the action to be still running when the cancel arrives.
    engine.request("slow", "check", Json{{"steps", 500}});
    // Waiting for the first event proves that the action has started. Without it the cancel could
    // arrive too early and not meet a running action.
    EXPECT_EQ(engine.message()["type"], "event") << "the action reports progress";
    engine.request("queued", "snapshot");
    engine.request("stop", "cancel");
    Json answer = engine.message();
    // Events written before the cancel took effect may still be in the pipe, so they are read
    // until the result comes.
    while (answer["type"] == "event") {
        EXPECT_EQ(answer["event"]["type"], "progress");
        answer = engine.message();
    }
    EXPECT_EQ(answer["id"], "slow");
    EXPECT_EQ(answer["result"]["ok"], false);
    EXPECT_EQ(answer["result"]["error"], "Операция отменена. Проект не изменён.");
    // The cancel overtakes the queue only in its effect on the running action. Its own answer
    // keeps its place: slow, queued, stop.
    EXPECT_EQ(engine.message()["id"], "queued") << "requests queued before a cancel run normally";
    const Json cancel = engine.message();
    EXPECT_EQ(cancel["id"], "stop");
    EXPECT_EQ(cancel["result"]["message"], "Операция отменена.");
    EXPECT_NE(engine.log_text().find("check: Cancelled"), std::string::npos);
}

TEST_F(EngineProtocol, EndOfInputCancelsTheRunningActionAndDropsTheQueue) {
    Engine engine(ONDRIVEL_ENGINE_TESTHOST);
    engine.line();
    engine.request("slow", "check", Json{{"steps", 500}});
    EXPECT_EQ(engine.message()["type"], "event");
    engine.request("queued", "snapshot");
    // Even a queued shutdown gets no answer: once the input ends, only the running action is still
    // answered, as cancelled.
    engine.request("bye", "shutdown");
    engine.process().close_input();
    Json answer = engine.message();
    while (answer["type"] == "event") {
        answer = engine.message();
    }
    EXPECT_EQ(answer["id"], "slow");
    EXPECT_EQ(answer["result"]["error"], "Операция отменена. Проект не изменён.");
    EXPECT_EQ(engine.process().read_rest(), "");
    EXPECT_EQ(engine.process().wait(), 0);
}

TEST_F(EngineProtocol, TextPrintedByAnActionGoesToStandardError) {
    Engine engine(ONDRIVEL_ENGINE_TESTHOST);
    engine.line();
    engine.request("p", "scan");
    // Parsing the very next line as the result already shows that none of the printed text came
    // before it on standard output.
    const Json answer = engine.message();
    EXPECT_EQ(answer["result"]["message"], "done");
    engine.request("s", "shutdown");
    engine.message();
    // Read after the shutdown, so that text held in a buffer and flushed only at exit would be
    // caught here too.
    const std::string rest = engine.process().read_rest();
    EXPECT_EQ(rest, "");
    // Standard error is examined only after the process has ended, when nothing more can be added
    // to it.
    engine.process().wait();
    const std::string errors = engine.process().error_text();
    EXPECT_NE(errors.find("printed by printf"), std::string::npos) << errors;
    EXPECT_NE(errors.find("printed by cout"), std::string::npos) << errors;
    EXPECT_NE(errors.find("written to fd 1"), std::string::npos) << errors;
}

} // namespace
