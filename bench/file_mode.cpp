// The engine's file mode at project scale, beside its floor, in one run.
//
// The archive has the shape of a real export made big by repeating its sequence members:
// 400 sequence members of 17 Fusion Text+ titles each (6 800 titles), every title a
// composition as exports write it (dozens of inputs, stored settings under CustomData, a
// MediaOut), plus media clips, a media pool linking every timeline and a few small
// binary members. Phases, each in a fresh process of this program (its peak memory is
// its own; the best of --runs N, default 3):
//   floor        the decoding layers alone, through their C libraries: every member
//                inflated (zlib, CRC), every XML member parsed by expat without handlers,
//                every composition hex-decoded and both its zlib layers inflated, the file
//                hashed once (OpenSSL); the Python script beside this file does the same
//                with Python's C modules and is shown too when python3 is there
//   open_drp     the engine's action (scan, catalogue, entries, its Snapshot)
//   apply 1/300  the file-mode write of 1 and of 300 titles spread over the project
// Goals: open_drp <= 0.5x the floor, apply <= 1.5x for 1 and 300 titles, peak memory <= 3x
// the largest member plus what the scan's threads hold. One request on a large session,
// as the client sees it over the pipe, is bench/engine_request.
#include "engine_service/session.hpp"
#include "offline_drp/offline_drp.hpp"

#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "composition_fixture.hpp"
#include "project_archive.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/py.hpp"
#include "process_status.hpp"
#include "temp_dir.hpp"

#include <expat.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// ---- the archives ----------------------------------------------------------------------

using bench::make_archive;

// ---- the floor ---------------------------------------------------------------------------

std::string unhex(std::string_view text) {
    static const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(value(text[2 * i]) * 16 + value(text[2 * i + 1]));
    }
    return out;
}

std::size_t inflate_all(std::string_view stream, std::vector<char>& buffer) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::size_t total = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&z, Z_NO_FLUSH);
        total += buffer.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

std::size_t composition_floor(std::string_view payload, std::vector<char>& buffer) {
    std::string container;
    if (payload.size() > 6 && static_cast<unsigned char>(payload[4]) == 0x78) {
        uLongf size = (static_cast<unsigned char>(payload[0]) << 24) |
                      (static_cast<unsigned char>(payload[1]) << 16) |
                      (static_cast<unsigned char>(payload[2]) << 8) |
                      static_cast<unsigned char>(payload[3]);
        container.resize(size);
        uncompress(reinterpret_cast<Bytef*>(container.data()), &size,
                   reinterpret_cast<const Bytef*>(payload.data() + 4),
                   static_cast<uLong>(payload.size() - 4));
        container.resize(size);
        payload = container;
    }
    std::size_t total = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t head = payload.find("Composition {", at);
        if (head == std::string_view::npos) {
            return total;
        }
        const std::size_t nul = payload.find('\0', head);
        if (nul == std::string_view::npos || nul + 5 > payload.size()) {
            return total;
        }
        total += inflate_all(payload.substr(nul + 5), buffer);
        at = nul + 5;
    }
}

int phase_floor(const fs::path& archive) {
    drp_edits::ZipReader reader(archive);
    std::vector<char> buffer(1u << 20);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        const drp_edits::ZipEntry& entry = reader.entries()[i];
        const std::string data = reader.read(i, entry.uncompressed_size);
        total += data.size();
        std::string name = entry.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        if (!name.ends_with(".xml")) {
            continue;
        }
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_Parse(parser, data.data(), static_cast<int>(data.size()), 1);
        XML_ParserFree(parser);
        for (const std::string_view tag : {"CompositionBA", "FusionCompBA"}) {
            const std::string open = "<" + std::string(tag) + ">";
            std::size_t at = 0;
            while ((at = data.find(open, at)) != std::string::npos) {
                const std::size_t start = at + open.size();
                const std::size_t end = data.find('<', start);
                total += composition_floor(unhex(std::string_view(data).substr(start, end - start)),
                                           buffer);
                at = end;
            }
        }
    }
    return total > 0 && drp_edits::sha256(archive).size() == 64 ? 0 : 1;
}

