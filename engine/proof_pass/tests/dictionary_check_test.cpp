/*
 * Checks the dictionary pass over subtitle titles, from the input array of ids and texts to the
 * matches, offsets and suggestions in the results. Most tests build a tiny dictionary on disk,
 * make a hints object from it and hand that to the pass through its options, so the outcome
 * depends on a few known words. Others remove or damage the dictionary files to separate a refused
 * pass from a reduced one. The last tables use the installed dictionaries with the engine's own
 * hints, and test the letter case of suggestions directly.
 */
#include "proof_pass/dictionary_check.hpp"

#include "engine_dictionaries.hpp"
#include "test_cases.hpp"

#include "tiny_morphology.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

using test_support::PrintTo;

using core::Json;
using proof_pass::DictionaryCheckOptions;
using proof_pass_tests::CaseName;

constexpr const char* MESSAGE = "Возможная опечатка (словарь словоформ; подтвердите по контексту)";

// The id is taken as Json rather than text, so tests can pass a number and see it come back as a
// number.
Json item(const Json& id, const std::string& text) {
    Json title = Json::object();
    title["id"] = id;
    title["new_text"] = text;
    return title;
}

// The expected matches of a row: (offset, length, suggestions) each.
struct Expected {
    // Counted in UTF-16 units, not bytes or characters.
    int offset;
    int length;
    std::vector<std::string> suggestions;
};

// Starts from an explicit array, so a row without matches expects [] and not null. Message, rule
// and kind are the same for each match, which leaves rows to state what varies.
Json matches_of(const std::vector<Expected>& expected) {
    Json matches = Json::array();
    for (const Expected& match : expected) {
        matches.push_back(Json{{"message", MESSAGE},
                               {"rule_id", "FAST_DICTIONARY_RU"},
                               {"offset", match.offset},
                               {"error_length", match.length},
                               {"suggestions", match.suggestions},
                               {"kind", "replace"}});
    }
    return matches;
}

// The options store a pointer, not a copy: the caller's hints must outlive every pass made with
// them.
DictionaryCheckOptions asking(ru_hints::SpellingHints& hints) {
    DictionaryCheckOptions options;
    options.hints = &hints;
    return options;
}

struct DictionaryCase {
    const char* name;
    const char* text;
    std::vector<Expected> matches;
};

// ---- the tiny dictionary: each row decided by one rule

class TinyDictionaryCheck : public testing::TestWithParam<DictionaryCase> {
protected:
    // The files are built once for a whole suite because its tests only read them. The TEST_F
    // tests on this fixture form a suite of their own beside the parameterised one, so this runs
    // for each of the two; they have no parameter and must not call GetParam.
    static void SetUpTestSuite() { data = new test_support::TinyData(); }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }
    static test_support::TinyData* data;
};

test_support::TinyData* TinyDictionaryCheck::data = nullptr;

// Each row makes fresh hints over the shared files, so nothing computed for an earlier row can
// affect it.
TEST_P(TinyDictionaryCheck, MatchesEveryOccurrenceOfAFlaggedSpelling) {
    ru_hints::SpellingHints hints(data->data);
    const Json results =
        proof_pass::dictionary_check(Json::array({item("t", GetParam().text)}), asking(hints));
    // Stops here on a wrong count, since the next line indexes the first result.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["matches"], matches_of(GetParam().matches));
}

