// engine_check_bench [engine data folder]: the engine's own time per title in the check
// action (BackendSession's "check": items, the server's preparation, the "checking"
// Snapshot, the pass, its events, the acceptance into proposals and the result's Snapshot)
// against the fake llama-server answering at once, for 100 and for 5000 titles; every tenth
// title gets a correction. Beside it, the same titles through model_check alone. The floor
// is 1% of a real model's answer time on this machine's CPU (about 1 s per title): 10 ms of
// engine time per title.
//
//   wall    the action (or the pass) from its call to its return, per title
//   server  the fake server's own handling of the chat requests, per title
//   engine  wall - server
// The model server is started once before the figures; each check reuses it. The time of
// one Snapshot of the checked titles is printed beside, with the number of SnapshotEvents
// the action sent (the titles as "checking", then results at most every 150 ms).
#include "engine_service/session.hpp"
#include "model_host/catalog.hpp"
#include "model_host/model_host.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"
#include "proof_pass/proof_pass.hpp"
#include "ru_hints/ru_hints.hpp"
#include "seams.hpp"

#include "free_port.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr double FLOOR_MS = 10.0;
using Clock = std::chrono::steady_clock;

const char* const WORDS[] = {"монтаж", "титр",   "сцена", "кадр",  "город",   "река",
                             "вечер",  "дорога", "свет",  "ветер", "история", "время"};

std::string text_of(std::size_t i) {
    std::string text = "Титр " + std::to_string(i) + ":";
    for (std::size_t w = 0; w < 6; ++w) {
        text += " ";
        text += WORDS[(i * 7 + w * 3) % 12];
    }
    return text;
}

// A file-mode scan of `count` titles with the archive reader's id form, 50 to a sequence.
core::Json scan_of(std::size_t count) {
    core::Json entries = core::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string sequence = "SeqContainer/" + std::to_string(i / 50) + ".xml";
        core::Json entry = core::Json::object();
        entry["id"] = "drp-file:[\"" + sequence + "\", \"c0000001-0000-4000-8000-" +
                      std::to_string(100000000000 + i) + "\"]";
        entry["original_text"] = text_of(i);
        entry["sequence_file"] = sequence;
        entry["timeline_name"] = "Монтаж";
        entry["track"] = 1;
        entry["start"] = static_cast<std::int64_t>((count - i) * 24);
        entry["end"] = static_cast<std::int64_t>((count - i) * 24 + 20);
        entry["kind"] = "Text";
        entry["clip_name"] = "Text";
        entries.push_back(std::move(entry));
    }
    return core::Json{{"mode", "file"},
                      {"project_name", "Фильм"},
                      {"timeline", {{"name", "Монтаж"}}},
                      {"source_drp", "/tmp/Фильм.drp"},
                      {"warnings", core::Json::array()},
                      {"entries", entries}};
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fake server's handling time of the chat requests recorded since the file was emptied.
double server_ms(const std::filesystem::path& record) {
    double total = 0;
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const core::Json request = core::Json::parse(line);
        if (request["path"] == "/v1/chat/completions") {
            total += request["handle_us"].get<double>() / 1000.0;
        }
    }
    std::ofstream(record, std::ios::trunc).flush();
    return total;
}