// ---- the engine's phases -------------------------------------------------------------------

engine_service::BackendSession make_session(const fs::path& state) {
    engine_service::BackendSessionOptions options;
    options.state_dir = state;
    return engine_service::BackendSession(std::move(options));
}

// The process's resident memory now (VmRSS), in kB.
long resident_kilobytes() {
    return bench::status_kilobytes("VmRSS:");
}

// The action as the request loop runs it, its result line written.
int phase_open(const fs::path& archive, const fs::path& state, const fs::path& timing) {
    engine_service::BackendSession session = make_session(state);
    const auto start = Clock::now();
    // open_drp's result carries no keys beside the message.
    session.perform("open_drp", {{"path", archive.string()}});
    std::string line;
    session.append_answer(line, {{"ok", true}}, {{"message", session.status}});
    line += "\n";
    const double seconds = seconds_since(start);
    // What stays in memory after the action: the session's scan (the archive document
    // and the entries), its written rows and the line; the rest of the peak is the work's own.
    ::malloc_trim(0);
    core::write_file_atomic(timing,
                            std::to_string(seconds) + " " + std::to_string(resident_kilobytes()));
    return !session.scan["entries"].empty() && line.size() > 2 ? 0 : 1;
}

// The ids of `count` titles spread evenly over the scan's editable entries.
std::vector<std::size_t> spread(const Json& entries, std::size_t count) {
    std::vector<std::size_t> editable;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].value("editable", false)) {
            editable.push_back(i);
        }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < count && k < editable.size(); ++k) {
        chosen.push_back(editable[k * editable.size() / count]);
    }
    return chosen;
}

int phase_apply(const fs::path& archive, std::size_t count, const fs::path& target,
                const fs::path& timing) {
    Json scan = offline_drp::scan_offline_drp(archive);
    for (const std::size_t index : spread(scan["entries"], count)) {
        Json& entry = scan["entries"][index];
        entry["new_text"] = entry["original_text"].get<std::string>() + " (исправлено)";
    }
    const auto start = Clock::now();
    const Json result = offline_drp::apply_offline_drp(std::move(scan), target);
    core::write_file_atomic(timing, std::to_string(seconds_since(start)));
    return result["modified_titles"].get<std::size_t>() == count ? 0 : 1;
}

// ---- running phases ------------------------------------------------------------------------

long peak_kilobytes() {
    return bench::status_kilobytes("VmHWM:");
}

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    double held_mb = 0; // resident after the action, when the phase says
    int status = -1;
};

Measured run_once(const std::vector<std::string>& arguments, const fs::path& peak_file) {
    std::vector<std::string> all = arguments;
    all.insert(all.begin() + 1, peak_file.string());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    Measured measured;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return measured;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return measured;
    }
    measured.seconds = seconds_since(start);
    measured.peak_mb = static_cast<double>(std::stol(core::read_file(peak_file, 64))) / 1024.0;
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measured;
}

// The best time of `runs` runs; the peak of the fastest. `timing`, when given, is a file
// the phase writes its own time into (the part of the process worth timing).
Measured run_phase(const std::vector<std::string>& arguments, const fs::path& peak_file, int runs,
                   const fs::path& timing = {}) {
    Measured best;
    best.seconds = 1e9;
    for (int run = 0; run < runs; ++run) {
        Measured measured = run_once(arguments, peak_file);
        if (!timing.empty() && measured.status == 0) {
            const std::string text = core::read_file(timing, 64);
            measured.seconds = std::stod(text);
            if (const std::size_t space = text.find(' '); space != std::string::npos) {
                measured.held_mb = std::stod(text.substr(space + 1)) / 1024.0;
            }
        }
        if (measured.status != 0) {
            return measured;
        }
        if (measured.seconds < best.seconds) {
            best = measured;
        }
    }
    return best;
}

double python_floor(const fs::path& archive, int runs) {
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        const std::string command = "python3 '" + std::string(FILE_MODE_FLOOR_SCRIPT) + "' '" +
                                    archive.string() + "' 2>/dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return -1;
        }
        char text[64] = {};
        const bool read = std::fgets(text, sizeof(text), pipe) != nullptr;
        if (::pclose(pipe) != 0 || !read) {
            return -1;
        }
        const double seconds = std::strtod(text, nullptr);
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

