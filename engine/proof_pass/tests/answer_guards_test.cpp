/*
 * Runs the guards on a language model's answer through tables of cases, each row giving an input
 * and the exact outcome. The largest table feeds a raw answer and its source title to the parser
 * and expects either an accepted result or a refusal with a given message and kind. Smaller tables
 * call the helpers for letter case, protected tokens and explanatory notes directly, so a failure
 * there narrows down a failure in the parser. Rows share no state and can be run in any order;
 * CaseName supplies the generator for their test names.
 */
#include "case_name.hpp"
#include "proof_pass/answer_guards.hpp"
#include "proof_pass/rules.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using proof_pass::LocalCheckError;
using proof_pass::ModelResult;
using proof_pass_tests::CaseName;

// One answer and its outcome. Fields are filled by position, so a refused row still writes {} for
// `accepted` to reach `error`; an accepted row stops before `error` and takes the defaults.
struct ParseCase {
    const char* name;
    std::string content;
    std::string original;
    ModelResult accepted; // when `error` is empty
    std::string error = {};
    // Compared for refused rows only. Rows expecting another kind must spell it out after the
    // message.
    const char* kind = "LocalCheckError";
};

// Messages are compared whole, so a change of wording in the parser fails these rows. This one
// covers an unclosed reasoning block, text before the block or the fence, text after the fence or
// the object, and an object left open. An answer that is blank from the start has its own message,
// but one blank after its reasoning is removed gets this one.
constexpr const char* NOT_JSON = "Модель вернула не JSON; предложение отклонено.";
// Also expected when the top level is an array or a string, and when corrected_text is null. It
// wins over a bad decision in the same object: {"decision":"maybe"} is refused for the absent
// text.
constexpr const char* NO_CORRECTED = "Модель не вернула corrected_text; предложение отклонено.";
// The value must match exactly, so "Corrected" is refused. A null decision is refused too,
// although leaving the field out is allowed.
constexpr const char* BAD_DECISION = "Поле decision должно быть unchanged или corrected.";
constexpr const char* REPEATED = "Модель вернула неоднозначный JSON с повторяющимся полем: ";
constexpr const char* REMOVES_TITLE = "Предложение некорректно или удаляет весь титр.";
// A title of 10 letters may grow to 110 and is refused at 111. The allowance is not a flat 100
// extra letters: a title of 50 is already refused at 131, which is 81 more.
constexpr const char* GROWTH = "Модель слишком сильно увеличила титр; предложение отклонено.";
// The kind of break matters as well as the number: replacing one CRLF with one LF is refused,
// though both texts have two lines.
constexpr const char* LINE_BREAKS = "Модель изменила число переносов строк; предложение отклонено.";
// Tokens must survive in the same order, so swapping "v2" and "iOS" is refused though both are
// still there. Capitals are restored before this comparison: "оон" passes when the whole source
// line is in capitals, and is refused when the source is "Отчёт ООН готов".
constexpr const char* PROTECTED =
    "Модель изменила числа, ссылки, латинские названия или защищённые аббревиатуры.";
// The decision is judged after capitals are restored. "Привет мир" for "ПРИВЕТ МИР" becomes the
// source again, so a declared "corrected" is refused, while the same text without a decision is
// accepted as unchanged.
constexpr const char* DECISION_MISMATCH = "Решение модели не соответствует тексту: corrected "
                                          "требует реальной правки, unchanged — точного исходника.";
constexpr const char* CLAIMED_FIX =
    "В пояснении заявлена ошибка или выполненная правка, но текст не изменён. Исправь текст "
    "либо подтверди unchanged без заявления о невнесённой правке.";
// Applies when the text is unchanged, no decision is given and the note is not a known neutral
// phrase. A null note passes as an empty one.
constexpr const char* UNCLEAR_LEGACY =
    "Текст не изменён, но из старого ответа неясно решение. Перепроверь исходник и укажи "
    "decision=unchanged для корректного текста либо corrected с фактической правкой.";
// Kind expected where the answer is well formed but its decision, has_errors flag or note
// disagrees with the text. It is still caught as LocalCheckError.
constexpr const char* UNRESOLVED = "UnresolvedTextError";

