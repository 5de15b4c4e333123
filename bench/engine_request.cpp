// One request on a large session as the client sees it, beside the pipe's floor, in one run.
//
// This program is the client: it starts the engine's request loop as a child process over
// pipes, writes one small request line and reads until the last byte of the answer line.
// The floor is a second child that answers every line with the engine's own answer bytes,
// already in memory, over the same kind of pipe to the same reader: what moving the answer
// costs without any work of the engine. Sessions of 1 800, 6 800 and 27 000 Fusion titles
// (generated archives of Fusion-heavy sequence members, opened with `open_drp`), each:
//   fresh     right after the scan: snapshot, poll, a manual edit of one title and a
//             refused review (its failure's answer carries the Snapshot too)
//   reviewed  every title with a state as a check leaves it, one in twenty with a proposal,
//             every proposal decided: snapshot, poll, one review, review_all, review_many
//             and a manual edit
// Each figure is the median of back-to-back requests (the best in brackets), so work the
// engine leaves after an answer shows in the next one; before each action a block of
// requests to the floor, whose figure over all blocks is the session's floor. Goal: every
// action <= 2.5x the floor of its session, the cost growing no faster than the titles.
//
//   engine_request_bench [--rounds N] [--titles 1800|6800|27000]
#include "engine_service/engine_service.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"
#include "core/json.hpp"
#include "decision_book/decision_book.hpp"
#include "project_archive.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

// ---- the children ------------------------------------------------------------------------

// The session as a check and a review leave it: a state for every title, a proposal for one
// editable title in twenty, each proposal accepted or rejected in turn.
void mark_reviewed(engine_service::BackendSession& session) {
    session.proposals.clear();
    session.decisions = Json::object();
    session.states = Json::object();
    session.explanations = Json::object();
    const Json& entries = session.scan["entries"];
    std::size_t proposals = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string id = entries[i]["id"].get<std::string>();
        if (i % 20 == 0 && engine_service::_editable(entries[i])) {
            Json match = Json::object();
            match["kind"] = "rewrite";
            match["suggestions"] =
                Json::array({entries[i]["original_text"].get<std::string>() + " (исправлено)"});
            match["message"] = "Опечатка";
            auto proposal = decision_book::proposal_from_matches(entries[i], Json::array({match}));
            if (proposal) {
                session.proposals.push_back(std::move(*proposal));
                session.decisions[id] = proposals++ % 2 == 0 ? "accepted" : "rejected";
                session.states[id] = "warning";
                session.explanations[id] = "Опечатка";
                continue;
            }
        }
        session.states[id] = "ok";
    }
    session.checked_mode = "editor";
    session.checked_model = "9b";
    session.status = "Проверка завершена.";
}

// The engine's request loop on this process's standard input and output; "check" leaves
// the session reviewed without a model.
int engine_child() {
    std::signal(SIGPIPE, SIG_IGN);
    engine_service::RunOptions options;
    options.dispatch_override = [](engine_service::BackendSession& session,
                                   const std::string& action, const Json&) -> std::optional<Json> {
        if (action != "check") {
            return std::nullopt;
        }
        mark_reviewed(session);
        Json result = core::object_with_room(3);
        result["ok"] = true;
        result["snapshot"] = session.snapshot();
        result["message"] = session.status;
        return result;
    };
    return engine_service::run(options);
}

// The floor: every line read is answered with the stored bytes of `answer`.
int floor_child(const fs::path& answer) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string stored = core::read_file(answer, 1u << 30);
    char chunk[4096];
    for (;;) {
        // One request line; the client never sends the next before the answer.
        bool line = false;
        while (!line) {
            const ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got <= 0) {
                return 0;
            }
            line = std::memchr(chunk, '\n', static_cast<std::size_t>(got)) != nullptr;
        }
        core::write_all(1, stored);
    }
}

// ---- the client side -----------------------------------------------------------------------

class Child {
public:
    Child(const std::vector<std::string>& arguments, const fs::path& state) {
        auto [input_read, input_write] = make_pipe();
        auto [output_read, output_write] = make_pipe();
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> all{self};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "LOCALAPPDATA=", 13) != 0) {
                variables.emplace_back(*entry);
            }
        }
        // The engine's data folder (settings, logs) is the run's own.
        variables.push_back("LOCALAPPDATA=" + state.string());
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, output_write.get(), 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int failed =
            ::posix_spawn(&m_pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            core::throw_os_error(failed, self);
        }
        m_input.reset(input_write.release());
        m_output.reset(output_read.release());
        m_buffer.resize(1u << 20);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // The end of its input ends the child.
        m_input.reset();
        m_output.reset();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    void send(const std::string& line) { core::write_all(m_input.get(), line); }

    // The next line, its line feed included, as a client reads it: whatever the pipe holds
    // at each read, the new bytes searched for the line feed. Empty at the end of output.
    std::string_view read_line() {
        if (m_consumed > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_consumed, m_filled - m_consumed);
            m_filled -= m_consumed;
            m_consumed = 0;
        }
        std::size_t searched = 0;
        for (;;) {
            if (const void* end =
                    std::memchr(m_buffer.data() + searched, '\n', m_filled - searched)) {
                m_consumed =
                    static_cast<std::size_t>(static_cast<const char*>(end) - m_buffer.data()) + 1;
                return {m_buffer.data(), m_consumed};
            }
            searched = m_filled;
            if (m_buffer.size() - m_filled < 65536) {
                m_buffer.resize(m_buffer.size() * 2);
            }
            const ssize_t got =
                ::read(m_output.get(), m_buffer.data() + m_filled, m_buffer.size() - m_filled);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return {};
            }
            m_filled += static_cast<std::size_t>(got);
        }
    }

    // Writes `line` and reads up to the line feed of the ResultMessage (events before it
    // are read too); the milliseconds from the write to the last byte.
    double request(const std::string& line, std::string* answer = nullptr) {
        const auto start = Clock::now();
        send(line);
        for (;;) {
            const std::string_view got = read_line();
            if (got.empty()) {
                throw core::RuntimeError("the child ended before its answer");
            }
            if (got.starts_with("{\"type\":\"result\"") || !got.starts_with("{\"type\":")) {
                const double elapsed =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (answer != nullptr) {
                    answer->assign(got);
                }
                return elapsed;
            }
        }
    }