// Offsets can be traced by hand. In "малоко и малоко" the second word starts at 6 + 3 = 9. In the
// UTF-16 row the two symbols take 2 units each, and the space and line break 1 each, so the word
// starts at 6.
INSTANTIATE_TEST_SUITE_P(
    Rules, TinyDictionaryCheck,
    testing::Values(
        // One match per occurrence spelled like the first flagged one; the same word in
        // another case gets none.
        DictionaryCase{"repeated_word",
                       "малоко и малоко, МАЛОКО",
                       {{0, 6, {"молоко", "малого"}}, {9, 6, {"молоко", "малого"}}}},
        DictionaryCase{
            "first_word_in_title_case", "Малоко и малоко", {{0, 6, {"Молоко", "Малого"}}}},
        // Capitals: the suggestions too; four capitals are taken for an abbreviation.
        DictionaryCase{
            "capitals", "МАЛОКО МАСТЫ МАСТ", {{0, 6, {"МОЛОКО", "МАЛОГО"}}, {7, 5, {"МОСТЫ"}}}},
        DictionaryCase{"four_small_letters", "маст", {{0, 4, {"мост"}}}},
        // Outside the Basic Multilingual Plane a character counts two units.
        DictionaryCase{"offsets_in_utf16", "👋 𝄞\nмалоко", {{6, 6, {"молоко", "малого"}}}},
        // A capitalised first word is looked up in small letters, its candidates
        // capitalised; inside the text a capitalised word is never looked up.
        DictionaryCase{"capitalised_first_word", "Гриза", {{0, 5, {"Гроза"}}}},
        DictionaryCase{"small_letters_inside", "Вот гриза", {{4, 5, {"гроза"}}}},
        DictionaryCase{"capitalised_inside", "Вот Гриза и Малоко", {}},
        DictionaryCase{"mixed_case", "маЛоко", {}},
        DictionaryCase{"hyphenated_and_short", "мало-ко кат", {}}, DictionaryCase{"empty", "", {}},
        DictionaryCase{"blank", " \n\t", {}}),
    CaseName{});

// Mixes a text id, a numeric id and a numeric text to show that results keep both the input order
// and the type of the id.
TEST_F(TinyDictionaryCheck, ResultsKeepInputOrderAndReportProgress) {
    ru_hints::SpellingHints hints(data->data);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> calls;
    DictionaryCheckOptions options = asking(hints);
    options.progress = [&](std::int64_t index, std::int64_t total, const std::string& text) {
        calls.emplace_back(index, total, text);
    };
    Json numeric = item(7, "");
    numeric["new_text"] = 2024; // not text: read through str()
    const std::string long_text = "Строка первая\nи вторая строка титра, малоко";
    const Json results = proof_pass::dictionary_check(
        Json::array({item("b", long_text), numeric, item("a", "маст")}), options);
    // Compares the serialised text, which also pins the order of the keys. The offset is 13 for
    // the first line, 1 for the break and 23 up to the misspelling, 37 in all.
    EXPECT_EQ(results[0].dump(),
              R"({"id":"b","text":"Строка первая\nи вторая строка титра, малоко","matches":[)"
              R"x({"message":"Возможная опечатка (словарь словоформ; подтвердите по контексту)",)x"
              R"("rule_id":"FAST_DICTIONARY_RU","offset":37,"error_length":6,)"
              R"("suggestions":["молоко","малого"],"kind":"replace"}],"status":"ok",)"
              R"("checked":true,"warning":""})");
    EXPECT_EQ(results[1].dump(),
              R"({"id":7,"text":"2024","matches":[],"status":"ok","checked":true,"warning":""})");
    EXPECT_EQ(results[2]["id"], "a");
    using Call = std::tuple<std::int64_t, std::int64_t, std::string>;
    // Progress counts from 1 and gets a one-line preview: the break becomes a space and the long
    // text ends before its comma, after 35 characters. The result above still holds the full text.
    EXPECT_EQ(calls,
              (std::vector<Call>{
                  {1, 3, "Строка первая и вторая строка титра"}, {2, 3, "2024"}, {3, 3, "маст"}}));
}

TEST_F(TinyDictionaryCheck, RefusesWrongTitlesAndLetsTheCallbackEndThePass) {
    ru_hints::SpellingHints hints(data->data);
    const DictionaryCheckOptions options = asking(hints);
    EXPECT_THROW(proof_pass::dictionary_check(Json::object(), options), core::TypeError);
    EXPECT_THROW(proof_pass::dictionary_check(Json::array({"малоко"}), options), core::TypeError);
    Json no_id = item("x", "малоко");
    no_id.erase("id");
    // The valid title comes first on purpose: the bad second one must refuse the pass before the
    // first is looked up, which the counter below confirms.
    EXPECT_THROW(proof_pass::dictionary_check(Json::array({item("a", "маст"), no_id}), options),
                 core::KeyError);
    EXPECT_EQ(hints.computed_results(), 0u); // refused before any title was read

    // A local type with no base class, so catching it proves that the callback's own exception
    // leaves the pass unwrapped.
    struct Stop {};
    DictionaryCheckOptions stopping = options;
    stopping.progress = [](std::int64_t, std::int64_t, const std::string&) { throw Stop{}; };
    EXPECT_THROW(proof_pass::dictionary_check(Json::array({item("a", "маст")}), stopping), Stop);
    EXPECT_EQ(proof_pass::dictionary_check(Json::array(), options), Json::array());
}