// Counts whole pieces, not bytes: a Cyrillic letter takes two bytes in UTF-8, so the fill
// constructor of std::string could not build these texts.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Inserts the text without JSON escaping, so callers write escapes themselves: "а\\nб" in the
// source puts \n into the JSON, which the parser reads as a line break. With no decision field,
// the parser has to derive the decision from the text.
std::string answer(const std::string& corrected) {
    return R"({"corrected_text": ")" + corrected + R"("})";
}

} // namespace

namespace proof_pass {
// Shown by failed comparisons.
void PrintTo(const ModelResult& result, std::ostream* out) {
    *out << "(" << result.corrected << " | " << result.explanation << " | " << result.decision
         << ")";
}
} // namespace proof_pass

namespace {

class ParseModelResult : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseModelResult, AcceptsOrRefusesAtTheFirstGuard) {
    const ParseCase& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(proof_pass::_parse_model_result(c.content, c.original), c.accepted);
        return;
    }
    // FAIL ends the test when nothing is thrown. An exception of another type is not caught here,
    // and the framework reports it as a failure.
    try {
        const ModelResult result = proof_pass::_parse_model_result(c.content, c.original);
        FAIL() << "accepted: " << result.corrected;
    } catch (const LocalCheckError& refused) {
        EXPECT_EQ(refused.what(), c.error);
        EXPECT_EQ(refused.kind(), c.kind);
    }
}

// Says "unchanged", so it can be accepted only against the source "Привет мир"; the rows that wrap
// it in reasoning or a fence use that source.
const std::string OBJECT =
    R"({"decision":"unchanged","corrected_text":"Привет мир","explanation":""})";

