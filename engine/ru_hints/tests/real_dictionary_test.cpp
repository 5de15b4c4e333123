// The hints over the installed dictionaries: the OpenCorpora dictionaries that
// scripts/setup unpacks, and the frequency list where the shared data folder has it.
#include "ru_hints/ru_hints.hpp"

#include "text.hpp"

#include "case_name.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using Hints = std::vector<std::string>;

const std::filesystem::path DATA = ONDRIVEL_TEST_ENGINE_DATA;

ru_hints::HintData installed(bool frequency) {
    return {DATA / "ru_morphology",
            frequency ? DATA / "ru_frequency" / "ru.json.gz" : DATA / "no-frequency-list"};
}

struct RealCase {
    const char* name;
    const char* word;
    const char* best; // the first hint with both components; nullptr: no hints at all
};

class RealHints : public testing::TestWithParam<RealCase> {
protected:
    static void SetUpTestSuite() {
        with_frequency = new ru_hints::SpellingHints(installed(true));
        analyser_only = new ru_hints::SpellingHints(installed(false));
    }
    static void TearDownTestSuite() {
        delete with_frequency;
        delete analyser_only;
    }
    void SetUp() override {
        ASSERT_TRUE(analyser_only->has_morphology())
            << "the morphology dictionaries are missing from " << DATA
            << "; run scripts/setup and build again";
    }
    static ru_hints::SpellingHints* with_frequency;
    static ru_hints::SpellingHints* analyser_only;
};

ru_hints::SpellingHints* RealHints::with_frequency = nullptr;
ru_hints::SpellingHints* RealHints::analyser_only = nullptr;

// Hints are small Russian letters only, at most five.
void expect_hint_shape(const Hints& hints) {
    EXPECT_LE(hints.size(), ru_hints::MAX_CANDIDATES);
    for (const auto& hint : hints) {
        const auto letters = core::to_u32(hint);
        EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), ru_hints::detail::is_russian_small))
            << hint;
    }
}

TEST_P(RealHints, BestHintWithTheFrequencyList) {
    const auto& row = GetParam();
    if (!with_frequency->has_frequency()) {
        GTEST_SKIP() << "no frequency list in " << DATA;
    }
    const Hints hints = with_frequency->word_candidates(row.word);
    if (row.best == nullptr) {
        EXPECT_EQ(hints, Hints{});
    } else {
        ASSERT_FALSE(hints.empty());
        EXPECT_EQ(hints.front(), row.best);
        expect_hint_shape(hints);
    }
}

TEST_P(RealHints, SameHintAmongThoseOfTheAnalyserAlone) {
    const auto& row = GetParam();
    const Hints hints = analyser_only->word_candidates(row.word);
    if (row.best == nullptr) {
        EXPECT_EQ(hints, Hints{});
    } else {
        EXPECT_NE(std::find(hints.begin(), hints.end(), row.best), hints.end());
        expect_hint_shape(hints);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installed, RealHints,
    testing::Values(
        RealCase{"malako", "малоко", "молоко"}, RealCase{"sdes", "сдесь", "здесь"},
        RealCase{"izvenite", "извените", "извините"},
        RealCase{"pozhalusta", "пожалуста", "пожалуйста"}, RealCase{"zdelat", "зделать", "сделать"},
        RealCase{"sabaka", "сабака", "собака"}, RealCase{"karova", "карова", "корова"},
        RealCase{"neudachno", "неудачьно", "неудачно"}, RealCase{"title_case", "Малоко", "молоко"},
        RealCase{"capitals", "МАЛОКО", "молоко"},
        // Known forms, with е written for ё too.
        RealCase{"known_noun", "молоко", nullptr}, RealCase{"known_inflection", "стали", nullptr},
        RealCase{"known_with_yo", "ёлка", nullptr}, RealCase{"ie_for_yo", "елка", nullptr},
        RealCase{"ie_for_yo_in_a_verb", "пришел", nullptr},
        // Names, guessed names and abbreviations.
        RealCase{"city", "Москва", nullptr}, RealCase{"city_small", "москва", nullptr},
        RealCase{"first_name", "Иван", nullptr}, RealCase{"surname_form", "Пушкину", nullptr},
        RealCase{"guessed_name", "Антанина", nullptr},
        // A capitalised word whose best guess is a name gets none, the same word in
        // small letters does: the case rules read the word as written.
        RealCase{"capitalised_name_guess", "Васелий", nullptr},
        RealCase{"same_word_small", "васелий", "веселий"},
        RealCase{"guessed_patronymic", "Тарантинович", nullptr},
        RealCase{"short_abbreviation", "МВД", nullptr}, RealCase{"four_capitals", "НАТО", nullptr},
        RealCase{"known_abbreviation", "ЮНЕСКО", nullptr},
        // Refused by their letters.
        RealCase{"hyphenated", "что-то", nullptr}, RealCase{"mixed_case", "прЕвет", nullptr},
        RealCase{"too_long", "превысокомногорассмотрительствующий", nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RealHintsOrder, AnalyserAloneRanksByCostThenText) {
    ru_hints::SpellingHints hints(installed(false));
    EXPECT_EQ(hints.word_candidates("малоко"), (Hints{"малого", "молоко", "малок"}));
    EXPECT_EQ(hints.word_candidates("сдесь"), (Hints{"здесь", "свесь", "смесь", "спесь"}));
}

TEST(RealHintsOrder, FrequencyAloneOffersOnlyListedWords) {
    ru_hints::SpellingHints hints({DATA / "no-morphology", DATA / "ru_frequency" / "ru.json.gz"});
    if (!hints.has_frequency()) {
        GTEST_SKIP() << "no frequency list in " << DATA;
    }
    EXPECT_EQ(hints.word_candidates("малоко"), Hints{"молоко"});
    // Without the analyser only the list decides what is known: "елка" is not in it.
    EXPECT_EQ(hints.word_candidates("елка"), (Hints{"белка", "ела"}));
    // Four capitals are an abbreviation; the same letters in small ones are not.
    EXPECT_EQ(hints.word_candidates("НАТО"), Hints{});
    EXPECT_FALSE(hints.word_candidates("нато").empty());
}

} // namespace
