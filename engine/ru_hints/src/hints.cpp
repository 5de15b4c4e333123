// The hints for one word: the refusals, the known-word and name tests, and the ranking
// of the one-edit variants by cost and by how common they are.
#include "ru_hints/ru_hints.hpp"

#include "data_files.hpp"
#include "edits.hpp"
#include "frequency.hpp"
#include "morphology.hpp"
#include "text.hpp"

#include "core/errors.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <list>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace ru_hints {

namespace {

constexpr std::size_t MIN_WORD_LENGTH = 3;
constexpr std::size_t MAX_ABBREVIATION_LENGTH = 4;
constexpr std::u32string_view VOWELS = U"аеёиоуыэюя";
constexpr double LEMMA_SHARE = 10.0;

enum class LetterCase { Small, Capitals, Title, Mixed };

// The case of a word whose every letter is one of А to Я, Ё, а to я and ё.
LetterCase letter_case(std::u32string_view word) {
    const auto small = [](char32_t c) { return detail::is_russian_small(c); };
    if (std::all_of(word.begin(), word.end(), small)) {
        return LetterCase::Small;
    }
    if (std::all_of(word.begin(), word.end(),
                    [](char32_t c) { return detail::is_russian_capital(c); })) {
        return LetterCase::Capitals;
    }
    if (detail::is_russian_capital(word.front()) &&
        std::all_of(word.begin() + 1, word.end(), small)) {
        return LetterCase::Title;
    }
    return LetterCase::Mixed;
}

// The readings of a dictionary word form that count as real: known forms, not marked as
// misspelt.
std::vector<detail::Parse> valid_parses(const detail::Morphology& morph, std::u32string_view word,
                                        detail::ReadingBudget& budget) {
    if (!morph.word_is_known(word)) {
        return {};
    }
    std::vector<detail::Parse> valid;
    for (auto& parse : morph.parse(word, budget)) {
        if (morph.word_is_known(parse.word) && !parse.tag->misspelt) {
            valid.push_back(std::move(parse));
        }
    }
    return valid;
}

struct Ranked {
    int cost;
    double usage;
    std::string candidate;
};

} // namespace

struct SpellingHints::State {
    HintData data;
    bool morph_tried = false;
    std::unique_ptr<detail::Morphology> morph;
    bool spell_tried = false;
    std::unique_ptr<detail::FrequencyList> spell;

    using Entry = std::pair<std::string, std::vector<std::string>>;
    std::list<Entry> recent; // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> memo;
    std::size_t computed = 0;

    const detail::Morphology* get_morph() { return load_once(morph_tried, morph, data.morphology); }
    const detail::FrequencyList* get_spell() {
        return load_once(spell_tried, spell, data.frequency);
    }

    // Creating a component that cannot read its files leaves it out for good; anything
    // else passes on and the next word tries again.
    template <typename Component>
    static const Component* load_once(bool& tried, std::unique_ptr<Component>& component,
                                      const std::filesystem::path& path) {
        if (!tried) {
            try {
                component = Component::load(path);
            } catch (const core::OSError&) {
            } catch (const core::ValueError&) {
            }
            tried = true;
        }
        return component.get();
    }

    std::vector<std::string> compute(std::string_view word);
};

