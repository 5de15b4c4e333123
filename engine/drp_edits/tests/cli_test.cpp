// The developer command line, run as a program: list, export, check against a fake
// LanguageTool server on 127.0.0.1, apply, and its usage errors and refusals.
#include "drp_edits/archive.hpp"

#include "child_process.hpp"
#include "sample_archive.hpp"
#include "test_folder.hpp"
#include "zip_fixture.hpp"

#include "case_name.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace drp_edits {
namespace {

using test_support::PrintTo;

using core::Json;
using test::TestFolder;

// The sequence member that holds four of the six sample titles; expected list lines and report
// entries are built from it.
const std::string MAIN = "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml";

// A LanguageTool HTTP server stand-in: answers GET /v2/languages, and POST /v2/check with
// one spelling match (12 replacements) for every text that holds "Превед".
class FakeLanguageTool {
public:
    // The address is zeroed, so sin_port is 0 and the kernel picks a free port; parallel test runs
    // therefore don't collide. Once the constructor returns, url() can be used at once, because
    // connections made before the thread polls wait in the listen queue.
    FakeLanguageTool() {
        // SOCK_CLOEXEC keeps the command-line program, started while this server runs, from
        // inheriting the listening socket.
        m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: getsockname comes last because the port is known only after bind, and
        // it overwrites `address` with the real one. The first failing call ends the chain, and
        // the constructor throws.
        if (!m_listener ||
            ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener.get(), 16) != 0 ||
            ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake LanguageTool cannot listen");
        }
        m_port = ntohs(address.sin_port);
        // Started last, when the listener is ready and the members, including the mutex declared
        // after the thread, are already constructed. A throw above leaves no running thread
        // behind.
        m_thread = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or serve() would loop forever and the join would
    // hang. An idle server notices it within about 50 ms. Destroying a thread that is still
    // joinable would end the test program.
    ~FakeLanguageTool() {
        m_stop = true;
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The decoded form fields of every check request so far.
    std::vector<std::map<std::string, std::string>> checks() {
        // Hands out a copy made under the lock, so a test can read it while the serving thread
        // goes on adding requests.
        std::lock_guard lock(m_mutex);
        return m_checks;
    }

private:
    // Undoes form encoding byte by byte: '+' becomes a space and '%' with two hex digits becomes
    // one byte. "a+%D0%9F" gives "a ", then the bytes D0 9F, which are "П" in UTF-8. A '%' with
    // fewer than two characters after it is kept as it is. The two characters must be hex digits,
    // as std::stoi throws when it finds no number.
    static std::string decode(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Skips the two digits; the loop's own step then passes the '%'. For "%41b", i
                // goes from 0 to 2 and then to 3, the 'b'.
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    void serve() {
        // Serves one connection at a time on this single thread, so requests are recorded in the
        // order they are accepted.
        while (!m_stop) {
            pollfd waiting{m_listener.get(), POLLIN, 0};
            // Zero means that 50 ms passed with no connection, a negative value that poll failed
            // or was interrupted. Both go back to the stop flag; a plain blocking accept would not
            // see it.
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            core::UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) {
                answer(client.get());
            }
        }
    }

    // Reads one whole request, which may arrive in several pieces, then records it if it is a
    // check and writes one reply. If the client closes or the read fails before the request is
    // complete, nothing is recorded or sent.
    void answer(int fd) {
        std::string request;
        char buffer[4096];
        // npos marks that the blank line after the headers has not been seen yet.
        std::size_t body_at = std::string::npos;
        std::size_t body_length = 0;
        for (;;) {
            // Tested before each read, because the client keeps the connection open for the reply
            // and one read too many would block. With the body starting at 120 and a length of 30,
            // reading stops at 150 bytes. A GET without a body has length 0 and is complete once
            // its headers are.
            if (body_at != std::string::npos && request.size() >= body_at + body_length) {
                break;
            }
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
            if (body_at == std::string::npos) {
                const std::size_t end = request.find("\r\n\r\n");
                // The search runs over everything received so far, so a blank line split between
                // two reads is still found.
                if (end == std::string::npos) {
                    continue;
                }
                body_at = end + 4;
                const std::size_t length_at = request.find("Content-Length: ");
                // A match after the headers belongs to the body and must not count. The header
                // name is matched with exactly this spelling; without it the body length stays 0.
                if (length_at != std::string::npos && length_at < end) {
                    // 16 is the length of "Content-Length: "; std::stoul stops at the line break
                    // after the digits.
                    body_length = std::stoul(request.substr(length_at + 16));
                }
            }
        }
        // The reply to anything that is not a check, such as the request for the language list, is
        // an empty JSON array.
        std::string body = "[]";
        if (request.rfind("POST /v2/check ", 0) == 0) {
            std::map<std::string, std::string> fields;
            std::string form = request.substr(body_at, body_length);
            std::size_t at = 0;
            // Cuts the form at each '&'. For "a=1&b=2", 7 characters long, the pairs start at 0
            // and 4; the last one ends at 7, `at` becomes 8 and the loop stops.
            while (at <= form.size()) {
                const std::size_t next = std::min(form.find('&', at), form.size());
                const std::string pair = form.substr(at, next - at);
                const std::size_t equals = pair.find('=');
                // Names and values are decoded after the split, so an encoded '&' or '=' inside a
                // text doesn't cut it. A pair without '=' gives its whole text as both name and
                // value, since npos + 1 wraps round to 0.
                fields[decode(pair.substr(0, equals))] = decode(pair.substr(equals + 1));
                at = next + 1;
            }
            Json matches = Json::array();
            // operator[] adds an empty "text" field when the request has none, so such a request
            // simply gets no matches.
            if (fields["text"].find("Превед") != std::string::npos) {
                Json replacements = Json::array();
                // Twelve values, "Привет0" to "Привет11", are more than the ten suggestions that
                // the report is expected to keep, so the cut can be tested.
                for (int i = 0; i < 12; ++i) {
                    replacements.push_back({{"value", "Привет" + std::to_string(i)}});
                }
                // Offset 0 and length 6 cover the six letters of "Превед" at the start of a text;
                // the position is fixed and not taken from where the word was found.
                matches.push_back({{"message", "Возможно, опечатка"},
                                   {"shortMessage", ""},
                                   {"replacements", replacements},
                                   {"offset", 0},
                                   {"length", 6},
                                   {"rule", {{"id", "MORFOLOGIK_RULE_RU_RU"}}}});
            }
            body = Json{{"software", {{"name", "LanguageTool"}}}, {"matches", matches}}.dump();
            // The request is recorded before the reply goes out. A client that has read its reply
            // is therefore already in m_checks, and a test can look at checks() right after the
            // program ends.
            std::lock_guard lock(m_mutex);
            m_checks.push_back(fields);
        }
        // The length is counted in bytes, not letters, which matters because the body holds
        // Cyrillic text. "Connection: close" tells the client to open a new connection for its
        // next request.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::write(fd, reply.data(), reply.size());
    }

    core::UniqueFd m_listener;
    int m_port = 0;
    // Atomic because the test's thread sets it in the destructor while the serving thread reads
    // it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_checks, which the serving thread extends and the test reads.
    std::mutex m_mutex;
    std::vector<std::map<std::string, std::string>> m_checks;
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end and collects what it printed. Input is closed first, so a program
// that reads it gets end of file and does not wait.
CliRun run_cli(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {}) {
    test_support::ChildProcess child(DRP_EDITS_CLI, arguments, environment);
    child.close_input();
    CliRun run;
    // Output is drained before waiting for the exit: a child blocked on a full pipe would not end,
    // and the wait would not either.
    run.out = child.read_rest();
    // -1000 stands for a run that gave no exit status. It lies outside the range 0 to 255 of real
    // ones, so an expected status can't match it by accident.
    run.status = child.wait().value_or(-1000);
    run.err = child.error_text();
    return run;
}

// Splits at line breaks without adding an empty piece after a final one: "a\nb\n" gives "a" and
// "b". Empty lines in the middle are kept, and a last line without a break is still returned.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        found.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return found;
}

// Gives each test its own folder with a freshly written p.drp, so outputs of one test can't cause
// refusals in another.
class Cli : public ::testing::Test {
protected:
    void SetUp() override { test_support::write_drp(m_folder / "p.drp", test::sample_project()); }
    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    TestFolder m_folder;
};

TEST_F(Cli, ListPrintsTheSummaryAndEveryTitle) {
    const CliRun run = run_cli({"list", path("p.drp")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> printed = lines(run.out);
    // One summary line and six titles. This must hold before the lines are indexed, hence ASSERT.
    ASSERT_EQ(printed.size(), 7u) << run.out;
    EXPECT_EQ(printed[0], "Editable text fields: 6; unsupported: 0; XML errors: 0");
    EXPECT_EQ(printed[2], "Text | " + MAIN +
                              " | video 1: 'Превед мир' (id c0000001-0000-4000-8000-000000000001)");
    // The line break inside the title is printed as the visible characters \r\n, which keeps one
    // title on one output line.
    EXPECT_EQ(printed[5], "Subtitle | " + MAIN +
                              " | subtitle 1: 'Цены <со скидкой> & \"акции\"\\r\\nвторая строка' "
                              "(id c0000006-0000-4000-8000-000000000006:subtitle:62)");
    EXPECT_EQ(run.err, "");
}

// A member that can't be parsed doesn't fail the command: the status stays 0, the count goes to
// standard output and the details go to standard error.
TEST_F(Cli, ListNamesUnreadableMembersOnStandardError) {
    std::vector<test_support::ZipMember> members(2);
    members[0].name = "SeqContainer/bad.xml";
    members[0].data = "<a><b></a>";
    members[1].name = "good.xml";
    members[1].data = "<Root/>";
    test_support::write_zip(m_folder / "bad.drp", members);
    const CliRun run = run_cli({"list", path("bad.drp")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Editable text fields: 0; unsupported: 0; XML errors: 1\n");
    // rfind with position 0 is a test for a prefix. The parser's own wording after it is left
    // open.
    EXPECT_EQ(run.err.rfind("XML ERROR SeqContainer/bad.xml ParseError: ", 0), 0u) << run.err;
}

TEST_F(Cli, ExportThenApplyWritesTheEditedArchive) {
    const CliRun exported = run_cli({"export", path("p.drp"), "--out", path("doc.json")});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "Exported 6 titles to " + path("doc.json") + "\n");
    const std::string text = test_support::read_bytes(m_folder / "doc.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Pins the start of the file byte for byte: two-space indentation, with "format" as the first
    // key.
    EXPECT_EQ(text.rfind("{\n  \"format\": \"resolve-rich-text-edits-v1\",\n", 0), 0u);
    EXPECT_NE(text.find("\"original_text\": \"Превед мир\""), std::string::npos);

    Json document = core::parse_json(text);
    // Title 1 is "Превед мир" in the main sequence. The other five keep their exported new_text,
    // so exactly one modified title is expected below.
    document["titles"][1]["new_text"] = "Привет, мир";
    test_support::write_bytes(m_folder / "edited.json", core::dump_file(document));
    // Uses the joined form --out=PATH, while the other calls pass the path as a separate argument;
    // both must be accepted.
    const CliRun applied =
        run_cli({"apply", path("p.drp"), path("edited.json"), "--out=" + path("out.drp")});
    EXPECT_EQ(applied.status, 0) << applied.err;
    const Json result = core::parse_json(applied.out);
    EXPECT_EQ(result["output"], path("out.drp"));
    EXPECT_EQ(result["modified_titles"], 1);
    // The printed digest is compared with one computed here from the file on disk, so it must
    // describe the finished archive.
    EXPECT_EQ(result["sha256"], sha256(m_folder / "out.drp"));
    // Parsing the output and dumping it again must give the same bytes, which pins key order and
    // layout as well as the values. One more newline follows what dump_file returns.
    EXPECT_EQ(applied.out, core::dump_file(result) + "\n");

    // Repeating both commands with the same output paths must end in status 1. Export and apply
    // word their refusals differently.
    const CliRun again = run_cli({"export", path("p.drp"), "--out", path("doc.json")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "ERROR: Refusing to overwrite " + path("doc.json") + "\n");
    const CliRun twice =
        run_cli({"apply", path("p.drp"), path("edited.json"), "--out", path("out.drp")});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "ERROR: Output already exists: " + path("out.drp") + "\n");
}

TEST_F(Cli, ApplyRefusesAnEditsFileThatIsNotJson) {
    test_support::write_bytes(m_folder / "edited.json", "{not json");
    const CliRun run =
        run_cli({"apply", path("p.drp"), path("edited.json"), "--out", path("o.drp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
    // A refused apply must not leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "o.drp"));
}

TEST_F(Cli, CheckWritesTheReportOfEveryTitle) {
    FakeLanguageTool server;
    const CliRun run = run_cli({"check", path("p.drp"), "--out", path("report.json")},
                               {{"ONDRIVEL_LANGUAGETOOL_URL", server.url()}});
    EXPECT_EQ(run.status, 0) << run.err;
    // Two warnings, because "Превед мир" occurs once in each of the two sequences and the fake
    // server reports one match for each.
    EXPECT_EQ(run.out, "Checked 6 titles, found 2 warnings in " + path("report.json") + "\n");
    const Json report = core::parse_json(test_support::read_bytes(m_folder / "report.json"));
    ASSERT_EQ(report.size(), 6u);
    // Entry 0 is the media pool title, which has no match and is checked further down; entry 1 is
    // the first one with the misspelling.
    const Json& first = report[1];
    EXPECT_EQ(first["id"], "c0000001-0000-4000-8000-000000000001");
    EXPECT_EQ(first["sequence_file"], MAIN);
    EXPECT_EQ(first["text"], "Превед мир");
    ASSERT_EQ(first["matches"].size(), 1u);
    const Json& match = first["matches"][0];
    std::vector<std::string> keys;
    for (const auto& item : match.items()) {
        keys.push_back(item.key());
    }
    // Both the names and their order are fixed. The server's rule.id, length and replacements
    // become rule_id, error_length and suggestions, and shortMessage is left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "rule_id", "offset", "error_length",
                                              "suggestions"}));
    EXPECT_EQ(match["rule_id"], "MORFOLOGIK_RULE_RU_RU");
    EXPECT_EQ(match["error_length"], 6);
    // The server offered twelve; the first ten remain, so the last index is 9 and holds "Привет9".
    ASSERT_EQ(match["suggestions"].size(), 10u);
    EXPECT_EQ(match["suggestions"][9], "Привет9");
    EXPECT_EQ(report[0]["matches"], Json::array());
    const auto checks = server.checks();
    ASSERT_EQ(checks.size(), 6u);
    // No --language was given, so this is the default.
    EXPECT_EQ(checks[0].at("language"), "ru-RU");
    // Requests follow title order, and the subtitle's CR LF must reach the server unchanged
    // through XML reading and form encoding.
    EXPECT_EQ(checks[4].at("text"), "Цены <со скидкой> & \"акции\"\r\nвторая строка");
}

// The existing report is noticed only when writing: all six titles have been sent by then. The old
// content must survive the refusal.
TEST_F(Cli, CheckRunsBeforeItRefusesAnExistingReport) {
    FakeLanguageTool server;
    test_support::write_bytes(m_folder / "report.json", "old");
    const CliRun run =
        run_cli({"check", path("p.drp"), "--language", "en-US", "--out", path("report.json")},
                {{"ONDRIVEL_LANGUAGETOOL_URL", server.url()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: Refusing to overwrite " + path("report.json") + "\n");
    const auto checks = server.checks();
    ASSERT_EQ(checks.size(), 6u);
    EXPECT_EQ(checks[0].at("language"), "en-US");
    EXPECT_EQ(test_support::read_bytes(m_folder / "report.json"), "old");
}

// The message is the text between "ERROR: " and the final newline; the whole of standard error
// must match, so no extra output is allowed.
struct CheckerCase {
    std::string label;
    std::string url;
    std::string message;
};

class CheckerAddress : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(CheckerAddress, IsRefusedBeforeAnyText) {
    TestFolder folder;
    test_support::write_drp(folder / "p.drp", test::sample_project());
    const CliRun run =
        run_cli({"check", (folder / "p.drp").string(), "--out", (folder / "r.json").string()},
                {{"ONDRIVEL_LANGUAGETOOL_URL", GetParam().url}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: " + GetParam().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "r.json"));
}

// The full text expected when no server answers. It is compared exactly, so a change in the
// program's wording has to be repeated here.
const std::string MISSING =
    "Install optional local checker: run a LanguageTool server on this computer (java -cp "
    "languagetool-server.jar org.languagetool.server.HTTPServer --port 8081) and point "
    "ONDRIVEL_LANGUAGETOOL_URL at it (default http://127.0.0.1:8081); requires Java >=17";
// Ends in a colon and a space because the program appends the refused address as it was given.
const std::string OFF_HOST = "LanguageTool server address must be on this computer "
                             "(http://127.0.0.1, ::1 or localhost): ";

INSTANTIATE_TEST_SUITE_P(
    Addresses, CheckerAddress,
    ::testing::Values(
        // Port 1 on loopback: nothing listens there.
        CheckerCase{"no_server", "http://127.0.0.1:1", MISSING},
        CheckerCase{"remote_host", "http://192.0.2.7:8081", OFF_HOST + "http://192.0.2.7:8081"},
        CheckerCase{"name_of_another_host", "http://languagetool.example:8081",
                    OFF_HOST + "http://languagetool.example:8081"},
        CheckerCase{"other_scheme", "ftp://127.0.0.1:8081", OFF_HOST + "ftp://127.0.0.1:8081"}),
    [](const auto& param_info) { return param_info.param.label; });

struct UsageCase {
    std::string label;
    std::vector<std::string> arguments;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Status 2 marks a wrong command line, while refusals and failures during the work give 1. Usage
// and error both go to standard error, so standard output stays empty.
TEST_P(Usage, IsAnErrorWithStatusTwo) {
    const CliRun run = run_cli(GetParam().arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("usage: drp_edits", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("drp_edits: error: "), std::string::npos);
    EXPECT_EQ(run.out, "");
}

// The file names are placeholders: these tests create no such files, and the arguments must be
// rejected whether or not they exist.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    ::testing::Values(UsageCase{"no_subcommand", {}}, UsageCase{"unknown_subcommand", {"show"}},
                      UsageCase{"missing_source", {"list"}},
                      UsageCase{"export_without_out", {"export", "p.drp"}},
                      UsageCase{"apply_without_edits", {"apply", "p.drp", "--out", "o.drp"}},
                      UsageCase{"out_without_value", {"export", "p.drp", "--out"}},
                      UsageCase{"unknown_option", {"list", "p.drp", "--verbose"}}),
    [](const auto& param_info) { return param_info.param.label; });

// Help that was asked for counts as success and goes to standard output, unlike the usage text of
// a wrong command line.
TEST(CliHelp, NamesTheProgramsPurpose) {
    const CliRun run = run_cli({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Read/check/edit supported Text, Fusion and subtitle fields "
                           "throughout a DRP project"),
              std::string::npos);
}

} // namespace
} // namespace drp_edits
