// What context a title gets and which of its words the offline dictionary flags.
//
//   _context_scope()       the (sequence file, timeline name) scope of a CheckItem
//   _neighbor()            the text of the previous or next title of the same scope
//   _check_context_leak()  refuses a correction into which a neighbour's text leaked
//   _spelling_hints()      the hint records of a text (at most 8)
//   _word_candidates()     the spelling-hint provider's candidates for one word
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proof_pass {

// One flagged word of a title with its candidate spellings.
struct HintRecord {
    std::string word;                    // as written in the text
    std::vector<std::string> candidates; // the provider's order

    // {"word": ..., "candidates": [...]}.
    core::Json to_json() const;
    bool operator==(const HintRecord&) const = default;
};

// The candidates of a word as written in the text (its letter case included; small
// letters for a first word whose capital is its position's): a list (possibly empty) or
// nothing.
using WordCandidates = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

// The most hint records one text gets.
inline constexpr std::size_t MAX_HINTS = 8;
// Neighbour texts are cut to this many characters.
inline constexpr std::size_t NEIGHBOR_CHARACTERS = 300;

// Takes a CheckItem record; returns its scope: `sequence_file` and `timeline_name`, each
// as text, the empty text when absent or empty. Raises core::TypeError for a title that
// is not a record.
std::pair<std::string, std::string> _context_scope(const core::Json& title);

// Takes the CheckItems in context order, a position and a direction (-1 or +1); returns
// at most 300 characters of the neighbour's `new_text` when it exists and shares the
// scope, else the empty text. Raises core::TypeError for items that are not records.
std::string _neighbor(const core::Json& titles, std::int64_t i, std::int64_t direction);

// Takes the title text, the proposal and the two neighbour texts (previous first);
// returns normally when no neighbour of at least 10 characters and 2 words appears in the
// proposal without appearing in the title. Raises LocalCheckError
// "В исправленный титр попал текст соседнего титра." otherwise.
void _check_context_leak(std::string_view original, std::string_view proposed,
                         const std::array<std::string, 2>& neighbors);

// Takes a text and the provider (empty: _word_candidates); returns the hint records of
// its eligible Cyrillic words in first-occurrence order, asking the provider once per
// lower-cased word with the word as first written, or in small letters when it is
// capitalised only because it opens the text, a line or a sentence (a capitalised word
// inside a sentence is a name and never asked). Failures of the provider pass unchanged.
std::vector<HintRecord> _spelling_hints(std::string_view text, const WordCandidates& provider = {});

// Takes a word as written; returns the engine's spelling hints for it
// (ru_hints::word_candidates: the dictionaries beside the engine, loaded on the first
// word). Raises what that raises (ValueError for a dictionary found damaged).
std::optional<std::vector<std::string>> _word_candidates(const std::string& word);

} // namespace proof_pass
