// Scan (inspect_drp) and verified write (apply_edits, every title edited) of a generated
// project archive of about 100 MB with 5000 titles. Each phase runs in a fresh process of
// this program, so its peak memory is its own; the floor is the time to inflate every
// member and hash the file once, measured the same way in the same run.
//
// Goals: scan within 2x the floor, apply within 10x, peak memory below 3x the largest
// member.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "composition_fixture.hpp"
#include "drp_fixture.hpp"
#include "titled_drp_fixture.hpp"
#include "zip_fixture.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "process_status.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// One program plays two roles, chosen by its arguments. Without a mode it builds an archive in a
// scratch folder, starts itself again for the floor, scan and apply phases one after another, and
// prints their times and peaks as ratios. With a mode it does that one piece of work, leaves its
// peak memory in a file and reports success through its exit status. The phases share nothing but
// files: the archive, the scan document that apply reads, and the peak file that each phase
// overwrites.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::Json;

// The title count follows from these: 20 * (200 + 30 + 20) = 5000. The 60000 media clips only add
// bulk to the sequences and are not counted as titles.
constexpr int SEQUENCES = 20;
constexpr int RICH_PER_SEQUENCE = 200;
constexpr int SUBTITLES_PER_SEQUENCE = 30;
constexpr int FUSION_PER_SEQUENCE = 20;
constexpr int MEDIA_CLIPS_PER_SEQUENCE = 3000;
constexpr int BINARY_MEMBERS = 6;
// 15 MiB, a multiple of 8, so the word-wise fill in generate() leaves no unfilled tail.
constexpr std::size_t BINARY_MEMBER_BYTES = 15u << 20;

// std::to_string gives plain ASCII, so widening each char yields exactly one UTF-16 unit. That
// would not hold for other UTF-8 text.
std::u16string utf16_digits(const std::u16string& head, int number) {
    std::u16string text = head;
    for (const char c : std::to_string(number)) {
        text.push_back(static_cast<char16_t>(c));
    }
    return text;
}

// Builds a UUID-shaped id that is unique as long as the triple is. For example, (0xc01, 1, 10)
// gives 00000c01-0001-4000-8000-00000000000a. That is 36 characters and the terminator, within the
// 40 bytes; the widths are minimums, so a sequence above 0xffff would lengthen the text.
std::string db_id(int kind, int sequence, int index) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-%04x-4000-8000-%012x", kind, sequence, index);
    return text;
}

struct Sizes {
    std::uint64_t largest = 0;     // of any member
    std::uint64_t largest_xml = 0; // of an XML member
};

