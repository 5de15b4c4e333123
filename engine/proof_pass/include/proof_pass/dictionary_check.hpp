// The fast offline pass: the titles checked against the spelling dictionaries alone, with
// no model server and no request. Every occurrence of a flagged word becomes a word match
// for the user to confirm, never a verdict.
//
//   dictionary_check()  CheckItems -> CheckResults with "replace" matches, in input order
//   _adapt_case()       a lower-case candidate written in the letter case of its word
#pragma once

#include "proof_pass/proof_pass.hpp"

#include "core/json.hpp"

#include <string>
#include <string_view>

namespace ru_hints {
class SpellingHints;
}

namespace proof_pass {

struct DictionaryCheckOptions {
    // Called with (index, total, text) after each title; whatever it raises ends the pass.
    CheckProgress progress;
    // The spelling hints to ask; null means the engine's own (_word_candidates).
    ru_hints::SpellingHints* hints = nullptr;
};

// Takes a list of CheckItem records (only `id` and `new_text` are read) and the options;
// returns one CheckResult per item in input order with the keys `id`, `text`, `matches`,
// `status` "ok", `checked` true and `warning` "": one "replace" match per occurrence of a
// flagged word spelled as it was first flagged, at its UTF-16 offset, the candidates in
// its letter case. Raises LocalCheckError FAST_DICTIONARY_MISSING (the missing file's
// FileNotFoundError as its cause) before any title when the frequency list is not
// installed, core::TypeError for titles that are not a list of records, core::KeyError for
// an item without `id` or `new_text`, and whatever the hints or the progress callback
// raise.
core::Json dictionary_check(const core::Json& titles, const DictionaryCheckOptions& options = {});

// Takes a flagged word as written and one of its candidates; returns the candidate in
// capitals when the word is all capitals, capitalised when the word is in title case,
// else unchanged.
std::string _adapt_case(std::string_view word, std::string_view candidate);

inline constexpr std::string_view DICTIONARY_RULE_ID = "FAST_DICTIONARY_RU";
inline constexpr std::string_view DICTIONARY_MATCH_MESSAGE =
    "Возможная опечатка (словарь словоформ; подтвердите по контексту)";
inline constexpr std::string_view FAST_DICTIONARY_MISSING =
    "Быстрый словарь не установлен: нет частотного словаря ru_frequency/ru.json.gz "
    "(pyspellchecker). Переустановите программу, чтобы установить быстрый словарь.";

} // namespace proof_pass