// Rows follow the parser's stages roughly from the raw answer to the note. In
// explanation_cut_to_240 the outer spaces are trimmed and the line break becomes a space, so 150
// letters, 1 space and 89 of the 149 following letters make up the 240 kept.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseModelResult,
    testing::Values(
        ParseCase{"blank",
                  " \n\t ",
                  "Привет",
                  {},
                  "Модель не вернула исправленный текст (пустой ответ)."},
        ParseCase{"empty_after_reasoning", "<think>думаю</think>  ", "Привет", {}, NOT_JSON},
        ParseCase{"reasoning_then_fence",
                  "  <think>\nрассуждение\n</think>\n```JSON\n" + OBJECT + "\n```",
                  "Привет мир",
                  {"Привет мир", "", "unchanged"}},
        ParseCase{"reasoning_unclosed", "<think>" + OBJECT, "Привет мир", {}, NOT_JSON},
        ParseCase{
            "text_before_reasoning", "ок <think>x</think>" + OBJECT, "Привет мир", {}, NOT_JSON},
        ParseCase{
            "fence_not_at_start", "Ответ: ```json " + OBJECT + "```", "Привет мир", {}, NOT_JSON},
        ParseCase{
            "text_after_fence", "```json\n" + OBJECT + "\n``` спасибо", "Привет мир", {}, NOT_JSON},
        ParseCase{"grammar_whitespace",
                  "{\"decision\":\"unchanged\",\n\n   \"corrected_text\" : \"Привет мир\" }",
                  "Привет мир",
                  {"Привет мир", "", "unchanged"}},
        ParseCase{"repeated_decision",
                  R"({"decision":"unchanged","decision":"corrected","corrected_text":"x"})",
                  "x",
                  {},
                  std::string(REPEATED) + "decision"},
        ParseCase{"repeated_nested",
                  R"({"corrected_text":"x","meta":{"a":1,"a":2}})",
                  "x",
                  {},
                  std::string(REPEATED) + "a"},
        ParseCase{"repeated_escaped_key",
                  R"({"corrected_text":"x","\u0062":1,"b":2})",
                  "x",
                  {},
                  std::string(REPEATED) + "b"},
        // The sentence goes back to the model: a long key is quoted short.
        ParseCase{"repeated_long_key",
                  "{\"" + repeat("к", 150) + "\":1,\"" + repeat("к", 150) + "\":2}",
                  "x",
                  {},
                  std::string(REPEATED) + repeat("к", 100) + "…"},
        ParseCase{"repeated_then_trailing_text",
                  R"({"a":1,"a":2} и ещё)",
                  "x",
                  {},
                  std::string(REPEATED) + "a"},
        ParseCase{"repeated_never_closed", R"({"a":1,"a":2)", "x", {}, NOT_JSON},
        ParseCase{"trailing_text", R"({"corrected_text":"x"} x)", "x", {}, NOT_JSON},
        ParseCase{"top_level_array", R"(["x"])", "x", {}, NO_CORRECTED},
        ParseCase{"top_level_string", R"("x")", "x", {}, NO_CORRECTED},
        ParseCase{"no_corrected_bad_decision", R"({"decision":"maybe"})", "x", {}, NO_CORRECTED},
        ParseCase{"null_corrected", R"({"corrected_text":null})", "x", {}, NO_CORRECTED},
        ParseCase{
            "null_decision", R"({"decision":null,"corrected_text":"x"})", "x", {}, BAD_DECISION},
        ParseCase{"capital_decision",
                  R"({"decision":"Corrected","corrected_text":"y"})",
                  "x",
                  {},
                  BAD_DECISION},
        ParseCase{"null_explanation",
                  R"({"corrected_text":"Привет","explanation":null})",
                  "Привет",
                  {"Привет", "", "unchanged"}},
        ParseCase{"number_explanation",
                  R"({"corrected_text":"x","explanation":5})",
                  "x",
                  {},
                  "Поле explanation должно быть строкой."},
        ParseCase{"explanation_cut_to_240",
                  R"({"decision":"corrected","corrected_text":"Привет","explanation":"  )" +
                      repeat("а", 150) + "\\n" + repeat("б", 149) + R"(  "})",
                  "Превет",
                  {"Привет", repeat("а", 150) + " " + repeat("б", 89), "corrected"}},
        ParseCase{"escaped_nul", answer("а\\u0000б"), "аб", {}, REMOVES_TITLE},
        ParseCase{"blank_corrected", answer("   "), "аб", {}, REMOVES_TITLE},
        ParseCase{"blank_original", answer("аб"), " ", {}, REMOVES_TITLE},
        ParseCase{"growth_at_limit",
                  answer(repeat("я", 110)),
                  repeat("а", 10),
                  {repeat("я", 110), "", "corrected"}},
        ParseCase{"growth_over_limit", answer(repeat("я", 111)), repeat("а", 10), {}, GROWTH},
        ParseCase{"growth_limit_of_fifty", answer(repeat("я", 131)), repeat("а", 50), {}, GROWTH},
        ParseCase{"crlf_to_lf", answer("а\\nб"), "а\r\nб", {}, LINE_BREAKS},
        ParseCase{"line_added", answer("а\\nб\\nв"), "а\nб в", {}, LINE_BREAKS},
        ParseCase{"capitals_restored_so_nothing_changed",
                  R"({"decision":"corrected","corrected_text":"Привет мир"})",
                  "ПРИВЕТ МИР",
                  {},
                  DECISION_MISMATCH,
                  UNRESOLVED},
        ParseCase{"capitals_restored_without_decision",
                  answer("Привет мир"),
                  "ПРИВЕТ МИР",
                  {"ПРИВЕТ МИР", "", "unchanged"}},
        ParseCase{
            "abbreviation_lowered", answer("Отчёт оон готов"), "Отчёт ООН готов", {}, PROTECTED},
        ParseCase{"abbreviation_restored_in_capitals",
                  answer("Отчёт оон готов"),
                  "ОТЧЁТ ООН ГОТОВ",
                  {"ОТЧЁТ ООН ГОТОВ", "", "unchanged"}},
        ParseCase{
            "number_to_word", answer("Осталось пять минут"), "Осталось 5 минут", {}, PROTECTED},
        ParseCase{"link_dropped", answer("Сайт тут"), "Сайт https://example.ru тут", {}, PROTECTED},
        ParseCase{"tokens_swapped", answer("iOS и v2"), "v2 и iOS", {}, PROTECTED},
        ParseCase{"unchanged_but_changed",
                  R"({"decision":"unchanged","corrected_text":"Привет"})",
                  "Превет",
                  {},
                  DECISION_MISMATCH,
                  UNRESOLVED},
        ParseCase{"has_errors_not_boolean",
                  R"({"corrected_text":"x","has_errors":"yes"})",
                  "x",
                  {},
                  "Поле has_errors не является логическим значением."},
        ParseCase{"has_errors_contradicts",
                  R"({"corrected_text":"x","has_errors":true})",
                  "x",
                  {},
                  "Ответ противоречив: наличие ошибки не соответствует исправленной строке.",
                  UNRESOLVED},
        ParseCase{
            "claimed_fix",
            R"({"decision":"unchanged","corrected_text":"Привет","explanation":"Исправлено: опечатка"})",
            "Привет",
            {},
            CLAIMED_FIX,
            UNRESOLVED},
        ParseCase{
            "denied_fix_is_no_claim",
            R"({"decision":"unchanged","corrected_text":"Привет","explanation":"Не исправлено"})",
            "Привет",
            {"Привет", "Не исправлено", "unchanged"}},
        ParseCase{"legacy_neutral",
                  R"({"corrected_text":"Привет","explanation":"Ошибок нет. Текст корректен!"})",
                  "Привет",
                  {"Привет", "Ошибок нет. Текст корректен!", "unchanged"}},
        ParseCase{"legacy_english",
                  R"({"corrected_text":"Привет","explanation":"No errors found."})",
                  "Привет",
                  {"Привет", "No errors found.", "unchanged"}},
        ParseCase{"legacy_unclear",
                  R"({"corrected_text":"Привет","explanation":"Нет ошибок"})",
                  "Привет",
                  {},
                  UNCLEAR_LEGACY,
                  UNRESOLVED},
        ParseCase{"legacy_dash",
                  R"({"corrected_text":"Привет","explanation":"ошибок нет — текст верен"})",
                  "Привет",
                  {},
                  UNCLEAR_LEGACY,
                  UNRESOLVED},
        ParseCase{"legacy_dots_only",
                  R"({"corrected_text":"Привет","explanation":"..."})",
                  "Привет",
                  {},
                  UNCLEAR_LEGACY,
                  UNRESOLVED},
        ParseCase{
            "changed_without_decision", answer("Привет"), "Превет", {"Привет", "", "corrected"}}),
    CaseName{});

