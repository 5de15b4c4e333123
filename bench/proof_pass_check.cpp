// proof_pass_check_bench [engine data folder]: the engine's own time per title in
// model_check against the fake llama-server answering at once, beside the time the server
// itself spends on each request, for 100 and for 5000 titles. The floor is 1% of a real
// model's answer time on this machine's CPU (about 1 s per title): 10 ms of engine time per
// title. The engine's spelling hints read the installed dictionaries, loaded once before
// the first figure.
//
//   wall    model_check from the first request to the last result, per title
//   server  the fake server's own handling of the chat requests (request read to answer
//           built), per title
//   engine  wall - server: request body, hints, HTTP exchange on loopback, guards, context
//
// Then the spelling hints of 40-word titles with misspellings, every word new to the memo:
//   builder     _spelling_hints, the hint records of one request; floor: the same
//               lookups asked of the hints directly, without the title's scan
//   dictionary  dictionary_check, the word matches of the fast pass; floor: the builder
//   long title  one title of 2000 distinct words that get no hints: every word is looked up
// Goals: the builder within 1.2x its floor; a 40-word title's hints within the 10 ms floor.
#include "proof_pass/dictionary_check.hpp"
#include "proof_pass/proof_pass.hpp"

#include "fake_llama_server.hpp"

#include "core/utf8.hpp"

#include "ru_hints/ru_hints.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double FLOOR_MS = 10.0;

const char* const WORDS[] = {"монтаж", "титр",   "сцена", "кадр",  "город",   "река",
                             "вечер",  "дорога", "свет",  "ветер", "история", "время"};

core::Json titles(std::size_t count) {
    core::Json items = core::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "Титр " + std::to_string(i) + ":";
        for (std::size_t w = 0; w < 6; ++w) {
            text += " ";
            text += WORDS[(i * 7 + w * 3) % 12];
        }
        core::Json item = core::Json::object();
        item["id"] = "title-" + std::to_string(i);
        item["new_text"] = text;
        item["sequence_file"] = "SeqContainer/" + std::to_string(i / 50) + ".xml";
        item["timeline_name"] = "Монтаж";
        item["start"] = static_cast<std::int64_t>((count - i) * 24);
        item["track"] = 1;
        items.push_back(std::move(item));
    }
    return items;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A title of 40 ordinary words in which every other word of four letters or more has two
// letters changed, so that its words are new to any memo and most are misspelt.
const char* const SENTENCE[] = {
    "Завтра",   "утром",      "на",      "главной",    "площади",  "откроется",  "новая",
    "выставка", "работ",      "местных", "художников", "и",        "фотографов", "вход",
    "будет",    "бесплатным", "для",     "всех",       "желающих", "экскурсии",  "начнутся",
    "в",        "десять",     "часов",   "а",          "вечером",  "пройдёт",    "встреча",
    "с",        "авторами",   "картин",  "приходите",  "вместе",   "с",          "друзьями",
    "и",        "близкими",   "мы",      "ждём",       "вас"};

std::string changed(const std::string& word, std::mt19937& random) {
    std::u32string letters = core::to_u32(word);
    const std::u32string alphabet = core::to_u32(ru_hints::ALPHABET);
    std::uniform_int_distribution<std::size_t> position(1, letters.size() - 2);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    letters[position(random)] = alphabet[letter(random)];
    letters[position(random)] = alphabet[letter(random)];
    return core::to_utf8(letters);
}

std::vector<std::string> hint_titles(std::size_t count, std::mt19937& random) {
    std::vector<std::string> titles;
    for (std::size_t t = 0; t < count; ++t) {
        std::string title;
        std::size_t i = 0;
        for (const char* word : SENTENCE) {
            const std::string plain = word;
            title += title.empty() ? "" : " ";
            title +=
                i++ % 2 == 1 && core::code_point_count(plain) >= 4 ? changed(plain, random) : plain;
        }
        titles.push_back(std::move(title));
    }
    return titles;
}