std::vector<std::string> SpellingHints::State::compute(std::string_view word) {
    const std::u32string letters = core::to_u32(word);
    if (letters.size() < MIN_WORD_LENGTH || letters.size() > MAX_WORD_LENGTH) {
        return {};
    }
    const std::string lower_text = core::unicode_lower(word);
    const std::u32string lower = core::to_u32(lower_text);
    if (lower.empty() || !std::all_of(lower.begin(), lower.end(),
                                      [](char32_t c) { return detail::is_russian_small(c); })) {
        return {};
    }
    // Every letter of `word` lower-cases to one of а to я and ё, so it is one of those
    // or one of their capitals.
    const LetterCase shape = letter_case(letters);
    if (shape == LetterCase::Mixed) {
        return {};
    }
    if (shape == LetterCase::Capitals && letters.size() <= MAX_ABBREVIATION_LENGTH) {
        return {};
    }
    if (lower.find_first_of(VOWELS) == std::u32string::npos) {
        return {};
    }

    const detail::Morphology* analyser = get_morph();
    const detail::FrequencyList* frequency = get_spell();
    const auto count = [frequency](std::string_view key) -> std::int64_t {
        return frequency != nullptr ? frequency->count(key) : 0;
    };

    detail::ReadingBudget budget(detail::READINGS_PER_WORD);
    if (analyser != nullptr) {
        if (!valid_parses(*analyser, lower, budget).empty()) {
            return {};
        }
        const auto guesses = analyser->parse(lower, budget);
        if (!guesses.empty() && std::all_of(guesses.begin(), guesses.end(),
                                            [](const auto& parse) { return parse.tag->proper; })) {
            return {};
        }
        if (shape == LetterCase::Title && !guesses.empty() && guesses.front().tag->proper) {
            return {};
        }
    } else if (frequency != nullptr && frequency->contains(lower_text)) {
        return {};
    }
    if (analyser == nullptr && frequency == nullptr) {
        return {};
    }

    std::vector<Ranked> ranked;
    for (auto& [variant, cost] : detail::edits_one(lower)) {
        std::string candidate = core::to_utf8(variant);
        std::int64_t lemma_frequency = 0;
        if (analyser != nullptr) {
            std::optional<std::int64_t> largest; // the largest count of a common lemma
            for (const auto& parse : valid_parses(*analyser, variant, budget)) {
                if (!parse.tag->proper) {
                    const std::int64_t lemma = count(core::to_utf8(parse.normal_form));
                    largest = largest ? std::max(*largest, lemma) : lemma;
                }
            }
            if (!largest) {
                continue;
            }
            lemma_frequency = *largest;
        } else if (!frequency->contains(candidate)) {
            continue;
        }
        const double usage = std::max(static_cast<double>(count(candidate)),
                                      static_cast<double>(lemma_frequency) / LEMMA_SHARE);
        ranked.push_back(Ranked{cost, usage, std::move(candidate)});
    }
    // Lowest cost first, then the most used, then the text in code-point order (the
    // byte order of UTF-8); the candidates differ, so the order is total.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return std::tie(a.cost, b.usage, a.candidate) < std::tie(b.cost, a.usage, b.candidate);
    });
    std::vector<std::string> hints;
    for (std::size_t i = 0; i < ranked.size() && i < MAX_CANDIDATES; ++i) {
        hints.push_back(std::move(ranked[i].candidate));
    }
    return hints;
}

SpellingHints::SpellingHints(HintData data) : m_state(std::make_unique<State>()) {
    m_state->data = std::move(data);
}

SpellingHints::~SpellingHints() = default;

std::vector<std::string> SpellingHints::word_candidates(std::string_view word) {
    core::require_utf8(word);
    // Longer words never get hints; keeping them out of the memo keeps a long text from
    // filling it (or memory) with copies of itself.
    if (core::code_point_count(word) > MAX_WORD_LENGTH) {
        return {};
    }
    State& state = *m_state;
    if (const auto found = state.memo.find(word); found != state.memo.end()) {
        state.recent.splice(state.recent.begin(), state.recent, found->second);
        return found->second->second;
    }
    std::vector<std::string> hints = state.compute(word);
    ++state.computed;
    state.recent.emplace_front(std::string(word), hints);
    state.memo.emplace(state.recent.front().first, state.recent.begin());
    if (state.recent.size() > RESULT_MEMO_SIZE) {
        state.memo.erase(state.recent.back().first);
        state.recent.pop_back();
    }
    return hints;
}

void SpellingHints::require_frequency_list() const {
    detail::require_regular_file(m_state->data.frequency);
}

bool SpellingHints::has_morphology() {
    return m_state->get_morph() != nullptr;
}

bool SpellingHints::has_frequency() {
    return m_state->get_spell() != nullptr;
}

std::size_t SpellingHints::computed_results() const noexcept {
    return m_state->computed;
}

std::vector<std::pair<std::string, int>> edits_one(std::string_view word) {
    std::vector<std::pair<std::string, int>> variants;
    for (auto& [variant, cost] : detail::edits_one(core::to_u32(word))) {
        variants.emplace_back(core::to_utf8(variant), cost);
    }
    return variants;
}

} // namespace ru_hints
