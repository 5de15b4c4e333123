// ru_hints_bench [engine data folder]: the spelling hints over the installed dictionaries.
//
//   load:   the first word's load of the analyser and the frequency list, in a fresh
//           process each: time, heap bytes (mallinfo2) and resident set growth; floor:
//           reading the same files into memory.
//   words:  hints per second for 28-letter words (the longest that get hints), every
//           call computed, not memoised; floor: the one-edit variants of the word and one
//           exact lookup of each in the word DAWG, with no analysis and no ranking.
//   titles: 40-word titles per second, every word of every title new to the memo, and
//           the same titles again from the memo; floor: each word looked up, and the
//           variants of each unknown word of hint length as for the words.
//
// Goals: load within 1 s and 64 MB; a 28-letter word within 20 ms; a 40-word title
// within 100 ms uncached, both within 20x their floor.
#include "ru_hints/ru_hints.hpp"

#include "dawg.hpp"
#include "edits.hpp"
#include "text.hpp"

#include "core/files.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "process_status.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long resident_kib() {
    return bench::status_kilobytes("VmRSS:");
}

// Live heap bytes, small blocks and mapped large ones.
double heap_bytes() {
    const auto info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

struct LoadFigures {
    double seconds = 0;
    double heap_mib = 0;
    double resident_mib = 0;
};

// Runs `work` in a child process and returns its time and memory growth.
template <typename Work> LoadFigures in_child(Work work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const auto heap_before = heap_bytes();
        const long resident_before = resident_kib();
        const auto start = Clock::now();
        work();
        LoadFigures figures{seconds_since(start), (heap_bytes() - heap_before) / 1048576.0,
                            static_cast<double>(resident_kib() - resident_before) / 1024.0};
        if (::write(pipe_fds[1], &figures, sizeof figures) != sizeof figures) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    LoadFigures figures;
    if (::read(pipe_fds[0], &figures, sizeof figures) != sizeof figures) {
        std::fprintf(stderr, "the measuring child failed\n");
        std::exit(1);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

// The floor of one word: its variants, each looked up once in the word DAWG.
std::size_t floor_lookups(const ru_hints::detail::Dawg& words, const std::string& word) {
    std::size_t found = 0;
    const auto lower = core::to_u32(core::unicode_lower(word));
    for (const auto& [variant, cost] : ru_hints::detail::edits_one(lower)) {
        auto bytes = ru_hints::detail::dictionary_bytes(variant);
        ru_hints::detail::Dawg::Index index = words.root();
        if (bytes && words.follow(*bytes, index) && words.follow('\x01', index)) {
            found += static_cast<std::size_t>(cost >= 0);
        }
    }
    return found;
}

// The floor of one word of a title: the known-word lookup, and for a word of hint length
// that the dictionary lacks, its variants' lookups.
std::size_t floor_title_word(const ru_hints::detail::Dawg& words, const std::string& word) {
    const auto lower = core::to_u32(core::unicode_lower(word));
    if (lower.size() < 3 || lower.size() > ru_hints::MAX_WORD_LENGTH ||
        !ru_hints::detail::similar_items(words, lower, 64).empty()) {
        return 0;
    }
    return floor_lookups(words, word);
}

// Distinct words made from `base` by changing letters in its middle, so that none of
// them is memoised and all stay unknown misspellings of the same shape.
std::vector<std::string> variants_of(const std::string& base, std::size_t count,
                                     std::mt19937& random) {
    const std::u32string letters = core::to_u32(base);
    const std::u32string alphabet = core::to_u32(ru_hints::ALPHABET);
    std::vector<std::string> out;
    std::uniform_int_distribution<std::size_t> position(1, letters.size() - 2);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    while (out.size() < count) {
        std::u32string word = letters;
        word[position(random)] = alphabet[letter(random)];
        word[position(random)] = alphabet[letter(random)];
        out.push_back(core::to_utf8(word));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(ONDRIVEL_BENCH_ENGINE_DATA);
    const ru_hints::HintData sources{data / "ru_morphology", data / "ru_frequency" / "ru.json.gz"};
    if (!fs::exists(sources.morphology / "words.dawg")) {
        std::fprintf(stderr, "no dictionaries in %s (run scripts/setup and build)\n", data.c_str());
        return 1;
    }

    std::printf("ru_hints_bench over %s\n\n", data.c_str());

    // ---- load ----
    const LoadFigures floor_load = in_child([&] {
        std::vector<std::string> bytes;
        for (const auto& entry : fs::directory_iterator(sources.morphology)) {
            bytes.push_back(core::read_file(entry.path(), std::uint64_t{1} << 30));
        }
        if (fs::exists(sources.frequency)) {
            bytes.push_back(core::read_file(sources.frequency, std::uint64_t{1} << 30));
        }
        static std::vector<std::string> keep;
        keep = std::move(bytes);
    });
    bool with_frequency = false;
    const LoadFigures load = in_child([&] {
        static ru_hints::SpellingHints* hints = new ru_hints::SpellingHints(sources);
        (void)hints->has_morphology();
        (void)hints->has_frequency();
    });
    {
        ru_hints::SpellingHints probe(sources);
        with_frequency = probe.has_frequency();
    }
    std::printf("load (analyser%s), one time per engine:\n",
                with_frequency ? " and frequency list" : ", no frequency list");
    std::printf("  %-28s %9.1f ms  heap %6.1f MiB  resident +%6.1f MiB\n", "dictionaries",
                load.seconds * 1e3, load.heap_mib, load.resident_mib);
    std::printf("  %-28s %9.1f ms  heap %6.1f MiB  resident +%6.1f MiB\n", "floor: read the files",
                floor_load.seconds * 1e3, floor_load.heap_mib, floor_load.resident_mib);
    std::printf("  goal: within 1000 ms and 64 MiB\n\n");

    ru_hints::SpellingHints hints(sources);
    (void)hints.has_morphology();
    (void)hints.has_frequency();
    const auto words_dawg = ru_hints::detail::Dawg::from_bytes(
        core::read_file(sources.morphology / "words.dawg", std::uint64_t{1} << 30));
    std::mt19937 random(20250101);

    // ---- words of 28 letters ----
    std::printf("28-letter words, every call computed (words per second):\n");
    struct Shape {
        const char* label;
        std::string base;
    };
    const std::vector<Shape> shapes = {
        {"misspelt long word", "превысокомногорасмотрительно"},
        {"prefix chain", "недопереультрасверхмегаполиз"},
        {"many е", "неперепеределенеемеделенныее"},
        {"capitalised", "Превысокомногорасмотрительно"},
    };
    double worst_seconds = 0;
    for (const auto& shape : shapes) {
        if (core::code_point_count(shape.base) != ru_hints::MAX_WORD_LENGTH) {
            std::fprintf(stderr, "%s is not 28 letters\n", shape.base.c_str());
            return 1;
        }
        const auto words = variants_of(shape.base, 200, random);
        auto start = Clock::now();
        std::size_t hinted = 0;
        for (const auto& word : words) {
            hinted += hints.word_candidates(word).empty() ? 0U : 1U;
        }
        const double per_word = seconds_since(start) / static_cast<double>(words.size());
        start = Clock::now();
        std::size_t found = 0;
        for (const auto& word : words) {
            found += floor_lookups(words_dawg, word);
        }
        const double floor_word = seconds_since(start) / static_cast<double>(words.size());
        worst_seconds = std::max(worst_seconds, per_word);
        std::printf("  %-22s %8.0f/s (%6.2f ms)   floor %8.0f/s (%6.2f ms)   %4.1fx   "
                    "%zu of %zu hinted\n",
                    shape.label, 1 / per_word, per_word * 1e3, 1 / floor_word, floor_word * 1e3,
                    per_word / floor_word, hinted, words.size());
        (void)found;
    }
    std::printf("  worst %.2f ms a word; goal: within 20 ms and 20x the floor\n\n",
                worst_seconds * 1e3);

    // ---- titles of 40 words ----
    // Titles from a fixed text of ordinary words with a few misspellings; each title's
    // words are made new by one changed letter in every other word.
    const std::vector<std::string> text_words = {
        "сегодня", "вечером",   "в",          "городском", "парке",   "состаится", "большой",
        "концерт", "молодых",   "музыкантов", "из",        "разных",  "городов",   "страны",
        "вход",    "свабодный", "для",        "всех",      "жителей", "и",         "гостей",
        "начало",  "в",         "семь",       "часов",     "просим",  "не",        "апаздывать",
        "и",       "приходить", "заранее",    "чтобы",     "занять",  "лучшие",    "места",
        "перед",   "сценой",    "спасибо",    "за",        "внимание"};
    const std::size_t title_words = text_words.size();
    constexpr int TITLES = 100;
    std::vector<std::vector<std::string>> titles;
    for (int t = 0; t < TITLES; ++t) {
        std::vector<std::string> title;
        for (std::size_t i = 0; i < title_words; ++i) {
            const std::string& word = text_words[i];
            if (i % 2 == 1 && core::code_point_count(word) >= 4) {
                title.push_back(variants_of(word, 1, random).front());
            } else {
                title.push_back(word);
            }
        }
        titles.push_back(std::move(title));
    }
    const auto run_titles = [&] {
        const auto start = Clock::now();
        for (const auto& title : titles) {
            for (const auto& word : title) {
                (void)hints.word_candidates(word);
            }
        }
        return seconds_since(start) / TITLES;
    };
    const double uncached = run_titles();
    const double cached = run_titles();
    auto start = Clock::now();
    for (const auto& title : titles) {
        for (const auto& word : title) {
            (void)floor_title_word(words_dawg, word);
        }
    }
    const double floor_title = seconds_since(start) / TITLES;
    std::printf("titles of %zu words (titles per second):\n", title_words);
    std::printf("  %-22s %8.1f/s (%6.2f ms)\n", "new words", 1 / uncached, uncached * 1e3);
    std::printf("  %-22s %8.1f/s (%6.2f ms)\n", "memoised words", 1 / cached, cached * 1e3);
    std::printf("  %-22s %8.1f/s (%6.2f ms)   new words at %.1fx the floor\n", "floor",
                1 / floor_title, floor_title * 1e3, uncached / floor_title);
    std::printf("  goal: new words within 100 ms and 20x the floor\n");
    return 0;
}
