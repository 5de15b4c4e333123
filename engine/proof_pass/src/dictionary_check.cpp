/*
 * Checks titles against the offline dictionary and returns one result record per title, in input
 * order. dictionary_check first makes sure the frequency list is there, then validates the items,
 * then takes each text through _spelling_hints and looks up where the flagged words stand. An
 * exception at any point ends the whole call without partial results.
 */
#include "proof_pass/dictionary_check.hpp"

#include "check_items.hpp"
#include "patterns.hpp"

#include "core/errors.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include "ru_hints/ru_hints.hpp"

#include <exception>
#include <map>
#include <vector>

namespace proof_pass {

namespace {

// The pass ranks its hints by the frequency list, so it refuses to run without one.
void require_fast_dictionary(const ru_hints::SpellingHints* hints) {
    try {
        if (hints != nullptr) {
            hints->require_frequency_list();
        } else {
            ru_hints::require_frequency_list();
        }
    } catch (const core::OSError&) {
        LocalCheckError missing{std::string(FAST_DICTIONARY_MISSING)};
        missing.set_cause(std::current_exception());
        throw missing;
    }
}

// Offset and length are in UTF-16 units, not bytes or characters.
core::Json word_match(std::int64_t offset, std::int64_t length, core::Json suggestions) {
    core::Json match = core::Json::object();
    match["message"] = std::string(DICTIONARY_MATCH_MESSAGE);
    match["rule_id"] = std::string(DICTIONARY_RULE_ID);
    match["offset"] = offset;
    match["error_length"] = length;
    match["suggestions"] = std::move(suggestions);
    match["kind"] = "replace";
    return match;
}

// The word matches of one text, in text order.
core::Json text_matches(const std::string& text, const WordCandidates& provider) {
    // Keyed by the word as the hint spells it, so each further occurrence in that spelling gets
    // its own match though the hint is given once.
    std::map<std::string, std::vector<std::string>, std::less<>> flagged;
    for (HintRecord& hint : _spelling_hints(text, provider)) {
        flagged.emplace(std::move(hint.word), std::move(hint.candidates));
    }
    core::Json matches = core::Json::array();
    if (flagged.empty()) {
        return matches;
    }
    // UTF-16 units before the current match, counted on from the previous one.
    std::size_t counted_to = 0;
    std::int64_t units = 0;
    const std::string_view whole(text);
    for (const core::Pattern::Match& found : cyrillic_word_pattern().find_all(text)) {
        const std::string_view word = whole.substr(found.start, found.end - found.start);
        const auto candidates = flagged.find(word);
        // A word flagged without candidates is left out, since a "replace" match would have
        // nothing to offer.
        if (candidates == flagged.end() || candidates->second.empty()) {
            continue;
        }
        // In "😀 превет" the word starts at byte 5 but at unit 3: two for the emoji and one for the
        // blank. Words skipped above do not move `counted_to`, so their units fall into the next
        // stretch.
        units += static_cast<std::int64_t>(
            core::utf16_length(whole.substr(counted_to, found.start - counted_to)));
        counted_to = found.start;
        core::Json suggestions = core::Json::array();
        for (const std::string& candidate : candidates->second) {
            suggestions.push_back(_adapt_case(word, candidate));
        }
        matches.push_back(word_match(units, static_cast<std::int64_t>(core::utf16_length(word)),
                                     std::move(suggestions)));
    }
    return matches;
}

} // namespace

// Gives a candidate the letter case of the word it replaces: for "привет", "ПРЕВЕТ" yields
// "ПРИВЕТ" and "Превет" yields "Привет". A word in any other case takes the candidate as it is.
std::string _adapt_case(std::string_view word, std::string_view candidate) {
    if (all_capitals(word)) {
        return core::unicode_upper(candidate);
    }
    if (title_cased(word)) {
        return core::capitalize(candidate);
    }
    return std::string(candidate);
}

core::Json dictionary_check(const core::Json& titles, const DictionaryCheckOptions& options) {
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    require_fast_dictionary(options.hints);
    require_check_items(titles);
    // Left empty when no hints object is given, which makes _spelling_hints fall back on
    // _word_candidates.
    WordCandidates provider;
    if (options.hints != nullptr) {
        // Captures the bare pointer, so the hints object must outlive this call.
        provider = [hints = options.hints](const std::string& word) {
            return std::optional<std::vector<std::string>>(hints->word_candidates(word));
        };
    }
    const auto total = static_cast<std::int64_t>(titles.size());
    core::Json results = core::Json::array();
    for (std::size_t k = 0; k < titles.size(); ++k) {
        const core::Json& item = titles[k];
        const std::string text = item_text(item);
        core::Json result = core::Json::object();
        result["id"] = item["id"];
        result["text"] = text;
        result["matches"] = text_matches(text, provider);
        // Set whether or not matches were found: it says that the check ran, not that the text has
        // no mistakes.
        result["status"] = "ok";
        result["checked"] = true;
        result["warning"] = "";
        results.push_back(std::move(result));
        // Reported after the result is stored, counting from 1, so the last call has both numbers
        // equal.
        if (options.progress) {
            options.progress(static_cast<std::int64_t>(k) + 1, total,
                             progress_text(text, DONE_PROGRESS_CHARACTERS));
        }
    }
    return results;
}

} // namespace proof_pass