private:
    static std::pair<core::UniqueFd, core::UniqueFd> make_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            core::throw_os_error(errno);
        }
        return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
    }

    pid_t m_pid = -1;
    core::UniqueFd m_input;
    core::UniqueFd m_output;
    std::vector<char> m_buffer;
    std::size_t m_filled = 0;
    std::size_t m_consumed = 0;
};

std::string request_line(const std::string& action, const Json& params) {
    static int serial = 0;
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++serial);
    Json line = core::object_with_room(3);
    line["id"] = id;
    line["action"] = action;
    line["params"] = params;
    return core::dump_protocol(line) + "\n";
}

struct Figure {
    double median = 0;
    double best = 0;
};

Figure figure_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

// One action asked `rounds` times back to back; `params` alternates between the two given.
struct Action {
    std::string label;
    std::string name;
    Json first;
    Json second;
    bool refused = false;
};

struct Measured {
    Figure time;
    bool failed = false;
};

Measured measure(Child& engine, const Action& action, int rounds) {
    Measured measured;
    std::vector<double> times;
    std::string answer;
    for (int round = -2; round < rounds; ++round) {
        const Json& params = round % 2 == 0 ? action.first : action.second;
        const double ms = engine.request(request_line(action.name, params), &answer);
        const bool ok = answer.find(",\"result\":{\"ok\":true,") != std::string::npos;
        measured.failed = measured.failed || ok == action.refused;
        if (round >= 0) {
            times.push_back(ms);
        }
    }
    measured.time = figure_of(std::move(times));
    return measured;
}

struct Session {
    std::size_t titles = 0;
    double megabytes = 0;
    Figure floor;
    std::vector<std::pair<std::string, Measured>> actions;
};

// `rounds` requests to the floor child, their times added to `times`.
void sample_floor(Child& floor, int rounds, std::vector<double>& times) {
    const std::string line = request_line("snapshot", Json::object());
    for (int round = -2; round < rounds; ++round) {
        const double ms = floor.request(line);
        if (round >= 0) {
            times.push_back(ms);
        }
    }
}

// Each action measured right after a block of the floor, so that both see the same load of
// the machine; the floor of the session is the figure of all its blocks.
void measure_all(Child& engine, const fs::path& answer_file, const fs::path& state,
                 const std::vector<Action>& actions, int rounds, Session& session) {
    Child floor({"--answer", answer_file.string()}, state);
    std::vector<double> floor_times;
    for (const Action& action : actions) {
        sample_floor(floor, rounds, floor_times);
        session.actions.emplace_back(action.label, measure(engine, action, rounds));
    }
    session.floor = figure_of(std::move(floor_times));
}

// The ids the actions name: the first editable title and the first title with a proposal.
struct Titles {
    std::string editable;
    std::string proposed;
    std::size_t count = 0;
};

Titles titles_of(const std::string& answer) {
    const Json message = core::parse_json(answer);
    Titles titles;
    const Json& rows = message["result"]["snapshot"]["titles"];
    titles.count = rows.size();
    for (const Json& row : rows) {
        if (titles.editable.empty() && row["editable"] == true && row["has_proposal"] == false) {
            titles.editable = row["id"].get<std::string>();
        }
        if (titles.proposed.empty() && row["has_proposal"] == true) {
            titles.proposed = row["id"].get<std::string>();
        }
    }
    return titles;
}

void print(const char* state, const Session& session, std::vector<double>& snapshot_per_title) {
    std::printf("  %6zu titles, %-8s answer %5.1f MB, pipe floor %6.1f ms [%.1f]\n", session.titles,
                state, session.megabytes, session.floor.median, session.floor.best);
    for (const auto& [label, measured] : session.actions) {
        std::printf("      %-12s %7.1f ms [%6.1f] = %4.2fx floor%s\n", label.c_str(),
                    measured.time.median, measured.time.best,
                    measured.time.median / session.floor.median, measured.failed ? "  FAILED" : "");
        if (label == "snapshot") {
            snapshot_per_title.push_back(measured.time.median * 1000.0 /
                                         static_cast<double>(session.titles));
        }
    }
    std::fflush(stdout);
}

