#include "proof_pass/title_context.hpp"

#include "patterns.hpp"
#include "proof_pass/rules.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include "ru_hints/ru_hints.hpp"

#include <set>

namespace proof_pass {

namespace {

constexpr std::size_t MIN_HINT_WORD = 4;
constexpr std::size_t MAX_HINT_WORD = 28;
constexpr std::size_t MIN_LEAK_CHARACTERS = 10;

// A record's member as text: the empty text when absent or empty, else its str().
std::string text_member(const core::Json& record, const char* name) {
    const auto found = record.find(name);
    if (found == record.end() || !core::py_truthy(*found)) {
        return {};
    }
    return core::py_str(*found);
}

// White-space runs as one blank, then case folding.
std::string leak_normal_form(std::string_view text) {
    std::string spaced;
    bool in_space = false;
    for (const char32_t c : core::to_u32(text)) {
        if (core::is_py_space(c)) {
            if (!in_space) {
                spaced.push_back(' ');
            }
            in_space = true;
        } else {
            core::append_utf8(spaced, c);
            in_space = false;
        }
    }
    return core::casefold(spaced);
}

} // namespace

core::Json HintRecord::to_json() const {
    core::Json record = core::Json::object();
    record["word"] = word;
    record["candidates"] = candidates;
    return record;
}

std::pair<std::string, std::string> _context_scope(const core::Json& title) {
    if (!title.is_object()) {
        throw core::TypeError("A title to check must be a record");
    }
    return {text_member(title, "sequence_file"), text_member(title, "timeline_name")};
}

std::string _neighbor(const core::Json& titles, std::int64_t i, std::int64_t direction) {
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    const std::int64_t j = i + direction;
    const auto count = static_cast<std::int64_t>(titles.size());
    if (j < 0 || j >= count || i < 0 || i >= count) {
        return {};
    }
    const core::Json& neighbour = titles[static_cast<std::size_t>(j)];
    if (_context_scope(neighbour) != _context_scope(titles[static_cast<std::size_t>(i)])) {
        return {};
    }
    return core::utf8_prefix(text_member(neighbour, "new_text"), NEIGHBOR_CHARACTERS);
}

void _check_context_leak(std::string_view original, std::string_view proposed,
                         const std::array<std::string, 2>& neighbors) {
    const std::string original_form = leak_normal_form(original);
    const std::string proposed_form = leak_normal_form(proposed);
    for (const std::string& neighbour : neighbors) {
        const std::string part = core::py_strip(leak_normal_form(neighbour));
        if (core::code_point_count(part) >= MIN_LEAK_CHARACTERS &&
            core::py_split(part).size() >= 2 && proposed_form.find(part) != std::string::npos &&
            original_form.find(part) == std::string::npos) {
            throw LocalCheckError("В исправленный титр попал текст соседнего титра.");
        }
    }
}

std::vector<HintRecord> _spelling_hints(std::string_view text, const WordCandidates& provider) {
    std::vector<HintRecord> hints;
    std::set<std::string, std::less<>> seen;
    const auto& abbreviations = CYRILLIC_ABBREVIATIONS();
    for (const core::Pattern::Match& match : cyrillic_word_pattern().find_all(text)) {
        const std::string word(text.substr(match.start, match.end - match.start));
        const std::string key = core::unicode_lower(word);
        const std::size_t length = core::code_point_count(word);
        if (seen.count(key) != 0 || length < MIN_HINT_WORD || length > MAX_HINT_WORD ||
            word.find('-') != std::string::npos || abbreviations.count(word) != 0) {
            continue;
        }
        seen.insert(key);
        // A capitalised word inside a sentence is taken for a name; at the start of the
        // text, of a line or of a sentence every word has a capital.
        const bool opening = opens_line_or_sentence(text, match.start);
        if (starts_with_capital(word) && !all_capitals(word) && !opening) {
            continue;
        }
        // The provider's case rules read the letters' case: a short word in capitals and
        // mixed case go as written. A capital that only the position gave goes in small
        // letters, or the name rule would refuse every misspelt first word.
        const std::string& asked = opening && title_cased(word) ? key : word;
        std::optional<std::vector<std::string>> candidates =
            provider ? provider(asked) : _word_candidates(asked);
        if (candidates && !candidates->empty()) {
            hints.push_back(HintRecord{word, std::move(*candidates)});
            if (hints.size() == MAX_HINTS) {
                break;
            }
        }
    }
    return hints;
}

std::optional<std::vector<std::string>> _word_candidates(const std::string& word) {
    // The engine's one set of hints loads its dictionaries on the first word and keeps
    // them (or their absence) for the life of the process.
    return ru_hints::word_candidates(word);
}

} // namespace proof_pass