// Writes the generated archive; returns its members' largest sizes.
Sizes generate(const fs::path& path) {
    namespace fx = test_support::fusion;
    // The whole project, binary members included, is held in memory here. This is harmless to the
    // figures because the phases are measured in other processes.
    test_support::DrpProject project;
    project.media_dat = false;
    project.cube = false;
    for (int s = 0; s < SEQUENCES; ++s) {
        test_support::DrpSequence sequence;
        sequence.uuid = db_id(0x5e0, s, 0);
        // The four tracks share one kind and differ in the last number, 1 to 4, which keeps their
        // ids apart within a sequence.
        test_support::DrpTrack titles{db_id(0x7a0, s, 1), "Video 1", {}};
        test_support::DrpTrack fusion{db_id(0x7a0, s, 2), "Video 2", {}};
        test_support::DrpTrack media{db_id(0x7a0, s, 3), "Video 3", {}};
        test_support::DrpTrack subtitles{db_id(0x7a0, s, 4), "Subtitle 1", {}};
        for (int i = 0; i < RICH_PER_SEQUENCE; ++i) {
            test_support::DrpClip clip;
            clip.kind = test_support::DrpClip::Kind::rich_title;
            clip.db_id = db_id(0xc01, s, i);
            clip.name = "Text";
            clip.pretty_type = "Text";
            clip.start = std::to_string(86400 + i * 100);
            // The factor 1000 exceeds the 200 titles of a sequence, so no two rich titles share a
            // number: sequence 3, title 7 becomes 3007.
            clip.effect_hex =
                test_support::rich_title_hex(utf16_digits(u"Титр номер ", s * 1000 + i));
            titles.clips.push_back(clip);
        }
        for (int i = 0; i < FUSION_PER_SEQUENCE; ++i) {
            test_support::DrpClip clip;
            clip.kind = test_support::DrpClip::Kind::fusion_title;
            clip.db_id = db_id(0xc02, s, i);
            clip.name = "Fusion Title";
            clip.pretty_type = "Text+";
            clip.start = std::to_string(86400 + i * 100);
            clip.composition_hex = fx::export_payload(fx::tools_text(
                {fx::text_plus("Template", fx::lua_string("Заголовок " + std::to_string(i)))}));
            fusion.clips.push_back(clip);
        }
        for (int i = 0; i < MEDIA_CLIPS_PER_SEQUENCE; ++i) {
            test_support::DrpClip clip;
            clip.kind = test_support::DrpClip::Kind::media;
            clip.db_id = db_id(0xc03, s, i);
            clip.name = "A001_C" + std::to_string(i) + ".mov";
            clip.pretty_type = "Video";
            clip.start = std::to_string(86400 + i * 24);
            media.clips.push_back(clip);
        }
        for (int i = 0; i < SUBTITLES_PER_SEQUENCE; ++i) {
            test_support::DrpClip clip;
            clip.kind = test_support::DrpClip::Kind::subtitle;
            clip.db_id = db_id(0xc04, s, i);
            clip.name = "Subtitle";
            clip.start = std::to_string(86400 + i * 48);
            // The ampersand and angle brackets are markup characters in XML, so this text cannot
            // stand there unescaped.
            clip.subtitle_text = "Субтитр " + std::to_string(i) + " & <разметка>";
            subtitles.clips.push_back(clip);
        }
        sequence.video_tracks = {titles, fusion, media};
        sequence.subtitle_tracks = {subtitles};
        // Odd sequences set the flag, so 10 of the 20 have it and 10 do not.
        sequence.data_descriptor = s % 2 == 1;
        project.sequences.push_back(std::move(sequence));
    }
    // The fixed seed makes the bytes the same on each run. Random data hardly compresses, so the
    // six binary members keep about 90 MiB of the archive's size.
    std::mt19937_64 random(12345);
    for (int b = 0; b < BINARY_MEMBERS; ++b) {
        test_support::ZipMember binary;
        binary.name = "MediaPool/Cache/render" + std::to_string(b) + ".dat";
        binary.data.resize(BINARY_MEMBER_BYTES);
        for (std::size_t at = 0; at + 8 <= binary.data.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(binary.data.data() + at, &word, 8);
        }
        binary.level = 1;
        project.extra_members.push_back(std::move(binary));
    }
    const std::vector<test_support::ZipMember> members = test_support::drp_members(project);
    // Sizes come from the members' data before it is written, because the memory goal is relative
    // to the largest member as held here, not to its share of the archive.
    Sizes sizes;
    for (const auto& member : members) {
        sizes.largest = std::max<std::uint64_t>(sizes.largest, member.data.size());
        if (member.name.ends_with(".xml")) {
            sizes.largest_xml = std::max<std::uint64_t>(sizes.largest_xml, member.data.size());
        }
    }
    test_support::write_zip(path, members);
    return sizes;
}

// ---- phases, each run in its own process ----------------------------------------------

// The process's own peak resident memory (VmHWM), in kB; fresh after exec, unlike the
// rusage of a spawned child, which starts from its parent's.
long peak_kilobytes() {
    return bench::status_kilobytes("VmHWM:");
}

// Members are streamed through one reused 1 MiB buffer and dropped, so the floor does not hold a
// whole member in this function. The exit status is 0 only if some bytes were read and the digest
// has 64 characters.
int phase_floor(const fs::path& archive) {
    drp_edits::ZipReader reader(archive);
    std::vector<char> buffer(1u << 20);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        drp_edits::ZipMemberStream stream = reader.open(i);
        while (const std::size_t got = stream.read(buffer)) {
            total += got;
        }
    }
    const std::string digest = drp_edits::sha256(archive);
    return total > 0 && digest.size() == 64 ? 0 : 1;
}

// The document goes to disk because apply runs in another process and starts from this file.
// Writing it is therefore part of the scan's time.
int phase_scan(const fs::path& archive, const fs::path& document_path) {
    const Json document = drp_edits::inspect_drp(archive);
    core::write_file_atomic(document_path, core::dump_protocol(document));
    return 0;
}

int phase_apply(const fs::path& archive, const fs::path& document_path, const fs::path& target) {
    Json document = core::parse_json(core::read_file(document_path, 1ull << 30));
    // The reference matters: the edits must land in the document itself. The suffix makes each new
    // text differ from its original, so the expected number of modified titles is the full count.
    for (Json& title : document["titles"]) {
        title["new_text"] = title["original_text"].get<std::string>() + " (исправлено)";
    }
    const Json result = drp_edits::apply_edits(archive, document, target);
    // A single title left unmodified fails the phase.
    return result["modified_titles"].get<std::size_t>() == document["titles"].size() ? 0 : 1;
}

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    // Stays -1 when the phase could not be started or waited for, or did not exit normally; main
    // prints any nonzero value as FAILED.
    int status = -1;
};