const char* failed(const Measured& measured) {
    return measured.status == 0 ? "" : "  FAILED";
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 2 && args[0].rfind("--", 0) == 0 && args[0] != "--runs" &&
            args[0] != "--generate") {
            // A phase: its work, then its peak memory into the file named second.
            int status = 1;
            const std::string& phase = args[0];
            if (phase == "--floor" && args.size() == 3) {
                status = phase_floor(args[2]);
            } else if (phase == "--open" && args.size() == 5) {
                status = phase_open(args[2], args[3], args[4]);
            } else if (phase == "--apply" && args.size() == 6) {
                status = phase_apply(args[2], std::stoul(args[3]), args[4], args[5]);
                fs::remove(args[4]);
            }
            core::write_file_atomic(args[1], std::to_string(peak_kilobytes()));
            return status;
        }
        if (args.size() == 2 && args[0] == "--generate") {
            // The archive alone, for profiling the phases by hand.
            make_archive(args[1], {.sequences = 400, .fusion_titles = 17}, 30);
            return 0;
        }
        int runs = 3;
        if (args.size() == 2 && args[0] == "--runs") {
            runs = std::max(1, std::stoi(args[1]));
        }
        const test_support::TempDir scratch;
        const fs::path& folder = scratch.path();
        const fs::path peak = folder / "peak";
        const fs::path timing = folder / "timing";
        const fs::path state = folder / "state";

        std::printf("generating the archives...\n");
        std::fflush(stdout);
        const fs::path archive = folder / "project.drp";
        const bench::GeneratedArchive big =
            make_archive(archive, {.sequences = 400, .fusion_titles = 17}, 30);
        std::printf("archive %.1f MB, %.1f MB unpacked, %zu members, 6800 Fusion titles, largest "
                    "member %.2f MB; %u hardware threads\n",
                    megabytes(fs::file_size(archive)), megabytes(big.unpacked), big.members,
                    megabytes(big.largest), std::thread::hardware_concurrency());

        const Measured floor = run_phase({"--floor", archive.string()}, peak, runs);
        const double python = python_floor(archive, runs);
        const Measured open = run_phase(
            {"--open", archive.string(), state.string(), timing.string()}, peak, runs, timing);
        const fs::path target = folder / "corrected.drp";
        const Measured apply_one =
            run_phase({"--apply", archive.string(), "1", target.string(), timing.string()}, peak,
                      runs, timing);
        const Measured apply_many =
            run_phase({"--apply", archive.string(), "300", target.string(), timing.string()}, peak,
                      runs, timing);
        const double largest = megabytes(big.largest);
        std::printf("floor (C++: zlib, expat, hex, both composition zlib layers, SHA-256): %.3f "
                    "s, peak %.1f MB%s\n",
                    floor.seconds, floor.peak_mb, failed(floor));
        if (python > 0) {
            std::printf("floor (Python's C modules, bench/file_mode_floor.py): %.3f s\n", python);
        }
        std::printf(
            "open_drp:          %.3f s = %.2fx floor (goal <= 0.5x), peak %.1f MB, of it "
            "%.1f MB kept after it (the scan, its rows and the line); the work's own %.1f MB "
            "= %.1fx largest member%s\n",
            open.seconds, open.seconds / floor.seconds, open.peak_mb, open.held_mb,
            open.peak_mb - open.held_mb, (open.peak_mb - open.held_mb) / largest, failed(open));
        std::printf("apply, 1 title:    %.3f s = %.2fx floor (goal <= 1.5x), peak %.1f MB%s\n",
                    apply_one.seconds, apply_one.seconds / floor.seconds, apply_one.peak_mb,
                    failed(apply_one));
        std::printf("apply, 300 titles: %.3f s = %.2fx floor (goal <= 1.5x), peak %.1f MB%s\n",
                    apply_many.seconds, apply_many.seconds / floor.seconds, apply_many.peak_mb,
                    failed(apply_many));
        std::fflush(stdout);

        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench failed: %s\n", failure.what());
        return 1;
    }
}