void print_row(const char* what, std::size_t count, double wall, double server) {
    const double titles = static_cast<double>(count);
    const double engine = (wall - server) / titles;
    std::printf("%-14s %8zu %12.3f %12.3f %12.3f %9.2f%%\n", what, count, wall / titles,
                server / titles, engine, 100.0 * engine / FLOOR_MS);
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path data = argc > 1 ? std::filesystem::path(argv[1])
                                                : std::filesystem::path(ONDRIVEL_BENCH_ENGINE_DATA);
    ru_hints::set_engine_hint_data(
        ru_hints::HintData{data / "ru_morphology", data / "ru_frequency" / "ru.json.gz"});
    test_support::TempDir folder;
    ::setenv("LOCALAPPDATA", (folder.path() / "data").c_str(), 1);
    ::setenv("PATH", (folder.path() / "bin").c_str(), 1);
    std::filesystem::create_directories(folder.path() / "engine");
    std::filesystem::create_directories(folder.path() / "drm");
    std::filesystem::create_symlink(FAKE_LLAMA_SERVER, folder.path() / "engine" / "llama-server");
    ::setenv("ONDRIVEL_LLAMA_EXE", (folder.path() / "engine" / "llama-server").c_str(), 1);

    // Every tenth title of the largest scan is corrected; the others come back unchanged.
    const std::filesystem::path record = folder.path() / "requests.jsonl";
    core::Json answers = core::Json::object();
    for (std::size_t i = 0; i < 5000; i += 10) {
        std::string fixed = text_of(i);
        fixed.replace(0, 4, "Кадр");
        answers[text_of(i)] = {{"result",
                                {{"decision", "corrected"},
                                 {"corrected_text", fixed},
                                 {"explanation", "Исправлено слово."}}}};
    }
    std::ofstream(folder.path() / "engine" / "fake-llama-script.json") << core::Json{
        {"load_ms", 0},
        {"record", record.string()},
        {"record_bodies", false},
        {"answers", answers}}.dump();

    using namespace std::chrono_literals;
    model_host::seams::Seams& seams = model_host::seams::current();
    seams.readiness_interval = 20ms;
    seams.drm_root = folder.path() / "drm";
    seams.pci_ids = folder.path() / "drm" / "none";
    model_host::seams::pin_model_port("27b", test_support::free_loopback_port());
    const std::filesystem::path model = model_host::_safe_model_path("27b");
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model, std::ios::binary) << std::string("GGUF\x03\x00\x00\x00", 8) << "weights";
    model_host::seams::pin_model_digest("27b", model_host::sha256(model));

    std::size_t event_bytes = 0;
    std::size_t snapshot_events = 0;
    engine_service::BackendSessionOptions options;
    options.state_dir = folder.path() / "state";
    // The request loop writes each event as one JSON line; its text is made here too, a
    // SnapshotEvent's from the session's kept rows as the loop has it made.
    options.emit = [&](const core::Json& event) {
        event_bytes += core::dump_protocol(event).size();
    };
    options.emit_text = [&](std::string_view event) {
        event_bytes += event.size();
        ++snapshot_events;
    };
    engine_service::BackendSession session(std::move(options));

    // The server's start and the hints' loading are once per engine, not per check.
    session.scan = scan_of(1);
    auto started = Clock::now();
    session.dispatch("check", core::Json::object());
    std::printf("engine_check_bench over %s\n", data.c_str());
    std::printf("first check of one title, the model server's start and the hints' loading "
                "included: %.1f ms (not in the figures below)\n\n",
                ms_since(started));
    (void)server_ms(record);

    std::printf("engine time per title, fake server answering at once; floor %.1f ms (1%% of "
                "~1 s per real model answer)\n\n",
                FLOOR_MS);
    std::printf("%-14s %8s %12s %12s %12s %10s\n", "", "titles", "wall ms/t", "server ms/t",
                "engine ms/t", "vs floor");
    for (const std::size_t count : {std::size_t{100}, std::size_t{5000}}) {
        session.scan = scan_of(count);
        event_bytes = 0;
        snapshot_events = 0;
        started = Clock::now();
        // The action and its result line, as the request loop answers it.
        session.perform("check", core::Json::object());
        std::string line;
        session.append_answer(line, {{"ok", true}}, {{"message", session.status}});
        const double wall = ms_since(started);
        print_row("check action", count, wall, server_ms(record));
        started = Clock::now();
        line.clear();
        session.append_snapshot(line);
        const double snapshot_ms = ms_since(started);

        core::Json items = core::Json::array();
        for (const core::Json& entry : session.scan["entries"]) {
            core::Json item = entry;
            item["new_text"] = entry["original_text"];
            items.push_back(std::move(item));
        }
        proof_pass::ModelCheckOptions pass;
        pass.endpoint = model_host::endpoint_for("27b");
        pass.expected_model = model_host::model_info("27b")->alias;
        started = Clock::now();
        (void)proof_pass::model_check(items, pass);
        print_row("model_check", count, ms_since(started), server_ms(record));
        std::printf("%-14s %s; %.1f KiB of events, %zu of them Snapshots; one Snapshot of the "
                    "checked titles %.1f ms (the result adds one more)\n",
                    "", session.status.c_str(), static_cast<double>(event_bytes) / 1024.0,
                    snapshot_events, snapshot_ms);
    }
    model_host::stop_owned_ai();
    return 0;
}
