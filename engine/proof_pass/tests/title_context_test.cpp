/*
 * Checks how a title's surroundings and spelling hints are worked out: neighbour texts are picked
 * from a JSON list, a proposal that has copied a neighbour is refused, and eligible words are
 * looked up and turned into hint records. Most hint tests pass in their own provider, which shows
 * the words asked and their order without a dictionary. The tests at the end use the engine's own
 * lookup and need the installed morphology dictionaries; the exact candidate lists also need the
 * frequency list and are skipped without it.
 */
#include "engine_dictionaries.hpp"
#include "proof_pass/rules.hpp"
#include "proof_pass/title_context.hpp"
#include "test_cases.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using core::Json;
using proof_pass::HintRecord;
using proof_pass_tests::CaseName;

// Builds a title whose timeline name is fixed, so two items differ in scope only by their sequence
// file. A null text leaves the key out altogether; any other JSON value is stored as it is, which
// lets a test pass a number.
Json item(const char* scope, const Json& text) {
    Json title = Json::object();
    title["sequence_file"] = scope;
    title["timeline_name"] = "Таймлайн";
    if (!text.is_null()) {
        title["new_text"] = text;
    }
    return title;
}

TEST(Neighbor, OnlyTitlesOfTheSameScopeAreNeighbours) {
    const Json titles =
        Json::array({item("a", "один"), item("a", "два"), item("b", "три"), item("a", nullptr),
                     item("a", 5), item("a", std::string(301, 'x'))});
    // Before the first title and, further down, after the last one there is no neighbour, and the
    // answer is an empty text, not an error.
    EXPECT_EQ(proof_pass::_neighbor(titles, 0, -1), "");
    EXPECT_EQ(proof_pass::_neighbor(titles, 0, +1), "два");
    EXPECT_EQ(proof_pass::_neighbor(titles, 1, -1), "один");
    EXPECT_EQ(proof_pass::_neighbor(titles, 1, +1), ""); // another scope comes next
    EXPECT_EQ(proof_pass::_neighbor(titles, 2, -1), "");
    EXPECT_EQ(proof_pass::_neighbor(titles, 4, -1), "");  // no new_text
    EXPECT_EQ(proof_pass::_neighbor(titles, 3, +1), "5"); // a number as text
    // The last text has 301 letters, one over the limit, and comes back cut to 300.
    EXPECT_EQ(proof_pass::_neighbor(titles, 4, +1), std::string(300, 'x'));
    EXPECT_EQ(proof_pass::_neighbor(titles, 5, +1), "");
    // An entry that is not an object raises an error instead of counting as a title without text.
    EXPECT_THROW(proof_pass::_neighbor(Json::array({1, 2}), 0, +1), core::TypeError);
}

TEST(ContextScope, IsTheTwoTextsWithEmptyForAbsent) {
    EXPECT_EQ(proof_pass::_context_scope(Json::object()), (std::pair<std::string, std::string>{}));
    // A number is turned into its text, and a null value gives the same empty string as a missing
    // key.
    EXPECT_EQ(proof_pass::_context_scope(Json{{"sequence_file", 7}, {"timeline_name", nullptr}}),
              (std::pair<std::string, std::string>{"7", ""}));
    EXPECT_THROW(proof_pass::_context_scope(Json::array()), core::TypeError);
}

struct LeakCase {
    const char* name;
    const char* original;
    const char* proposed;
    const char* previous;
    const char* next;
    // True when the check must throw, false when it must return quietly.
    bool refused;
};

class ContextLeak : public testing::TestWithParam<LeakCase> {};

TEST_P(ContextLeak, RefusesANeighbourCopiedIntoTheProposal) {
    const LeakCase& c = GetParam();
    // The order is previous, then next; the table fills one of them and leaves the other empty to
    // stand for no neighbour.
    const std::array<std::string, 2> neighbors{c.previous, c.next};
    if (!c.refused) {
        EXPECT_NO_THROW(proof_pass::_check_context_leak(c.original, c.proposed, neighbors));
        return;
    }
    try {
        proof_pass::_check_context_leak(c.original, c.proposed, neighbors);
        // Reached only when the check returned without throwing. An exception of another type is
        // not caught below and fails the test as well.
        FAIL() << "not refused";
    } catch (const proof_pass::LocalCheckError& refused) {
        EXPECT_STREQ(refused.what(), "В исправленный титр попал текст соседнего титра.");
    }
}