void run_size(const fs::path& folder, std::size_t sequences, std::size_t per, int rounds,
              std::vector<double>& fresh_per_title, std::vector<double>& reviewed_per_title) {
    const fs::path archive = folder / "session.drp";
    bench::make_archive(archive,
                        {.sequences = sequences, .fusion_titles = per, .stored_settings = 0}, 0);
    const fs::path state = folder / "state";
    fs::create_directories(state);
    Child engine({"--engine"}, state);
    if (engine.read_line().empty()) {
        throw core::RuntimeError("the engine did not start");
    }
    std::string answer;
    const double opened =
        engine.request(request_line("open_drp", {{"path", archive.string()}}), &answer);
    Titles titles = titles_of(answer);
    const fs::path answer_file = folder / "answer";

    Session fresh;
    fresh.titles = titles.count;
    engine.request(request_line("snapshot", Json::object()), &answer);
    core::write_file_atomic(answer_file, answer);
    fresh.megabytes = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
    const std::vector<Action> fresh_actions = {
        {"snapshot", "snapshot", Json::object(), Json::object()},
        {"poll", "poll", Json::object(), Json::object()},
        {"manual",
         "manual",
         {{"id", titles.editable}, {"text", "Ручная правка"}},
         {{"id", titles.editable}, {"text", "Другая правка"}}},
        // Refused: a title the scan does not have. The failure's answer carries the Snapshot.
        {"refused",
         "review",
         {{"id", "no such title"}, {"decision", "accepted"}},
         {{"id", "no such title"}, {"decision", "rejected"}},
         true},
    };
    measure_all(engine, answer_file, state, fresh_actions, rounds, fresh);
    std::printf("  %6zu titles: open_drp %.2f s\n", titles.count, opened / 1000.0);
    print("fresh", fresh, fresh_per_title);

    Session reviewed;
    reviewed.titles = titles.count;
    engine.request(request_line("check", Json::object()), &answer);
    titles = titles_of(answer);
    engine.request(request_line("snapshot", Json::object()), &answer);
    core::write_file_atomic(answer_file, answer);
    reviewed.megabytes = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
    const Json one_accepted = {{"items", {{{"id", titles.proposed}, {"decision", "accepted"}}}}};
    const Json one_rejected = {{"items", {{{"id", titles.proposed}, {"decision", "rejected"}}}}};
    const std::vector<Action> reviewed_actions = {
        {"snapshot", "snapshot", Json::object(), Json::object()},
        {"poll", "poll", Json::object(), Json::object()},
        {"review",
         "review",
         {{"id", titles.proposed}, {"decision", "accepted"}},
         {{"id", titles.proposed}, {"decision", "rejected"}}},
        {"review_all", "review_all", {{"decision", "accepted"}}, {{"decision", "rejected"}}},
        {"review_many", "review_many", one_accepted, one_rejected},
        {"manual",
         "manual",
         {{"id", titles.editable}, {"text", "Ручная правка"}},
         {{"id", titles.editable}, {"text", "Другая правка"}}},
    };
    measure_all(engine, answer_file, state, reviewed_actions, rounds, reviewed);
    print("reviewed", reviewed, reviewed_per_title);
    engine.send(request_line("shutdown", Json::object()));
    fs::remove(archive);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 1 && args[0] == "--engine") {
            return engine_child();
        }
        if (args.size() == 2 && args[0] == "--answer") {
            return floor_child(args[1]);
        }
        std::signal(SIGPIPE, SIG_IGN);
        int rounds = 15;
        std::size_t only = 0;
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--rounds") {
                rounds = std::max(1, std::stoi(args[i + 1]));
            } else if (args[i] == "--titles") {
                only = std::stoul(args[i + 1]);
            }
        }
        const test_support::TempDir scratch;
        std::printf("requests over the engine's pipes: median of %d back-to-back requests "
                    "[best]; goal <= 2.5x the pipe floor\n",
                    rounds);
        std::fflush(stdout);
        std::vector<double> fresh_per_title;
        std::vector<double> reviewed_per_title;
        struct Size {
            std::size_t titles, sequences, per;
        };
        for (const Size size : {Size{1800, 100, 18}, Size{6800, 400, 17}, Size{27000, 1500, 18}}) {
            if (only == 0 || only == size.titles) {
                run_size(scratch.path(), size.sequences, size.per, rounds, fresh_per_title,
                         reviewed_per_title);
            }
        }
        const auto growth = [](const char* state, const std::vector<double>& per_title) {
            std::printf("  snapshot per 1000 titles, %s:", state);
            for (const double ms : per_title) {
                std::printf(" %.2f ms", ms);
            }
            std::printf(" (linear: the same at every size)\n");
        };
        growth("fresh", fresh_per_title);
        growth("reviewed", reviewed_per_title);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench failed: %s\n", failure.what());
        return 1;
    }
}
