/*
 * Builds the one-edit variants of a word and prices each edit. edits_one() works on code points,
 * so one index is one letter, and hands every text it makes to Variants, which filters, merges and
 * keeps the order of arrival. similar_letters() decides from the confusion groups whether a
 * replacement is free.
 */
#include "edits.hpp"

#include "ru_hints/ru_hints.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <unordered_map>

namespace ru_hints::detail {

namespace {

constexpr std::size_t MIN_VARIANT_LENGTH = 3;

// In "касса" dropping either "с" gives "каса" at cost 1, while dropping "к" costs 4.
constexpr int DELETE_REPEATED = 1;
constexpr int DELETE_OTHER = 4;
constexpr int REPLACE_SIMILAR = 0;
constexpr int REPLACE_OTHER = 3;
constexpr int SWAP = 1;
constexpr int INSERT_SIGN = 0;
constexpr int INSERT_OTHER = 2;

// Decoded from UTF-8 on the first call and shared by later ones, as the loops need whole letters
// rather than bytes.
const std::u32string& alphabet() {
    static const std::u32string letters = core::to_u32(ALPHABET);
    return letters;
}

const std::vector<std::u32string>& groups() {
    static const std::vector<std::u32string> decoded = [] {
        std::vector<std::u32string> out;
        for (const auto group : CONFUSION_GROUPS) {
            out.push_back(core::to_u32(group));
        }
        return out;
    }();
    return decoded;
}

class Variants {
public:
    // For a word of alphabet letters, each one brings 1 deletion, 32 replacements, 1 swap and 33
    // insertions; the place after the end adds 33 insertions and the last letter has no swap,
    // hence 32 more.
    explicit Variants(std::u32string_view word) : m_word(word) {
        // 67 variants a letter plus 32 at most, before equal ones merge.
        m_order.reserve(67 * word.size() + 32);
        m_index.reserve(67 * word.size() + 32);
    }

    void add(std::u32string candidate, int cost) {
        if (candidate.size() < MIN_VARIANT_LENGTH || candidate == m_word) {
            return;
        }
        // The index maps a text to its position in m_order. The key is copied here, which leaves
        // the candidate intact for the move below.
        const auto [found, inserted] = m_index.try_emplace(candidate, m_order.size());
        if (inserted) {
            m_order.emplace_back(std::move(candidate), cost);
        } else {
            int& held = m_order[found->second].second;
            held = std::min(held, cost);
        }
    }

    // Call last: m_index still holds positions of the entries moved away.
    std::vector<std::pair<std::u32string, int>> take() { return std::move(m_order); }

private:
    // A view only, so the word must outlive this object.
    std::u32string_view m_word;
    std::vector<std::pair<std::u32string, int>> m_order;
    std::unordered_map<std::u32string, std::size_t> m_index;
};

} // namespace

// Both letters must share one group; similarity does not chain. "а" and "о" match, but "ё" and "и"
// do not, although each is grouped with "е".
bool similar_letters(char32_t a, char32_t b) noexcept {
    return std::any_of(groups().begin(), groups().end(), [&](const std::u32string& group) {
        return group.find(a) != std::u32string::npos && group.find(b) != std::u32string::npos;
    });
}

std::vector<std::pair<std::u32string, int>> edits_one(std::u32string_view word) {
    Variants variants(word);
    const std::size_t n = word.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t letter = word[i];
        const bool repeated =
            (i > 0 && word[i - 1] == letter) || (i + 1 < n && word[i + 1] == letter);

        std::u32string deleted(word);
        deleted.erase(i, 1);
        variants.add(std::move(deleted), repeated ? DELETE_REPEATED : DELETE_OTHER);

        for (const char32_t other : alphabet()) {
            if (other == letter) {
                continue;
            }
            std::u32string replaced(word);
            replaced[i] = other;
            variants.add(std::move(replaced),
                         similar_letters(letter, other) ? REPLACE_SIMILAR : REPLACE_OTHER);
        }

        if (i + 1 < n) {
            std::u32string swapped(word);
            // Swapping two equal letters gives the word back, which add() drops.
            std::swap(swapped[i], swapped[i + 1]);
            variants.add(std::move(swapped), SWAP);
        }
    }
    // Runs one place past the last letter to append too. A word of two letters gets variants only
    // from this loop, and a shorter one gets none.
    for (std::size_t i = 0; i <= n; ++i) {
        for (const char32_t letter : alphabet()) {
            std::u32string inserted(word);
            inserted.insert(i, 1, letter);
            variants.add(std::move(inserted),
                         letter == U'ь' || letter == U'ъ' ? INSERT_SIGN : INSERT_OTHER);
        }
    }
    return variants.take();
}

} // namespace ru_hints::detail