// The comparison ignores letter case and treats a run of white space as one blank, so "  СЛЕДУЮЩИЙ
// титр\nздесь " is found in "привет следующий титр здесь". Two words are enough for a refusal if
// long enough, as "Вчерашний титр" shows; "да нет" is too short, and "превосходительство" is long
// but a single word. A neighbour's text that the original title already held is no leak.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, ContextLeak,
    testing::Values(
        LeakCase{"next_copied", "Привет.", "Привет. Следующий титр здесь", "",
                 "Следующий титр здесь", true},
        LeakCase{"previous_copied", "Привет.", "Вчерашний титр. Привет.", "Вчерашний титр", "",
                 true},
        LeakCase{"white_space_and_case_differ", "Привет", "привет следующий титр здесь", "",
                 "  СЛЕДУЮЩИЙ   титр\nздесь ", true},
        LeakCase{"neighbour_too_short", "Ну", "Ну да нет", "", "да нет", false},
        LeakCase{"single_word", "Ваше", "Ваше превосходительство", "", "превосходительство", false},
        LeakCase{"already_in_title", "Следующий титр здесь, да", "Следующий титр здесь, да!", "",
                 "Следующий титр здесь", false},
        LeakCase{"not_in_proposal", "Привет", "Привет!", "Совсем другой титр", "", false}),
    CaseName{});

// A provider that flags the words of `flagged` and remembers every lookup.
struct Provider {
    std::set<std::string> flagged;
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, so the provider must outlive it and
    // must not be moved meanwhile. Each call is recorded before it is answered, so words without
    // candidates show up in the list too.
    proof_pass::WordCandidates function() {
        return [this](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked.push_back(word);
            if (flagged.count(word) == 0) {
                // Two ways of offering nothing: "пустое" gets no answer at all, any other
                // unflagged word gets an empty list.
                return word == "пустое" ? std::optional<std::vector<std::string>>{}
                                        : std::vector<std::string>{};
            }
            return std::vector<std::string>{word + "-1", word + "-2"};
        };
    }
};

TEST(SpellingHints, LooksUpEligibleWordsOnceAndKeepsTheFirstSpelling) {
    Provider provider{{"ОШИБКА", "превет", "гибдд", "ЁЛКА"}, {}};
    const std::vector<HintRecord> hints = proof_pass::_spelling_hints(
        "Превет Москва и москва, ОШИБКА ошибка ГИБДД гибдд кое-как кот ЁЛКА пустое "
        "оченьдлинноесловоизбольшечембукв",
        provider.function());
    // A capitalised word inside the text is a name: neither it nor its later lower-case
    // form is looked up; a listed abbreviation is not looked up, its lower case is; short,
    // hyphenated and over-long words never are. The provider gets each word as first
    // written, its letter case included, but for the capital of the first word.
    EXPECT_EQ(provider.asked,
              (std::vector<std::string>{"превет", "ОШИБКА", "гибдд", "ЁЛКА", "пустое"}));
    // Five words were asked but "пустое" got no answer, which leaves four hints. The assertion
    // ends the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(hints.size(), 4u);
    // The record keeps the word as the title spells it, "Превет", while its candidates come from
    // the lookup of "превет".
    EXPECT_EQ(hints[0], (HintRecord{"Превет", {"превет-1", "превет-2"}}));
    EXPECT_EQ(hints[1].word, "ОШИБКА");
    EXPECT_EQ(hints[2].word, "гибдд");
    EXPECT_EQ(hints[3].word, "ЁЛКА");
    // Comparing the dumped text pins the key order and the compact form as well as the values.
    EXPECT_EQ(hints[0].to_json().dump(),
              R"({"word":"Превет","candidates":["превет-1","превет-2"]})");
}

struct OpeningCase {
    const char* name;
    const char* text;
    std::vector<std::string> asked; // the provider's lookups, in order
};

class OpeningWords : public testing::TestWithParam<OpeningCase> {};

TEST_P(OpeningWords, AreAskedInSmallLettersAndNamesInsideASentenceNotAtAll) {
    const OpeningCase& c = GetParam();
    // Nothing is flagged, so the call yields no hints to check; the recorded lookups are the
    // result under test.
    Provider provider;
    proof_pass::_spelling_hints(c.text, provider.function());
    EXPECT_EQ(provider.asked, c.asked);
}

