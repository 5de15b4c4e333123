/*
 * Pins the fixed data and the two text scanners of the proofreading rules. The prompt, the mode
 * list and the abbreviation set are checked by size or by chosen entries, so changing those parts
 * means changing the expectations here too. The scanners run through tables whose rows give an
 * input and the complete ordered list of matches, so an extra match fails just as a missing one
 * does.
 */
#include "patterns.hpp"
#include "proof_pass/rules.hpp"
#include "test_cases.hpp"

#include "case_name.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using proof_pass::cyrillic_words;

using proof_pass_tests::CaseName;

TEST(Rules, SystemPromptHasTwentyLinesEndingWithLineFeeds) {
    const std::string_view prompt = proof_pass::SYSTEM_PROMPT;
    // Counts code points, not bytes, so a character outside ASCII counts once.
    EXPECT_EQ(core::code_point_count(prompt), 1862u);
    // Twenty line feeds with the last one at the very end mean twenty complete lines and no
    // unfinished tail.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 20);
    EXPECT_EQ(prompt.back(), '\n');
    EXPECT_EQ(prompt.find(" \n"), std::string_view::npos);
}

TEST(Rules, ModesAndAbbreviations) {
    const auto& modes = proof_pass::MODE_DESCRIPTIONS();
    EXPECT_EQ(modes[0].first, "spelling");
    EXPECT_EQ(modes[1].first, "editor");
    EXPECT_EQ(modes[2].first, "style");
    // An unknown mode is reported by an empty description. The lookup heeds letter case: "Editor"
    // is refused although "editor" exists.
    for (const char* refused : {"", "Editor", "grammar"}) {
        EXPECT_TRUE(proof_pass::mode_description(refused).empty()) << refused;
    }
    const auto& words = proof_pass::CYRILLIC_ABBREVIATIONS();
    EXPECT_EQ(words.size(), 52u);
    EXPECT_EQ(words.count("СПбГУ"), 1u);
    EXPECT_EQ(words.count("СПБГУ"), 0u);
    EXPECT_EQ(words.count("ООО"), 1u);
    EXPECT_EQ(words.count("Ооо"), 0u);
}

struct WordCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* text;
    std::vector<std::string> words;
};

class CyrillicWord : public testing::TestWithParam<WordCase> {};

TEST_P(CyrillicWord, FindsWholeRussianWordsOnly) {
    EXPECT_EQ(cyrillic_words(GetParam().text), GetParam().words);
}

// Hyphens inside a word join it, so "кое-как-то" is one match, while the outer hyphens of
// "-привет-" are dropped. A Latin letter, a digit or a non-Russian letter touching the run rejects
// it whole: "їжак" gives nothing, not "жак".
INSTANTIATE_TEST_SUITE_P(Words, CyrillicWord,
                         testing::Values(WordCase{"hyphenated",
                                                  "что-то кое-как-то из-за",
                                                  {"что-то", "кое-как-то", "из-за"}},
                                         WordCase{"between_dashes", "-привет-", {"привет"}},
                                         WordCase{"comma", "Привет,мир", {"Привет", "мир"}},
                                         WordCase{"yo", "ЁЛКА ёлка", {"ЁЛКА", "ёлка"}},
                                         WordCase{"latin_before", "abcпривет", {}},
                                         WordCase{"digits_after", "привет123", {}},
                                         WordCase{"ukrainian_letter", "їжак", {}}),
                         CaseName{});

struct TokenCase {
    const char* name;
    const char* text;
    std::vector<std::string> tokens;
};

class ProtectedToken : public testing::TestWithParam<TokenCase> {};

TEST_P(ProtectedToken, FindsEachTokenWhole) {
    std::vector<std::string> found;
    const std::string text = GetParam().text;
    for (const auto& match : proof_pass::protected_token_matches(text)) {
        // The offsets are bytes with an exclusive end, as substr on a std::string needs; "25°C"
        // would be cut wrongly with code point offsets.
        found.push_back(text.substr(match.start, match.end - match.start));
    }
    EXPECT_EQ(found, GetParam().tokens);
}

// A unit belongs to the number only when it touches it: "12кг" is one token, "5 км/ч" gives just
// "5". A link runs on to the blank and so keeps the comma after it.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ProtectedToken,
    testing::Values(
        TokenCase{"identifiers", "Ab++ Z# v2.0 iOS_17", {"Ab++", "Z#", "v2.0", "iOS_17"}},
        TokenCase{"numbers_with_units",
                  "10% 25°C 12кг 3.5 1:2 2024-05-01",
                  {"10%", "25°C", "12кг", "3.5", "1:2", "2024-05-01"}},
        TokenCase{"placeholders",
                  "{{name}} {user.name} %s %d %5.2f",
                  {"{{name}}", "{user.name}", "%s", "%d", "%5.2f"}},
        TokenCase{"unit_after_space", "5 км/ч", {"5"}},
        TokenCase{
            "link_with_comma", "см. https://example.com/a, далее", {"https://example.com/a,"}},
        TokenCase{"mail",
                  "пишите на user.name+tag@mail.example.ru сегодня",
                  {"user.name+tag@mail.example.ru"}},
        TokenCase{"latin_words", "Смотрите Netflix и YouTube", {"Netflix", "YouTube"}}),
    CaseName{});

} // namespace