// The pair holds the corrected text and the explanation; the decision that the full result carries
// is left out.
TEST(ParseModelAnswer, IsTheFirstTwoValues) {
    EXPECT_EQ(proof_pass::_parse_model_answer(answer("Привет"), "Превет"),
              (std::pair<std::string, std::string>{"Привет", ""}));
}

struct CaseRuleCase {
    const char* name;
    const char* original;
    const char* proposed;
    const char* result;
};

class DisplayCase : public testing::TestWithParam<CaseRuleCase> {};

// Works line by line on the proposal, taking the case from the matching source line.
TEST_P(DisplayCase, RestoresLinesWrittenInCapitals) {
    EXPECT_EQ(proof_pass::_display_case(GetParam().original, GetParam().proposed),
              GetParam().result);
}

// A source line counts as capitals when it has no small letter and more than a single capital: "Я"
// stays "я" and "ПРИВЕТ мир" restores nothing. Cyrillic letters are raised and Latin ones keep the
// proposed case. Adding U+2028 to the proposal leaves it exactly as proposed, while the same words
// with a space are restored.
INSTANTIATE_TEST_SUITE_P(
    Lines, DisplayCase,
    testing::Values(
        CaseRuleCase{"capital_line", "ПРИВЕТ МИР", "привет мир", "ПРИВЕТ МИР"},
        CaseRuleCase{"yo", "ЁЛКИ", "ёлки", "ЁЛКИ"},
        CaseRuleCase{"latin_left_alone", "ПРИВЕТ WORLD", "привет world", "ПРИВЕТ world"},
        CaseRuleCase{"per_line_crlf", "ПРИВЕТ\r\nмир", "привет\r\nмир", "ПРИВЕТ\r\nмир"},
        CaseRuleCase{"single_capital_letter", "Я\nтут", "я\nтут", "я\nтут"},
        CaseRuleCase{"one_small_letter", "ПРИВЕТ мир", "привет мир", "привет мир"},
        CaseRuleCase{"line_separator_added", "ПРИВЕТ МИР", "привет\u2028мир", "привет\u2028мир"},
        CaseRuleCase{"empty", "", "", ""}),
    CaseName{});

struct TokensCase {
    const char* name;
    const char* text;
    std::vector<std::string> tokens;
};

class ProtectedTokens : public testing::TestWithParam<TokensCase> {};