// A capitalised word opens a sentence at the start of the text, after a line end, or after a
// sentence end followed by a blank; leading dashes, quotes and blanks do not hide that position.
// Its capital is then lowered for the lookup. "Тихо.Сдесь" has no blank after the stop, so "Сдесь"
// counts as a name and is not asked. U+2028 acts as a line end and U+00A0 as a blank. "не" is
// missing from the first row's lookups because it is too short.
INSTANTIATE_TEST_SUITE_P(
    Positions, OpeningWords,
    testing::Values(
        OpeningCase{"start_of_text", "Пожалуста, не уходи", {"пожалуста", "уходи"}},
        OpeningCase{"after_leading_blanks", " \t Сдесь", {"сдесь"}},
        OpeningCase{"after_a_dialogue_dash", "— Сдесь холодно.", {"сдесь", "холодно"}},
        OpeningCase{"after_a_hyphen_and_a_quote", "-«Сдесь»", {"сдесь"}},
        OpeningCase{"second_line", "Привет!\nСдесь холодно", {"привет", "сдесь", "холодно"}},
        OpeningCase{"other_line_ends", "Тихо\r\nСдесь\u2028— Холод", {"тихо", "сдесь", "холод"}},
        OpeningCase{"after_each_sentence_end",
                    "Тихо. Сдесь? Вечер! Ночь… Утро... Полдень",
                    {"тихо", "сдесь", "вечер", "ночь", "утро", "полдень"}},
        OpeningCase{"after_closing_quotes_and_brackets",
                    "«Стой!» Сдесь (тихо.) «Тепло»",
                    {"стой", "сдесь", "тихо", "тепло"}},
        OpeningCase{"after_a_line_break_and_a_dash", "Ночь\n\u00a0— Утро", {"ночь", "утро"}},
        // A capital inside a sentence stays a name.
        OpeningCase{"inside_a_sentence", "Вчера пришла Маша", {"вчера", "пришла"}},
        OpeningCase{"after_a_comma", "Привет, Маша", {"привет"}},
        OpeningCase{"after_a_colon", "Итак: Сдесь", {"итак"}},
        OpeningCase{"after_a_dash_inside", "Вечер — Холод", {"вечер"}},
        OpeningCase{"stop_without_a_blank", "Тихо.Сдесь", {"тихо"}},
        // The letter-case rules of the provider still read these as written.
        OpeningCase{"capitals_and_mixed_case",
                    "МКАД и мАлоко. МОЛОКО! ХЛебушек",
                    {"МКАД", "мАлоко", "МОЛОКО", "ХЛебушек"}}),
    CaseName{});

TEST(SpellingHints, StopsAtEightHints) {
    Provider provider;
    std::string text;
    for (const char* word : {"первое", "второе", "третье", "четвёртое", "пятое", "шестое",
                             "седьмое", "восьмое", "девятое"}) {
        provider.flagged.insert(word);
        text += std::string(word) + " ";
    }
    EXPECT_EQ(proof_pass::_spelling_hints(text, provider.function()).size(), 8u);
    // All nine words are flagged, yet the ninth is never asked: the search stops at the eighth
    // hint rather than trimming a longer list afterwards.
    EXPECT_EQ(provider.asked.size(), 8u);
}

TEST(SpellingHints, AProviderFailurePassesUnchangedAndATextWithoutWordsNeverAsks) {
    const proof_pass::WordCandidates broken =
        [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("no dictionary");
    };
    EXPECT_THROW(proof_pass::_spelling_hints("Слово", broken), std::runtime_error);
    // This provider throws on any call, so an empty result proves it was not asked: "да" is too
    // short, "2024" has no letters and "OK" is Latin.
    EXPECT_TRUE(proof_pass::_spelling_hints("да, 2024, OK", broken).empty());
}

// ---- the engine's own hints over the installed dictionaries

struct EngineHintCase {
    const char* name;
    const char* text;
    const char* hints; // the records as JSON
};

class EngineSpellingHints : public testing::TestWithParam<EngineHintCase> {};

// Shared by the cases where "Сдесь" opens a line or a sentence; the record keeps its capital while
// the candidates are in small letters.
constexpr const char* SDES =
    R"([{"word": "Сдесь", "candidates": ["здесь", "смесь", "свесь", "спесь"]}])";

TEST_P(EngineSpellingHints, FlagTheMisspeltWordsOfATitle) {
    // Missing morphology dictionaries fail the test, but a missing frequency list only skips it,
    // since the exact order of the candidates depends on that list.
    ASSERT_TRUE(proof_pass_tests::morphology_installed())
        << "no morphology dictionaries; run scripts/setup and build again";
    if (!proof_pass_tests::frequency_list_installed()) {
        GTEST_SKIP() << "no frequency list installed";
    }
    // Starts as an array so that a title without hints equals the expected "[]" and not null.
    Json records = Json::array();
    // Called without a provider, the function uses the engine's own lookup.
    for (const HintRecord& hint : proof_pass::_spelling_hints(GetParam().text)) {
        records.push_back(hint.to_json());
    }
    // Both sides are compared as JSON values, so the blanks and line breaks in the expected text
    // do not matter.
    EXPECT_EQ(records, Json::parse(GetParam().hints));
}