// One title of `count` distinct words of eight letters, each with a vowel, far from any
// dictionary word.
std::string long_title(std::size_t count, std::mt19937& random) {
    const std::u32string consonants = U"бвгджзклмнпрстфхцчшщ";
    std::uniform_int_distribution<std::size_t> pick(0, consonants.size() - 1);
    std::string title;
    for (std::size_t w = 0; w < count; ++w) {
        std::u32string word;
        for (int i = 0; i < 7; ++i) {
            word += consonants[pick(random)];
        }
        word.insert(word.begin() + 3, U'ы');
        title += core::to_utf8(word) + " ";
    }
    return title;
}

void hint_figures(const ru_hints::HintData& sources) {
    std::mt19937 random(20250601);
    const std::vector<std::string> titles = hint_titles(100, random);
    const auto per_title = [&titles](double ms) { return ms / static_cast<double>(titles.size()); };

    // The builder over a fresh set of hints, recording what it asks.
    ru_hints::SpellingHints builder_hints(sources);
    (void)builder_hints.has_morphology();
    (void)builder_hints.has_frequency();
    std::vector<std::string> asked;
    const proof_pass::WordCandidates recording = [&](const std::string& word) {
        asked.push_back(word);
        return std::optional<std::vector<std::string>>(builder_hints.word_candidates(word));
    };
    std::size_t records = 0;
    auto start = Clock::now();
    for (const std::string& title : titles) {
        records += proof_pass::_spelling_hints(title, recording).size();
    }
    const double builder_new = per_title(ms_since(start));
    const std::size_t lookups = asked.size();
    start = Clock::now();
    for (const std::string& title : titles) {
        (void)proof_pass::_spelling_hints(title, recording);
    }
    const double builder_memo = per_title(ms_since(start));

    // The floor: the same words asked of another fresh set, with no scan around them.
    ru_hints::SpellingHints floor_hints(sources);
    (void)floor_hints.has_morphology();
    (void)floor_hints.has_frequency();
    start = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i) {
        (void)floor_hints.word_candidates(asked[i]);
    }
    const double floor_new = per_title(ms_since(start));

    // The dictionary-only pass over yet another fresh set.
    ru_hints::SpellingHints pass_hints(sources);
    (void)pass_hints.has_morphology();
    (void)pass_hints.has_frequency();
    core::Json items = core::Json::array();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        items.push_back(core::Json{{"id", i}, {"new_text", titles[i]}});
    }
    proof_pass::DictionaryCheckOptions options;
    options.hints = &pass_hints;
    double dictionary_new = 0;
    double dictionary_memo = 0;
    std::size_t word_matches = 0;
    bool refused = false;
    try {
        start = Clock::now();
        const core::Json results = proof_pass::dictionary_check(items, options);
        dictionary_new = per_title(ms_since(start));
        start = Clock::now();
        (void)proof_pass::dictionary_check(items, options);
        dictionary_memo = per_title(ms_since(start));
        for (const core::Json& result : results) {
            word_matches += result["matches"].size();
        }
    } catch (const proof_pass::LocalCheckError&) {
        refused = true; // no frequency list installed
    }

    std::printf("\nspelling hints of %zu titles of 40 words, misspelt words new to the memo "
                "(ms per title):\n",
                titles.size());
    std::printf("  %-34s %8.3f   floor %8.3f   %5.2fx   %.1f lookups, %.1f hints a title\n",
                "builder (_spelling_hints)", builder_new, floor_new, builder_new / floor_new,
                static_cast<double>(lookups) / static_cast<double>(titles.size()),
                static_cast<double>(records) / static_cast<double>(titles.size()));
    std::printf("  %-34s %8.3f\n", "builder, words memoised", builder_memo);
    if (refused) {
        std::printf("  dictionary_check: refused, no frequency list installed\n");
    } else {
        std::printf("  %-34s %8.3f   floor %8.3f   %5.2fx   %.1f word matches a title\n",
                    "dictionary_check", dictionary_new, builder_new, dictionary_new / builder_new,
                    static_cast<double>(word_matches) / static_cast<double>(titles.size()));
        std::printf("  %-34s %8.3f\n", "dictionary_check, words memoised", dictionary_memo);
    }
    std::printf("  goal: builder within 1.2x its floor; new words within the %.1f ms floor of "
                "a title\n",
                FLOOR_MS);

    constexpr std::size_t LONG_WORDS = 2000;
    const std::string long_text = long_title(LONG_WORDS, random);
    ru_hints::SpellingHints long_hints(sources);
    (void)long_hints.has_morphology();
    (void)long_hints.has_frequency();
    std::size_t long_lookups = 0;
    const proof_pass::WordCandidates counting = [&](const std::string& word) {
        ++long_lookups;
        return std::optional<std::vector<std::string>>(long_hints.word_candidates(word));
    };
    start = Clock::now();
    const std::size_t long_records = proof_pass::_spelling_hints(long_text, counting).size();
    const double long_ms = ms_since(start);
    std::printf("\none title of %zu words without hints (%zu characters):\n", LONG_WORDS,
                core::code_point_count(long_text));
    std::printf("  %-34s %8.1f ms   %zu lookups, %zu hints, %.3f ms a word\n", "builder", long_ms,
                long_lookups, long_records,
                long_ms / static_cast<double>(long_lookups == 0 ? 1 : long_lookups));
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path data = argc > 1 ? std::filesystem::path(argv[1])
                                                : std::filesystem::path(ONDRIVEL_BENCH_ENGINE_DATA);
    const ru_hints::HintData sources{data / "ru_morphology", data / "ru_frequency" / "ru.json.gz"};
    if (!std::filesystem::exists(sources.morphology / "words.dawg")) {
        std::fprintf(stderr, "no dictionaries in %s (run scripts/setup and build)\n", data.c_str());
        return 1;
    }
    ru_hints::set_engine_hint_data(sources);
    const auto loading = Clock::now();
    (void)proof_pass::_word_candidates("малоко");
    std::printf("proof_pass_check_bench over %s\n", data.c_str());
    std::printf("the engine's hint dictionaries, loaded on the first word: %.1f ms (once per "
                "engine; not in the figures below)\n\n",
                ms_since(loading));
    std::printf("proof_pass_check_bench: engine time per title in model_check, fake server "
                "answering at once\n");
    std::printf("floor: %.1f ms engine time per title (1%% of ~1 s per real model answer)\n\n",
                FLOOR_MS);
    std::printf("%8s %12s %12s %12s %10s %8s\n", "titles", "wall ms/t", "server ms/t",
                "engine ms/t", "vs floor", "ok");
    for (const std::size_t count : {std::size_t{100}, std::size_t{5000}}) {
        test_support::FakeLlamaServer server(FAKE_LLAMA_SERVER,
                                             core::Json{{"load_ms", 0}, {"record_bodies", false}});
        proof_pass::ModelCheckOptions options;
        options.endpoint = server.base_url();
        options.expected_model = "ondrivel-qwen35-4b";
        const core::Json items = titles(count);
        const auto started = std::chrono::steady_clock::now();
        const core::Json results = proof_pass::model_check(items, options);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        double server_ms = 0.0;
        for (const core::Json& request : server.requests()) {
            server_ms += request["handle_us"].get<double>() / 1000.0;
        }
        std::size_t accepted = 0;
        for (const core::Json& result : results) {
            if (result["status"] == "ok") {
                ++accepted;
            }
        }
        const double per_title = wall_ms / static_cast<double>(count);
        const double server_per_title = server_ms / static_cast<double>(count);
        const double engine_per_title = per_title - server_per_title;
        std::printf("%8zu %12.3f %12.3f %12.3f %9.2f%% %8zu\n", count, per_title, server_per_title,
                    engine_per_title, 100.0 * engine_per_title / FLOOR_MS, accepted);
    }
    hint_figures(sources);
    return 0;
}
