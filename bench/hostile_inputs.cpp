// Time and peak memory of the engine on small hostile inputs: each crafted project archive
// of tests/support/hostile_drp_fixture.hpp scanned as open_drp scans it, request lines
// that nest deeply or hold very many keys, read by the engine's own request loop, and
// model server replies of up to the 4000000 bytes read, taken apart by the pass's answer
// reader (envelope, content, guards) as every answer is.
// Every row runs in a fresh process of this program, so its peak memory is its own, and
// is stopped after a time limit (--limit SECONDS, default 60); --only NAME runs one row.
//
// The floor of each row is what the input costs to read at all: its size on disk. Goal:
// every row answered within about a second and a few tens of MB.
#include "engine_service/engine_service.hpp"
#include "offline_drp/offline_drp.hpp"
#include "proof_pass/proof_pass.hpp"

#include "hostile_drp_fixture.hpp"
#include "zip_fixture.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "process_status.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The same binary plays two parts. Started without a phase flag, main writes the inputs into a
// scratch folder and hands each one to run_row, which starts the program again with a phase flag
// and three paths. That child runs one phase function, which writes its outcome text to the report
// path, and main then writes the child's peak memory to the peak path. The parent learns the
// result from these two files and the wait status, so a child that dies early still yields a row.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::Json;

// VmHWM is the kernel's high-water mark of resident memory, so one reading late in a process
// covers everything before it. run_row counts a value of 0 or less as no reading.
long peak_kilobytes(const std::string& status_path) {
    return bench::status_kilobytes("VmHWM:", status_path);
}

// ---- the phases, each in its own process: outcome text into `report`

std::string shorten(std::string text) {
    // The limit is in bytes, not characters, so the cut can fall inside a UTF-8 sequence.
    if (text.size() > 110) {
        text.resize(110);
        // Bytes of the form 10xxxxxx continue a character; they are dropped back to the byte that
        // starts it.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
            text.pop_back();
        }
        // The starting byte goes too, since its tail is gone. This also costs a character that was
        // whole: 110 bytes of two-byte Cyrillic letters shrink to 108 before the ellipsis is
        // added.
        if (!text.empty()) {
            text.pop_back();
        }
        text += "…";
    }
    return text;
}

// A refusal by exception is an outcome like any other: its text goes into the report and the phase
// still returns 0.
int phase_open_drp(const fs::path& archive, const fs::path& report) {
    std::string outcome;
    try {
        const Json scan = offline_drp::scan_offline_drp(archive);
        outcome = std::to_string(scan["entries"].size()) + " entries, " +
                  std::to_string(scan["unsupported"].size()) + " unsupported, " +
                  std::to_string(scan["warnings"].size()) + " warnings";
        // Only the first message is shown, and a warning takes precedence over an unsupported
        // entry's reason.
        if (!scan["warnings"].empty()) {
            outcome += ": " + scan["warnings"][0].get<std::string>();
        } else if (!scan["unsupported"].empty()) {
            outcome += ": " + scan["unsupported"][0].value("reason", std::string());
        }
    } catch (const std::exception& failure) {
        outcome = std::string("refused: ") + failure.what();
    }
    core::write_file_atomic(report, shorten(outcome));
    return 0;
}

// Gives the engine's loop the prepared file as its input and a file beside the report as its
// output, then sums up the last line the engine wrote.
int phase_request(const fs::path& line_file, const fs::path& report) {
    const int input = ::open(line_file.c_str(), O_RDONLY | O_CLOEXEC);
    const fs::path answer = report.string() + ".out";
    const int output = ::open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // No report is written here, so run_row shows the row as ended without a result.
    if (input < 0 || output < 0) {
        return 1;
    }
    engine_service::RunOptions options;
    options.input_fd = input;
    options.output_fd = output;
    const int status = engine_service::run(options);
    ::close(output);
    const std::string lines = core::read_file(answer, 1ull << 30);
    // The final newline is cut off first, so that rfind finds the one before the last line. With a
    // single line rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string last = lines.substr(0, lines.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    std::string outcome = "exit " + std::to_string(status) + ", last line ";
    try {
        const Json message = core::parse_json(last);
        outcome += message.value("type", std::string("?"));
        if (message.contains("error")) {
            outcome += ": " + message["error"].get<std::string>();
        } else if (message.contains("result")) {
            // A result without an "ok" member counts as not ok, and its error text is shown.
            outcome += message["result"].value("ok", false)
                           ? " ok"
                           : ": " + message["result"].value("error", std::string());
        }
    } catch (const std::exception&) {
        outcome += "unreadable";
    }
    core::write_file_atomic(report, shorten(outcome));
    return 0;
}