// Compares whole vectors, so order and repeats are part of the result.
TEST_P(ProtectedTokens, ListsTokensAndAbbreviationsInTextOrder) {
    EXPECT_EQ(proof_pass::_protected_tokens(GetParam().text), GetParam().tokens);
}

// A token is listed once even if an abbreviation lies inside it, as in the link row, but a number
// standing twice in the text is listed twice. Two abbreviations joined by a hyphen give nothing.
// In the mail row the token starts after the colon, so "пишите" is not part of it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProtectedTokens,
    testing::Values(
        TokensCase{"in_order", "ООН и 5 версий v2", {"ООН", "5", "v2"}},
        TokensCase{"repeats_kept", "5 и 5", {"5", "5"}},
        TokensCase{"abbreviation_inside_link", "см. https://site.ru/ООН", {"https://site.ru/ООН"}},
        TokensCase{"hyphenated_abbreviations", "ООН-НАТО", {}},
        TokensCase{"case_matters", "Ооо и ООО", {"ООО"}},
        TokensCase{"mail_after_word_run", "пишите:почта.ру@mail.ru", {"почта.ру@mail.ru"}}),
    CaseName{});

struct NoteCase {
    const char* name;
    const char* explanation;
    bool result;
};

class ClaimsUnappliedChange : public testing::TestWithParam<NoteCase> {};

TEST_P(ClaimsUnappliedChange, FindsAClaimedErrorOrFix) {
    EXPECT_EQ(proof_pass::_claims_unapplied_change(GetParam().explanation), GetParam().result);
}

// A negation before the verb cancels the claim, even across a line break and spaces, and also with
// "нужно" between them. Mentioning errors is not enough: "Текст без ошибок" claims nothing. An
// arrow between two spellings counts as a claimed fix without any verb.
INSTANTIATE_TEST_SUITE_P(
    Notes, ClaimsUnappliedChange,
    testing::Values(NoteCase{"fixed", "Исправлено написание", true},
                    NoteCase{"denied", "Не исправлено", false},
                    NoteCase{"denied_over_line_break", "не\n  исправлено", false},
                    NoteCase{"error_found", "Обнаружена орфографическая ошибка", true},
                    NoteCase{"error_with_colon", "Опечатка: слово", true},
                    NoteCase{"needs_fixing", "Нужно исправить окончание", true},
                    NoteCase{"no_need", "Не нужно исправить", false},
                    NoteCase{"english_no_error", "no error found", false},
                    NoteCase{"english_error", "typo detected", true},
                    NoteCase{"english_fixed", "Fixed the spelling", true},
                    NoteCase{"arrow", "Превет → Привет", true},
                    NoteCase{"neutral", "Текст без ошибок", false}),
    CaseName{});

// Shares NoteCase with the table above, but here true means the note is harmless.
class NeutralLegacyNote : public testing::TestWithParam<NoteCase> {};

TEST_P(NeutralLegacyNote, AcceptsOnlyNeutralPhrases) {
    EXPECT_EQ(proof_pass::_neutral_legacy_note(GetParam().explanation), GetParam().result);
}

// Phrases are matched in a fixed word order, so "Ошибок нет" is neutral and "Нет ошибок" is not.
// Each sentence has to be neutral and there must be at least one, hence false for dots alone. An
// empty note is false here too, although the parser accepts an answer that has none.
INSTANTIATE_TEST_SUITE_P(
    Notes, NeutralLegacyNote,
    testing::Values(NoteCase{"two_phrases", "Ошибок нет. Текст корректен!", true},
                    NoteCase{"kinds_of_errors", "Орфографических и ошибок нет", false},
                    NoteCase{"listed_kinds", "орфографических ошибок не обнаружено", true},
                    NoteCase{"changes_not_needed", "Изменения не требуются", true},
                    NoteCase{"kept_with_yo", "Текст сохранён без изменений", true},
                    NoteCase{"english", "No errors found.", true},
                    NoteCase{"the_text", "The text is correct", true},
                    NoteCase{"word_order", "Нет ошибок", false},
                    NoteCase{"dash_inside", "ошибок нет — текст верен", false},
                    NoteCase{"only_dots", "...", false}, NoteCase{"empty", "", false}),
    CaseName{});

} // namespace