// ---- missing and damaged dictionary files

TEST(DictionaryCheckFiles, AMissingFrequencyListRefusesThePassBeforeAnyTitle) {
    // Uses its own data rather than the suite's, because these tests change which files exist or
    // what they contain.
    const test_support::TinyData data;
    ru_hints::SpellingHints hints(data.with(true, false));
    bool called = false;
    DictionaryCheckOptions options = asking(hints);
    options.progress = [&](std::int64_t, std::int64_t, const std::string&) { called = true; };
    try {
        proof_pass::dictionary_check(Json::array({item("a", "малоко")}), options);
        ADD_FAILURE() << "not refused";
    } catch (const proof_pass::LocalCheckError& refused) {
        EXPECT_EQ(refused.what(), proof_pass::FAST_DICTIONARY_MISSING);
        EXPECT_EQ(refused.kind(), "LocalCheckError");
        // Must hold before the rethrow below, as rethrowing a null exception pointer is undefined.
        ASSERT_TRUE(refused.cause());
        EXPECT_THROW(std::rethrow_exception(refused.cause()), core::FileNotFoundError);
    }
    // The refusal comes before the first progress call, so a caller sees no title started.
    EXPECT_FALSE(called);
    EXPECT_EQ(hints.computed_results(), 0u);
}

struct FileCase {
    const char* name;
    bool damage_list;    // else the morphology
    // Replaces the whole content of the file; an empty string leaves an empty file.
    const char* replace; // the damaged file's new bytes
    std::vector<std::string> suggestions;
};

class DictionaryCheckDamage : public testing::TestWithParam<FileCase> {};

// A file that cannot be read leaves its component out: the pass goes on with the other.
TEST_P(DictionaryCheckDamage, GoesOnWithTheOtherComponent) {
    const FileCase& c = GetParam();
    const test_support::TinyData data;
    // One row damages one component, and the other stays intact to supply the suggestions.
    const std::filesystem::path file =
        c.damage_list ? data.data.frequency : data.data.morphology / "words.dawg";
    // Written before the hints are made, so they cannot have read the good file.
    test_support::write_bytes(file, c.replace);
    ru_hints::SpellingHints hints(data.data);
    const Json results =
        proof_pass::dictionary_check(Json::array({item("a", "малоко")}), asking(hints));
    EXPECT_EQ(results[0]["matches"], matches_of({{0, 6, c.suggestions}}));
}

// With both files intact the answer is "молоко", "малого". Losing the list reverses the two, and
// losing the analyser adds "малоке" from the list. This differs from an absent list, which refuses
// the pass.
INSTANTIATE_TEST_SUITE_P(
    Files, DictionaryCheckDamage,
    testing::Values(
        // Without the list every usage is 0: cost, then text.
        FileCase{"list_not_gzip", true, "{\"молоко\": 4}", {"малого", "молоко"}},
        FileCase{"list_empty", true, "", {"малого", "молоко"}},
        // Without the analyser only the list's words, the most used first.
        FileCase{"words_not_a_dawg", false, "DAWG", {"молоко", "малого", "малоке"}},
        FileCase{"words_empty", false, "", {"молоко", "малого", "малоке"}}),
    CaseName{});

// Unlike the unreadable files above, this damage shows up during a lookup. The component is then
// not left out: the error goes to the caller as a ValueError with its own message.
TEST(DictionaryCheckFiles, DamageFoundWhileAWordIsScoredEndsThePass) {
    const test_support::TinyData data;
    test_support::damage_for_lookups(data);
    ru_hints::SpellingHints hints(data.data);
    try {
        proof_pass::dictionary_check(Json::array({item("a", "малоко")}), asking(hints));
        ADD_FAILURE() << "not refused";
    } catch (const core::ValueError& damaged) {
        EXPECT_STREQ(damaged.what(), "Словарь словоформ в папке данных программы повреждён. "
                                     "Переустановите программу.");
    }
}

