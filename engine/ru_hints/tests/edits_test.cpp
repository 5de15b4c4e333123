/*
 * Pins down ru_hints::edits_one, which returns pairs of a variant and its cost for a word. The
 * table-driven cases turn that list into a map and look up one variant, with nothing standing for
 * a variant that must not appear. The other tests read the returned list as a whole to fix its
 * size, order, shortest variant and refusal of malformed UTF-8.
 */
#include "ru_hints/ru_hints.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using test_support::PrintTo;

// Fails the test when a variant comes twice; emplace keeps the first cost then, and the loop goes
// on to report further repeats.
std::map<std::string, int> variants_of(const std::string& word) {
    std::map<std::string, int> costs;
    for (const auto& [variant, cost] : ru_hints::edits_one(word)) {
        EXPECT_TRUE(costs.emplace(variant, cost).second) << "repeated " << variant;
    }
    return costs;
}

// Absence needs its own value because 0 is a real cost: from "кот", "кат" costs 0 while "кт" is no
// variant.
std::optional<int> cost_of(const std::map<std::string, int>& costs, const std::string& variant) {
    const auto found = costs.find(variant);
    if (found == costs.end()) {
        return std::nullopt;
    }
    return found->second;
}

struct CostCase {
    const char* name;
    const char* word;
    const char* variant;
    std::optional<int> cost; // nothing: not a variant at all
};

class EditCost : public testing::TestWithParam<CostCase> {};

TEST_P(EditCost, IsTheCheapestEditThatGivesTheVariant) {
    const auto& row = GetParam();
    EXPECT_EQ(cost_of(variants_of(row.word), row.variant), row.cost);
}

// Deleting a letter costs 1 beside its equal and 4 elsewhere: "ссора" gives "сора" for 1 but
// "ссоа" for 4. An inserted "к" costs 2, yet a soft or hard sign added at the end is free.
INSTANTIATE_TEST_SUITE_P(
    EditsOne, EditCost,
    testing::Values(
        CostCase{"confused_vowels", "кот", "кат", 0}, CostCase{"confused_voicing", "кот", "код", 0},
        CostCase{"other_letter", "кот", "кит", 3}, CostCase{"swap_first", "кот", "окт", 1},
        CostCase{"swap_last", "кот", "кто", 1}, CostCase{"soft_sign_at_end", "кот", "коть", 0},
        CostCase{"hard_sign_at_end", "кот", "котъ", 0},
        CostCase{"other_insertion", "кот", "ккот", 2},
        CostCase{"no_two_letter_deletion", "кот", "кт", std::nullopt},
        CostCase{"doubled_letter_deleted", "ссора", "сора", 1},
        CostCase{"single_letter_deleted", "ссора", "ссоа", 4},
        CostCase{"vowel_swap_free", "ссора", "ссара", 0}, CostCase{"swap", "ссора", "сосра", 1},
        CostCase{"sign_replacing_a_vowel", "ссора", "ссорь", 3},
        CostCase{"tripled_letter", "ссора", "сссора", 2},
        CostCase{"swap_of_equal_letters_is_the_word", "ссора", "ссора", std::nullopt},
        CostCase{"ie_to_yo", "лес", "лёс", 0}, CostCase{"i_to_yo", "лис", "лёс", 3},
        CostCase{"short_i_to_i", "мой", "мои", 0}, CostCase{"sha_to_shcha", "шум", "щум", 0},
        CostCase{"sha_to_zhe", "шум", "жум", 0}, CostCase{"i_to_e_to_ee", "мир", "мэр", 0},
        CostCase{"yo_to_i_not_free", "мёр", "мир", 3},
        CostCase{"soft_sign_deleted", "конь", "кон", 4},
        CostCase{"soft_sign_beside_itself", "коньь", "конь", 1},
        CostCase{"letter_outside_the_alphabet", "кіт", "кит", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EditsOne, ThreeLetterWordHasNoDeletionsAndExactlyTheKnownCount) {
    const auto costs = variants_of("кот");
    // 96 substitutions, 2 swaps and 129 distinct insertions (132 less three that arise twice).
    EXPECT_EQ(costs.size(), 227u);
    for (const auto& [variant, cost] : costs) {
        EXPECT_GE(core::code_point_count(variant), 3u) << variant;
    }
}

TEST(EditsOne, VariantsStayWithinTheBoundForTheLongestWord) {
    const std::string word = "превысокомногорассмотрительн"; // 28 letters
    // The bound below is worked out for 28 letters, counted as code points since each of these
    // letters takes two bytes.
    ASSERT_EQ(core::code_point_count(word), 28u);
    const auto variants = ru_hints::edits_one(word);
    // A word of n letters has at most n deletions, n - 1 swaps, 32n substitutions and 33(n + 1)
    // insertions, 67n + 32 in all, so 1908 here before repeats are merged.
    EXPECT_LE(variants.size(), 67u * 28u + 32u);
    EXPECT_GT(variants.size(), 1800u);
}

TEST(EditsOne, OrderFollowsFirstAppearance) {
    const auto variants = ru_hints::edits_one("кот");
    ASSERT_FALSE(variants.empty());
    // The deletion at position 0 leaves two letters, so its first substitution leads;
    // the last insertion after the end closes.
    EXPECT_EQ(variants.front().first, "аот");
    EXPECT_EQ(variants.back().first, "котя");
}

// One insertion brings the empty word to one letter and "я" to two, still short of the three a
// variant needs.
TEST(EditsOne, ShortWordsGiveOnlyWhatIsLongEnough) {
    EXPECT_TRUE(ru_hints::edits_one("").empty());
    EXPECT_TRUE(ru_hints::edits_one("я").empty());
    const auto two = ru_hints::edits_one("да");
    EXPECT_EQ(two.size(), 3u * 33u - 2u); // insertions only; "дда" and "даа" arise twice
}

TEST(EditsOne, RefusesTextThatIsNotUtf8) {
    EXPECT_THROW(ru_hints::edits_one("\xff\xfe"), core::UnicodeDecodeError);
}

} // namespace