// The expected lists are exact in content and order, so other dictionaries or frequencies can call
// for new ones. Length matters for words in capitals: "МАМЯ" is taken for an abbreviation and gets
// nothing, while the longer "ПРЕВЕТ" gets the same candidates as "превет".
INSTANTIATE_TEST_SUITE_P(
    Installed, EngineSpellingHints,
    testing::Values(
        EngineHintCase{"misspellings", "Малоко сдесь, извените, пожалуста",
                       R"([{"word": "Малоко", "candidates": ["молоко", "малого", "малок"]},
                           {"word": "сдесь", "candidates": ["здесь", "смесь", "свесь", "спесь"]},
                           {"word": "извените",
                            "candidates": ["извините", "измените", "изведите", "звените"]},
                           {"word": "пожалуста", "candidates": ["пожалуйста"]}])"},
        EngineHintCase{"known_forms", "Молоко здесь, извините, пожалуйста, мамы", "[]"},
        // Capitalised inside the text: taken for names, never looked up.
        EngineHintCase{"names_inside", "Вчера Масква, Гриза и Превет", "[]"},
        // A listed abbreviation, then short words in capitals the hints take for
        // abbreviations, whatever their lower case would get.
        EngineHintCase{"abbreviations", "ГИБДД МАМЯ ДОМЯ", "[]"},
        EngineHintCase{
            "short_words_in_small_letters", "гибдд мамя",
            R"([{"word": "мамя", "candidates": ["мама", "маме", "маму", "мамы", "майя"]}])"},
        // A capital that the start of the text, a line or a sentence gives is not read
        // as a name.
        EngineHintCase{
            "first_word", "Превет, мир",
            R"([{"word": "Превет", "candidates": ["привет", "прервет", "поревет", "преет", "ревет"]}])"},
        EngineHintCase{"first_word_of_a_plea", "Пожалуста, не уходи",
                       R"([{"word": "Пожалуста", "candidates": ["пожалуйста"]}])"},
        EngineHintCase{"last_word_of_a_plea", "Не уходи, пожалуста",
                       R"([{"word": "пожалуста", "candidates": ["пожалуйста"]}])"},
        EngineHintCase{"first_word_of_a_sentence", "Карова пасётся на лугу",
                       R"([{"word": "Карова",
                            "candidates": ["корова", "каровая", "какова", "казова", "калова"]}])"},
        EngineHintCase{"one_word_title", "Заголовак",
                       R"([{"word": "Заголовак", "candidates": ["заголовок", "заголовка"]}])"},
        EngineHintCase{"after_a_dialogue_dash", "— Сдесь холодно.", SDES},
        EngineHintCase{"second_line", "Привет!\nСдесь холодно", SDES},
        EngineHintCase{"second_sentence", "Тихо. Сдесь холодно", SDES},
        // Names the dictionary knows, an abbreviation and mixed case keep no hint.
        EngineHintCase{"known_name", "Маша пришла", "[]"},
        EngineHintCase{"known_place", "Москва", "[]"},
        EngineHintCase{"short_capitals", "МКАД", "[]"},
        EngineHintCase{"mixed_case_first", "мАлоко", "[]"},
        EngineHintCase{"small_letters", "превет, мир",
                       R"([{"word": "превет",
                            "candidates": ["привет", "прервет", "поревет", "преет", "ревет"]}])"},
        EngineHintCase{"capitals", "ПРЕВЕТ, МИР",
                       R"([{"word": "ПРЕВЕТ",
                            "candidates": ["привет", "прервет", "поревет", "преет", "ревет"]}])"},
        EngineHintCase{"mixed_case", "МалОко и сдеСь", "[]"}),
    CaseName{});

TEST(EngineWordCandidates, AreTheHintsOfTheWordAsWritten) {
    ASSERT_TRUE(proof_pass_tests::morphology_installed());
    // Without the frequency list the order differs, never the best of these.
    const auto best = [](const char* word) {
        const auto candidates = proof_pass::_word_candidates(word);
        // No answer and an empty list both become an empty string, so the checks below do not tell
        // them apart.
        return candidates && !candidates->empty() ? candidates->front() : std::string();
    };
    // Small letters, all capitals and a leading capital lead to the same candidate in small
    // letters.
    EXPECT_EQ(best("сдесь"), "здесь");
    EXPECT_EQ(best("СДЕСЬ"), "здесь");
    EXPECT_EQ(best("Сдесь"), "здесь");
    EXPECT_EQ(best("здесь"), "");
    // Mixed case gets no candidate, although the same letters in small case give "здесь".
    EXPECT_EQ(best("сДесь"), "");
}

} // namespace
