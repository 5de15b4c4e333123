// Russian spelling hints: at most five lower-case dictionary words one edit away from a
// word that may be misspelt, best first. A hint is advice, never a verdict: an empty
// result only means there is nothing to suggest, and real word forms, likely names and
// abbreviations get none.
//
// Entry points:
//   word_candidates()        the hints for one word, memoised for the life of the engine
//   require_frequency_list() whether the engine's word-frequency list is installed
//   edits_one()              every one-edit variant of a word with its edit cost
//   SpellingHints            the same hints over dictionaries named by the caller
//
// The morphological analyser (OpenCorpora dictionaries) and the word-frequency list are
// both optional: each is loaded on the first word that needs it, and a missing or
// damaged file leaves that component out for good instead of failing.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ru_hints {

struct HintData;

// Takes a word as written (any letter case: the case rules read it, so callers pass the
// word from the text, not its lower-case form); returns at most MAX_CANDIDATES
// lower-case hints, best first, empty when the word gets none. Results are memoised per
// exact text for the engine's life. Raises UnicodeDecodeError for text that is not
// UTF-8 and ValueError when an installed dictionary turns out damaged during the lookup;
// the first call loads the engine's dictionaries (see engine_hint_data()).
std::vector<std::string> word_candidates(std::string_view word);

// Takes nothing; returns when the engine's word-frequency list is installed as a
// regular file. Raises FileNotFoundError naming the file otherwise. Loads nothing.
void require_frequency_list();

// Takes any UTF-8 text; returns every text one edit away from it (a letter deleted,
// replaced or inserted from ALPHABET, or two neighbours swapped) with its cost, each
// once at its lowest cost, in the order the variants first arise. Variants shorter than
// three characters and the word itself are left out. Raises UnicodeDecodeError.
std::vector<std::pair<std::string, int>> edits_one(std::string_view word);

// Takes nothing; returns the dictionaries beside the running engine program:
// "<program folder>/data/ru_morphology" and "<program folder>/data/ru_frequency/ru.json.gz".
HintData engine_hint_data();

// Takes the dictionaries word_candidates() and require_frequency_list() use from now on,
// for tests and benchmarks that run outside the application folder. Raises RuntimeError
// once word_candidates() has been called.
void set_engine_hint_data(HintData data);

// Where one set of hints reads its dictionaries.
struct HintData {
    std::filesystem::path morphology; // folder of the OpenCorpora dictionary files
    std::filesystem::path frequency;  // gzip-compressed JSON map: word -> count
};

inline constexpr std::size_t MAX_WORD_LENGTH = 28;
inline constexpr std::size_t MAX_CANDIDATES = 5;
// The 33 lower-case Russian letters in alphabet order, ё right after е.
inline constexpr std::string_view ALPHABET = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
// Grammemes of first names, surnames, patronymics, place and organisation names, trade
// marks and abbreviations.
inline constexpr std::array<std::string_view, 7> PROPER_TAGS = {"Name", "Surn", "Patr", "Geox",
                                                                "Orgn", "Trad", "Abbr"};
// Letters that replace each other at no cost: a pair is free when one group holds both.
inline constexpr std::array<std::string_view, 13> CONFUSION_GROUPS = {
    "ао", "еиэ", "её", "иы", "йи", "шщ", "ьъ", "бп", "вф", "гк", "дт", "жш", "зс"};
// Results kept by one SpellingHints, the least recently used dropped first.
inline constexpr std::size_t RESULT_MEMO_SIZE = 4096;

// The hints over one pair of dictionaries, with their own memo tables. Each component is
// loaded on the first word that reaches it; what that load gave, the component or its
// absence, stays for the object's life. Not thread-safe: one caller thread.
class SpellingHints {
public:
    explicit SpellingHints(HintData data);
    SpellingHints(const SpellingHints&) = delete;
    SpellingHints& operator=(const SpellingHints&) = delete;
    ~SpellingHints();

    // As the module's word_candidates(), over this object's dictionaries and memo.
    std::vector<std::string> word_candidates(std::string_view word);

    // As the module's require_frequency_list(), for this object's list.
    void require_frequency_list() const;

    // Takes nothing; loads the component when no word has yet and returns whether it
    // is present.
    bool has_morphology();
    bool has_frequency();

    // The number of results computed rather than taken from the memo.
    std::size_t computed_results() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace ru_hints
