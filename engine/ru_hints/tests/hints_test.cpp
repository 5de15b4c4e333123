#include "tiny_morphology.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/text_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using test_support::TinyData;
using Hints = std::vector<std::string>;

enum Components { BOTH, ANALYSER_ONLY, FREQUENCY_ONLY, NEITHER };

struct HintCase {
    const char* name;
    Components components;
    const char* word;
    Hints hints;
};

class TinyHints : public testing::TestWithParam<HintCase> {
protected:
    static void SetUpTestSuite() { data = new TinyData(); }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }
    static ru_hints::HintData sources(Components components) {
        return data->with(components == BOTH || components == ANALYSER_ONLY,
                          components == BOTH || components == FREQUENCY_ONLY);
    }
    static TinyData* data;
};

TinyData* TinyHints::data = nullptr;

TEST_P(TinyHints, GiveTheRankedCandidates) {
    const auto& row = GetParam();
    ru_hints::SpellingHints hints(sources(row.components));
    EXPECT_EQ(hints.word_candidates(row.word), row.hints);
}

INSTANTIATE_TEST_SUITE_P(
    Ranking, TinyHints,
    testing::Values(
        // How the two components shape the result.
        HintCase{"both_rank_by_usage", BOTH, "малоко", {"молоко", "малого"}},
        HintCase{"analyser_alone_ranks_by_cost_then_text",
                 ANALYSER_ONLY,
                 "малоко",
                 {"малого", "молоко"}},
        HintCase{"list_alone_offers_only_its_words",
                 FREQUENCY_ONLY,
                 "малоко",
                 {"молоко", "малого", "малоке"}},
        HintCase{"neither_gives_nothing", NEITHER, "малоко", {}},
        HintCase{"list_alone_refuses_its_own_words", FREQUENCY_ONLY, "малый", {}},
        HintCase{"analyser_refuses_inflected_forms", ANALYSER_ONLY, "малого", {}},
        // A lemma count of 25 gives usage 2.5: between 3 and 2; equal usage by text.
        HintCase{"lemma_usage_is_a_tenth", BOTH, "бака", {"пака", "бока", "бага", "бако"}},
        // ё sorts after я; an "е" is known through its "ё" form.
        HintCase{"yo_after_ya", ANALYSER_ONLY, "пел", {"епел", "япел", "ёпел"}},
        // Names: never a candidate when every reading is one; kept with another reading.
        HintCase{"name_only_candidate_dropped", BOTH, "риза", {"роза"}},
        HintCase{"title_case_name_guess_refused", BOTH, "Гриза", {}},
        HintCase{"same_word_in_small_letters", BOTH, "гриза", {"гроза"}},
        HintCase{"capitals_are_not_title_case", BOTH, "ГРИЗА", {"гроза"}},
        HintCase{"all_guesses_surnames", BOTH, "сидрова", {}},
        HintCase{"unguessed_neighbour", BOTH, "сидрову", {"сидрово"}},
        // Forms marked as misspelt are not real words, on either side.
        HintCase{"misspelt_form_gets_hints", BOTH, "ложить", {"ложит"}},
        // Refusals before any lookup.
        HintCase{"two_letters", BOTH, "ко", {}}, HintCase{"three_letters", BOTH, "кат", {"кот"}},
        HintCase{"twenty_eight_letters",
                 BOTH,
                 "фававававававававававававава",
                 {"вававававававававававававава"}},
        HintCase{"twenty_nine_letters", BOTH, "вавававававававававававававаь", {}},
        HintCase{"latin_letter", BOTH, "малокo", {}}, HintCase{"digit", BOTH, "малоко1", {}},
        HintCase{"hyphen", BOTH, "мало-ко", {}},
        HintCase{"cyrillic_outside_russian", BOTH, "малокі", {}},
        HintCase{"capital_inside", BOTH, "маЛоко", {}},
        HintCase{"capital_at_end", BOTH, "малокО", {}},
        HintCase{"title_case", BOTH, "Малоко", {"молоко", "малого"}},
        HintCase{"capitals", BOTH, "МАЛОКО", {"молоко", "малого"}},
        HintCase{"four_capitals", BOTH, "МАСТ", {}},
        HintCase{"four_small_letters", BOTH, "маст", {"мост"}},
        HintCase{"five_capitals", BOTH, "МАСТЫ", {"мосты"}},
        HintCase{"no_vowel", BOTH, "всплск", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TinyHints, ResultsAreMemoisedAndTheOldestDropped) {
    ru_hints::SpellingHints hints(sources(BOTH));
    const Hints first = hints.word_candidates("малоко");
    EXPECT_EQ(hints.computed_results(), 1u);
    EXPECT_EQ(hints.word_candidates("малоко"), first);
    EXPECT_EQ(hints.computed_results(), 1u);
    // Another spelling is another entry.
    EXPECT_EQ(hints.word_candidates("Малоко"), first);
    EXPECT_EQ(hints.computed_results(), 2u);
    // Reading an entry makes it recent; 4095 new words then push out only "Малоко".
    for (std::size_t i = 0; i < ru_hints::RESULT_MEMO_SIZE - 1; ++i) {
        hints.word_candidates("w" + std::to_string(i));
        if (i == 0) {
            hints.word_candidates("малоко");
        }
    }
    const std::size_t before = hints.computed_results();
    hints.word_candidates("малоко");
    EXPECT_EQ(hints.computed_results(), before);
    hints.word_candidates("Малоко");
    EXPECT_EQ(hints.computed_results(), before + 1);
}

TEST_F(TinyHints, WordsTooLongForHintsStayOutOfTheMemo) {
    ru_hints::SpellingHints hints(sources(BOTH));
    hints.word_candidates("малоко");
    const std::string long_word(ru_hints::MAX_WORD_LENGTH + 1, 'a');
    for (std::size_t i = 0; i < ru_hints::RESULT_MEMO_SIZE; ++i) {
        EXPECT_TRUE(hints.word_candidates(long_word + std::to_string(i)).empty());
    }
    hints.word_candidates("малоко");
    EXPECT_EQ(hints.computed_results(), 1u);
}

TEST(HintComponents, LoadOnTheFirstWordThatReachesThemAndStay) {
    test_support::TempDir folder;
    const ru_hints::HintData data{folder / "morphology", folder / "ru.json.gz"};
    ru_hints::SpellingHints hints(data);
    // A word refused by its letters reads nothing: the files may come later.
    EXPECT_TRUE(hints.word_candidates("ко").empty());
    test_support::tiny_dictionary().write(data.morphology);
    EXPECT_EQ(hints.word_candidates("малоко"), (Hints{"малого", "молоко"}));
    // Once loaded, the analyser stays; the list, absent at that first word, stays absent.
    std::filesystem::remove_all(data.morphology);
    test_support::write_bytes(data.frequency,
                              test_support::frequency_file(test_support::tiny_frequencies()));
    EXPECT_TRUE(hints.has_morphology());
    EXPECT_FALSE(hints.has_frequency());
    EXPECT_EQ(hints.word_candidates("бака"), (Hints{"бага", "бако", "бока", "пака"}));
}

TEST_F(TinyHints, FrequencyListRequiredAsARegularFile) {
    EXPECT_NO_THROW(ru_hints::SpellingHints(sources(BOTH)).require_frequency_list());
    EXPECT_THROW(ru_hints::SpellingHints(sources(ANALYSER_ONLY)).require_frequency_list(),
                 core::FileNotFoundError);
    // A folder in the file's place is no list either.
    EXPECT_THROW(ru_hints::SpellingHints({data->data.morphology, data->data.morphology})
                     .require_frequency_list(),
                 core::FileNotFoundError);
}

// The hints lower-case a word, and the frequency list its whole text, with core's full
// Unicode lower case; these are the mappings they rely on.
struct LowerCase {
    const char* name;
    const char* text;
    const char* lower;
};

class HintLowerCase : public testing::TestWithParam<LowerCase> {};

TEST_P(HintLowerCase, IsCoresFullUnicodeLowerCase) {
    EXPECT_EQ(core::unicode_lower(GetParam().text), GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, HintLowerCase,
    testing::Values(LowerCase{"russian_capitals_and_yo", "МОЛОКО Ёж", "молоко ёж"},
                    LowerCase{"title_case", "Малоко", "малоко"},
                    // Cyrillic letters outside Russian stay outside а to я and ё.
                    LowerCase{"other_cyrillic", "ЇЖАК Ў", "їжак ў"},
                    // A capital that lowers to two characters lengthens the word.
                    LowerCase{"expanding_capital", "İ", "i\xcc\x87"},
                    LowerCase{"final_sigma", "ΟΔΟΣ ΣΑ", "οδος σα"},
                    // Not the Turkish dotless i: the mapping ignores every locale.
                    LowerCase{"latin_without_locale", "ABC I", "abc i"},
                    // The list's escapes stay the same characters: only their hex digits lower.
                    LowerCase{"json_escape", "{\"\\u041C\": 1}", "{\"\\u041c\": 1}"},
                    LowerCase{"sharp_s_kept", "Straße", "straße"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TinyHints, RefusesTextThatIsNotUtf8) {
    ru_hints::SpellingHints hints(sources(BOTH));
    EXPECT_THROW(hints.word_candidates("мал\xd0"), core::UnicodeDecodeError);
}

} // namespace