// Runs one phase and waits for it. The mode must be first in the arguments, since the peak file is
// inserted right after it: {--scan, archive, document} becomes {--scan, peak, archive, document}.
Measured run_phase(std::vector<std::string> arguments, const fs::path& peak_file) {
    arguments.insert(arguments.begin() + 1, peak_file.string());
    std::vector<char*> argv;
    // The link names the running executable whatever argv[0] or the current folder is.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    argv.push_back(const_cast<char*>(self.c_str()));
    // The pointers are taken only after the insertion above, which may move the strings.
    // posix_spawn wants non-const pointers and a null at the end.
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    Measured measured;
    // Process start-up is inside the measured time, for the floor as for the other phases.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return measured;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return measured;
    }
    // The clock is read before the peak file, so that reading is not counted.
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Kilobytes to megabytes of 1024 kB: 153600 becomes 150.0. The next phase overwrites the file,
    // so it has to be read now.
    measured.peak_mb = static_cast<double>(std::stol(core::read_file(peak_file, 64))) / 1024.0;
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measured;
}

// Uses the same 1024-based unit as peak_mb, which lets the two be divided directly.
double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        // Tested before the general "--" case, which would take the archive path for a peak file.
        if (args.size() >= 2 && args[0] == "--generate") {
            generate(args[1]);
            return 0;
        }
        if (args.size() >= 2 && args[0].rfind("--", 0) == 0) {
            // A phase: its own work, then its peak memory into the file named second.
            int status = 1;
            // The counts include the mode and the peak file. An unknown mode or a wrong count runs
            // nothing and leaves status at 1.
            if (args.size() == 3 && args[0] == "--floor") {
                status = phase_floor(args[2]);
            } else if (args.size() == 4 && args[0] == "--scan") {
                status = phase_scan(args[2], args[3]);
            } else if (args.size() == 5 && args[0] == "--apply") {
                status = phase_apply(args[2], args[3], args[4]);
            }
            // Must follow the phase, since the high-water mark covers only what has already
            // happened.
            core::write_file_atomic(args[1], std::to_string(peak_kilobytes()));
            return status;
        }
        // Owns the folder of all the files below, so it has to outlive the last phase.
        const test_support::TempDir scratch;
        const fs::path& folder = scratch.path();
        const fs::path archive = folder / "bench.drp";
        const fs::path document = folder / "scan.json";
        const fs::path target = folder / "corrected.drp";
        std::printf("generating the archive...\n");
        // Shows the line before the long generation even when stdout is buffered.
        std::fflush(stdout);
        const Sizes sizes = generate(archive);
        const std::uint64_t largest = sizes.largest;
        const std::uint64_t size = fs::file_size(archive);
        const int titles =
            SEQUENCES * (RICH_PER_SEQUENCE + SUBTITLES_PER_SEQUENCE + FUSION_PER_SEQUENCE);
        std::printf("archive %.1f MB, %d titles, largest member %.1f MB (largest XML member %.1f "
                    "MB)\n",
                    megabytes(size), titles, megabytes(largest), megabytes(sizes.largest_xml));

        const fs::path peak = folder / "peak";
        // The order is needed: scan writes the document that apply reads. Running them one at a
        // time also keeps them from competing with each other and lets them share one peak file.
        const Measured floor = run_phase({"--floor", archive.string()}, peak);
        const Measured scan = run_phase({"--scan", archive.string(), document.string()}, peak);
        const Measured apply =
            run_phase({"--apply", archive.string(), document.string(), target.string()}, peak);
        const double largest_mb = megabytes(largest);
        std::printf("floor (inflate every member, hash the file once): %.3f s, peak %.1f MB%s\n",
                    floor.seconds, floor.peak_mb, floor.status == 0 ? "" : "  FAILED");
        // Both ratios are relative to this run: 3 s against a 2 s floor prints 1.50x, and a 50 MB
        // peak with a 20 MB largest member prints 2.50x.
        std::printf("scan  (inspect_drp):  %.3f s = %.2fx floor (goal <= 2x), peak %.1f MB = "
                    "%.2fx largest member (goal < 3x)%s\n",
                    scan.seconds, scan.seconds / floor.seconds, scan.peak_mb,
                    scan.peak_mb / largest_mb, scan.status == 0 ? "" : "  FAILED");
        std::printf("apply (apply_edits, every title edited): %.3f s = %.2fx floor (goal <= 10x), "
                    "peak %.1f MB = %.2fx largest member (goal < 3x)%s\n",
                    apply.seconds, apply.seconds / floor.seconds, apply.peak_mb,
                    apply.peak_mb / largest_mb, apply.status == 0 ? "" : "  FAILED");
        return 0;
    } catch (const std::exception& failure) {
        // A phase that throws also ends here, in its own process, with exit status 1.
        std::fprintf(stderr, "bench failed: %s\n", failure.what());
        return 1;
    }
}