// Each step takes what the one before it returned, so a reply refused early never reaches the
// later ones. Only LocalCheckError counts as a refusal; another standard exception passes to main,
// which exits with 1 and leaves no report.
int phase_answer(const fs::path& body_file, const fs::path& report) {
    const std::string body = core::read_file(body_file, proof_pass::MAX_REPLY_BYTES);
    std::string outcome;
    try {
        const Json reply = proof_pass::_reply_object(body);
        const std::string content = proof_pass::_completion_content(reply, "ondrivel-qwen35-4b");
        outcome = "accepted: " + proof_pass::_parse_model_result(content, "Превед мир").decision;
    } catch (const proof_pass::LocalCheckError& refusal) {
        outcome = std::string("refused: ") + refusal.what();
    }
    core::write_file_atomic(report, shorten(outcome));
    return 0;
}

// ---- request lines

std::string nested_arrays(std::size_t depth) {
    // Depth 3 gives [[[]]]: balanced brackets, 2 * depth bytes long.
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string request(std::string_view action_json, std::string_view params_json) {
    // Both arguments are pasted in as raw JSON, so a plain action name must bring its own quotes.
    // That is what lets a row put nested arrays where the name belongs.
    return "{\"id\":\"bench\",\"action\":" + std::string(action_json) +
           ",\"params\":" + std::string(params_json) + "}\n";
}

std::string many_keys(std::size_t keys) {
    std::string params = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        // The comma comes before each key but the first; two keys give {"k0":0,"k1":0}. The
        // running number keeps the keys distinct.
        params += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    return request("\"snapshot\"", params + "}");
}

// ---- model server replies, each under the reader's 4000000-byte cap

std::string reply_with_content(const std::string& content) {
    // The content becomes a JSON string inside the envelope, so dump escapes its quotes and the
    // text grows: by two bytes for each generated key.
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = content;
    Json choice = Json::object();
    choice["finish_reason"] = "stop";
    choice["message"] = std::move(message);
    Json reply = Json::object();
    reply["choices"] = Json::array({std::move(choice)});
    return reply.dump();
}

// Each generated key ends in a comma, so `last` must be a complete member, never empty. It sits at
// the very end, behind all the filler. With 300000 keys and "choices":[] the object is 3488904
// bytes long, still under the reply cap.
std::string object_of_keys(std::size_t keys, std::string_view last) {
    std::string object = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        object += "\"k" + std::to_string(i) + "\":0,";
    }
    return object + std::string(last) + "}";
}

// The name also serves as the stem of the row's report and peak files, so it must be unique and
// fit for a file name.
struct Row {
    std::string name;
    std::string phase;
    fs::path input;
};

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    bool timed_out = false;
    std::string outcome;
};

