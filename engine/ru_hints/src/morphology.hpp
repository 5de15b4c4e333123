// The Russian morphological analyser over the OpenCorpora dictionaries: the known-word
// lookup (an "е" of the word may stand for a dictionary "ё"), the dictionary readings of
// a word, and for a word the dictionary lacks the guesses by known prefix, by unknown
// prefix and by known suffix, ordered by the corpus probability of a tag given the word
// where the corpus has the word.
//
// Sections of morphology.cpp: loading and checking the files; dictionary lookups; the
// analyser units; parse().
#pragma once

#include "dawg.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ru_hints::detail {

// One grammatical tag of the dictionary's tag table.
struct Tag {
    std::string text;       // as the table writes it; the probability keys use it
    std::uint32_t identity; // equal for tags with the same grammemes in the same order
    bool productive = true; // holds none of the grammemes of closed word classes
    bool proper = false;    // holds a grammeme of PROPER_TAGS
    bool misspelt = false;  // holds "Erro", the mark of a misspelt form
    std::vector<std::string> grammemes;
};

inline constexpr std::int32_t NO_PARADIGM = -1;

// One inflection paradigm: per form a suffix id, then per form a tag id, then per form a
// paradigm prefix id.
struct Paradigm {
    std::vector<std::uint16_t> data;
    std::size_t forms() const noexcept { return data.size() / 3; }
};

// Takes the bytes of paradigms.array (a uint16 count, then per paradigm a uint16 length
// and that many uint16s, little-endian) and the sizes of the tables its ids index;
// returns the paradigms. Raises ValueError (offset attached) for a file that ends early
// or an id outside its table. Bytes after the last paradigm are ignored.
std::vector<Paradigm> read_paradigms(std::string_view bytes, std::size_t suffixes, std::size_t tags,
                                     std::size_t prefixes);

// One reading of a word.
struct Parse {
    std::u32string word;        // the form read (with the dictionary's ё where it has one)
    const Tag* tag = nullptr;   // owned by the Morphology
    std::u32string normal_form; // the lemma
    double score = 0;
    std::int32_t paradigm = NO_PARADIGM; // the innermost paradigm, when there is one
};

// How many readings the lookups for one word may decode in all. A real word and its
// variants stay far below; a dictionary that leads beyond is damaged, and the budget
// keeps such a file from costing seconds or gigabytes.
class ReadingBudget {
public:
    explicit ReadingBudget(std::size_t readings) noexcept : m_left(readings) {}
    // Takes `readings` from the budget; raises ValueError when it has fewer left.
    void spend(std::size_t readings);
    std::size_t left() const noexcept { return m_left; }

private:
    std::size_t m_left;
};

// The budget of one word's hints: its own readings and those of its variants (a word of
// the real dictionaries needs at most a few hundred).
inline constexpr std::size_t READINGS_PER_WORD = 1 << 14;

class Morphology {
public:
    // Takes the folder of the dictionary files; raises OSError kinds for files that
    // cannot be read and ValueError for files that are damaged or too large.
    static std::unique_ptr<Morphology> load(const std::filesystem::path& folder);

    // Takes a lower-case word; returns whether the dictionary holds it, an "е" of the
    // word standing for a dictionary "ё" where needed.
    bool word_is_known(std::u32string_view word) const;

    // Takes a lower-case word of the letters а to я and ё; returns its readings, the
    // preferred one first. Raises ValueError when the dictionary proves damaged or the
    // readings would pass the budget.
    std::vector<Parse> parse(std::u32string_view word, ReadingBudget& budget) const;
    std::vector<Parse> parse(std::u32string_view word) const;

    // Bytes held by the loaded tables, for the benchmarks' memory report.
    std::size_t table_bytes() const noexcept;

private:
    struct WordEntry {
        std::u32string key;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> forms; // paradigm, form index
    };
    struct Prediction {
        std::uint16_t count;
        std::uint16_t paradigm;
        std::uint16_t form;
    };
    struct SuffixEntry {
        std::u32string suffix;
        std::vector<Prediction> predictions;
    };
    using Seen = std::set<std::tuple<std::u32string, std::uint32_t, std::int32_t>>;
    using InnerParses = std::map<std::u32string, std::vector<Parse>, std::less<>>;

    Morphology() = default;

    std::vector<WordEntry> word_entries(std::u32string_view word, ReadingBudget& budget) const;
    std::vector<SuffixEntry> suffix_entries(std::size_t prefix_id, std::u32string_view end,
                                            ReadingBudget& budget) const;
    const Tag& tag_of(std::uint16_t paradigm, std::uint16_t form) const;
    std::u32string normal_form(std::uint16_t paradigm, std::uint16_t form,
                               const std::u32string& word) const;
    double probability(std::u32string_view word, const Tag& tag) const;

    std::vector<Parse> parse_with(std::u32string_view word, InnerParses& inner,
                                  ReadingBudget& budget) const;
    std::vector<Parse> dictionary_parses(std::u32string_view word, ReadingBudget& budget) const;
    std::vector<Parse> known_prefix_parses(std::u32string_view word, Seen& seen, InnerParses& inner,
                                           ReadingBudget& budget) const;
    std::vector<Parse> unknown_prefix_parses(std::u32string_view word, Seen& seen,
                                             ReadingBudget& budget) const;
    std::vector<Parse> known_suffix_parses(std::u32string_view word, Seen& seen,
                                           ReadingBudget& budget) const;

    std::vector<Tag> m_tags;
    Tag m_unknown_tag;
    std::vector<std::u32string> m_suffixes;
    std::vector<Paradigm> m_paradigms;
    std::vector<std::u32string> m_paradigm_prefixes;
    std::size_t m_max_suffix_length = 0;
    Dawg m_words;
    std::vector<Dawg> m_prediction_suffixes;
    std::optional<Dawg> m_probabilities;
};

} // namespace ru_hints::detail