// ---- the engine's own hints over the installed dictionaries

class InstalledDictionaryCheck : public testing::TestWithParam<DictionaryCase> {};

// Calls the pass without options, so it picks its own hints. The morphology is required, while a
// build without the frequency list is valid and must refuse even a text without mistakes.
TEST_P(InstalledDictionaryCheck, GivesTheMatchesOfTheEnginesHints) {
    ASSERT_TRUE(proof_pass_tests::morphology_installed())
        << "no morphology dictionaries; run scripts/setup and build again";
    const Json titles = Json::array({item("t", GetParam().text)});
    if (!proof_pass_tests::frequency_list_installed()) {
        // A build without the list refuses the pass as a whole.
        EXPECT_THROW(proof_pass::dictionary_check(titles), proof_pass::LocalCheckError);
        return;
    }
    const Json results = proof_pass::dictionary_check(titles);
    EXPECT_EQ(results[0]["matches"], matches_of(GetParam().matches));
}

// Expected suggestions depend on the installed data, including their order, so new dictionaries
// may require new rows. Offsets include punctuation: "ИЗВЕНИТЕ, " is 8 + 2, so the next word
// starts at 10. After the symbol, which takes 2 units, and a space, the word starts at 3.
INSTANTIATE_TEST_SUITE_P(
    Installed, InstalledDictionaryCheck,
    testing::Values(
        DictionaryCase{
            "misspellings",
            "Малоко сдесь",
            {{0, 6, {"Молоко", "Малого", "Малок"}}, {7, 5, {"здесь", "смесь", "свесь", "спесь"}}}},
        DictionaryCase{
            "in_capitals",
            "ИЗВЕНИТЕ, ПОЖАЛУСТА",
            {{0, 8, {"ИЗВИНИТЕ", "ИЗМЕНИТЕ", "ИЗВЕДИТЕ", "ЗВЕНИТЕ"}}, {10, 9, {"ПОЖАЛУЙСТА"}}}},
        DictionaryCase{"known_forms", "Молоко здесь, извините, пожалуйста", {}},
        DictionaryCase{"names_and_abbreviations", "Вчера Масква, ГИБДД и МКАД", {}},
        // The first word's capital is its position's: looked up in small letters, where
        // the analyser does not read it as a name.
        DictionaryCase{"capitalised_first_word",
                       "Пожалуста, сдесь",
                       {{0, 9, {"Пожалуйста"}}, {11, 5, {"здесь", "смесь", "свесь", "спесь"}}}},
        DictionaryCase{
            "after_a_surrogate_pair", "𝄞 сдесь", {{3, 5, {"здесь", "смесь", "свесь", "спесь"}}}}),
    CaseName{});

// ---- case adaptation

struct CaseAdaptation {
    const char* name;
    const char* word;
    const char* candidate;
    const char* adapted;
};

class AdaptCase : public testing::TestWithParam<CaseAdaptation> {};

// Only the case is taken from the word; the letters come from the candidate.
TEST_P(AdaptCase, WritesTheCandidateInTheWordsCase) {
    EXPECT_EQ(proof_pass::_adapt_case(GetParam().word, GetParam().candidate), GetParam().adapted);
}

// Capitals are tested before title case. A lone "Ё" fits both, and the result "ЁЖ" rather than
// "Ёж" shows which one wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptCase,
    testing::Values(CaseAdaptation{"capitals", "МАЛОКО", "молоко", "МОЛОКО"},
                    CaseAdaptation{"title_case", "Ёлко", "ёлка", "Ёлка"},
                    CaseAdaptation{"one_capital_is_capitals", "Ё", "ёж", "ЁЖ"},
                    CaseAdaptation{"small_letters", "малоко", "молоко", "молоко"},
                    // Neither capitals nor title case: the candidate as it is.
                    CaseAdaptation{"mixed_case", "мАлоко", "молоко", "молоко"},
                    CaseAdaptation{"capitals_then_small", "МАлоко", "молоко", "молоко"}),
    CaseName{});

} // namespace