// Starts one child, polls it until it ends or the limit passes, then gathers its files. The limit
// is in seconds.
Measured run_row(const Row& row, const fs::path& folder, double limit) {
    const fs::path report = folder / (row.name + ".report");
    const fs::path peak = folder / (row.name + ".peak");
    // The resolved path finds this binary whatever the working directory or the way it was called.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments = {self, row.phase, peak.string(), row.input.string(),
                                          report.string()};
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, so that vector must stay unchanged until the
    // spawn.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    Measured measured;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn returns the error number itself. Passing environ hands the child the
    // LOCALAPPDATA that main has set.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        measured.outcome = "could not start";
        return measured;
    }
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    long last_peak = -1;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs. Until it is reaped its pid cannot be reused, so
        // status_path keeps meaning this child.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // An ended child no longer has this field, so the last positive reading is kept.
        if (const long now = peak_kilobytes(status_path); now > 0) {
            last_peak = now;
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            limit) {
            measured.timed_out = true;
            ::kill(pid, SIGKILL);
            // Waiting after the kill reaps the child, so it is gone before the next row starts.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The time includes starting the process and writing its files, and up to about one 5 ms sleep
    // before the end is noticed.
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long kilobytes = last_peak;
    std::error_code code;
    // The child's own figure replaces the samples, which can miss growth between two polls. A
    // stopped or crashed child is left with its last sample.
    if (!measured.timed_out && fs::exists(peak, code)) {
        kilobytes = std::stol(core::read_file(peak, 64));
    }
    measured.peak_mb = static_cast<double>(kilobytes) / 1024.0;
    if (measured.timed_out) {
        measured.outcome = "stopped after the time limit";
    } else if (fs::exists(report, code)) {
        measured.outcome = core::read_file(report, 4096);
    } else {
        // This is the raw wait status, not the exit code: an exit with 1 shows as 256.
        measured.outcome = "ended without a result (status " + std::to_string(status) + ")";
    }
    return measured;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        // The order must match the arguments built in run_row: phase, peak, input, report.
        if (args.size() == 4 &&
            (args[0] == "--open-drp" || args[0] == "--request" || args[0] == "--answer")) {
            const int status = args[0] == "--open-drp"  ? phase_open_drp(args[2], args[3])
                               : args[0] == "--request" ? phase_request(args[2], args[3])
                                                        : phase_answer(args[2], args[3]);
            // Written after the phase returns, so the mark covers all of its work.
            core::write_file_atomic(args[1], std::to_string(peak_kilobytes("/proc/self/status")));
            return status;
        }
        double limit = 60;
        std::string only;
        // Options are read in pairs. An unknown name is skipped with its value, and a lone last
        // argument is ignored.
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--limit") {
                limit = std::stod(args[i + 1]);
            } else if (args[i] == "--only") {
                only = args[i + 1];
            }
        }
        const test_support::TempDir scratch;
        const fs::path& folder = scratch.path();
        fs::create_directories(folder / "data");
        // The engine's data folder (settings, logs) stays inside the bench folder.
        ::setenv("LOCALAPPDATA", (folder / "data").c_str(), 1);

        std::vector<Row> rows;
        std::printf("building the inputs...\n");
        std::fflush(stdout);
        // All inputs are built before the first row runs, even when --only picks one.
        for (const auto& crafted : test_support::hostile::crafted_archives()) {
            const fs::path path = folder / (crafted.name + ".drp");
            test_support::write_zip(path, crafted.members());
            rows.push_back({crafted.name, "--open-drp", path});
        }
        const std::vector<std::pair<std::string, std::string>> lines = {
            {"deep_action_16500", request(nested_arrays(16500), "{}")},
            {"deep_params_70000", request("\"snapshot\"", "{\"a\":" + nested_arrays(70000) + "}")},
            {"keys_200000", many_keys(200000)},
            {"keys_700000", many_keys(700000)},
        };
        for (const auto& [name, text] : lines) {
            const fs::path path = folder / (name + ".line");
            test_support::write_bytes(path, text);
            rows.push_back({name, "--request", path});
        }
        const std::vector<std::pair<std::string, std::string>> replies = {
            {"answer_keys_200000",
             reply_with_content(object_of_keys(200000, R"("corrected_text":"Привет мир")"))},
            {"envelope_keys_300000", object_of_keys(300000, R"("choices":[])")},
            {"answer_deep_300",
             reply_with_content(R"({"corrected_text":"x","a":)" + nested_arrays(300) + "}")},
            {"answer_unclosed_think", reply_with_content("<think>" + std::string(3900000, 'a'))},
        };
        for (const auto& [name, text] : replies) {
            const fs::path path = folder / (name + ".json");
            test_support::write_bytes(path, text);
            rows.push_back({name, "--answer", path});
        }
        std::printf("goal: every row answered within about a second and a few tens of MB; the\n"
                    "floor of a row is its input size, what reading it at all costs\n");
        std::printf("%-26s %12s %10s %10s  %s\n", "input", "size", "time", "peak", "answer");
        for (const Row& row : rows) {
            if (!only.empty() && row.name != only) {
                continue;
            }
            const Measured measured = run_row(row, folder, limit);
            const double kilobytes = static_cast<double>(fs::file_size(row.input)) / 1024.0;
            std::printf("%-26s %9.1f KB %8.3f s %7.1f MB  %s\n", row.name.c_str(), kilobytes,
                        measured.seconds, measured.peak_mb, measured.outcome.c_str());
            // Flushing shows each row as soon as it is measured, even when the output goes to a
            // pipe.
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench failed: %s\n", failure.what());
        return 1;
    }
}
