/*
 * Checks three steps that lead from checker output to proposals: converting UTF-16 positions to
 * character indexes, building one proposal from a title's matches, and collecting proposals and
 * warnings over a small scan. Most checks are tables whose rows carry JSON text that the test body
 * parses, calls the function with and compares to the expected result or refusal text. Single
 * tests cover length limits, field order, defaults and errors that must leave the function. The
 * expected messages are compared in full, so rewording one in the code means changing it here too.
 */
#include "case_name.hpp"
#include "decision_book/decision_book.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::PrintTo;

using core::Json;

// Names a TEST_P case after its `name` field.
struct CaseName {
    // Param is left open so that the three tables, each with its own case struct, can share this
    // one namer.
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        // GoogleTest needs these names to be unique within a suite and free of spaces and
        // punctuation, which is why the cases are named with letters, digits and underscores.
        return param.param.name;
    }
};
using decision_book::collect_proposals;
using decision_book::proposal_from_matches;
using decision_book::ReviewError;
using decision_book::utf16_to_python_index;

// a, Ё, U+1F600, b: 5 UTF-16 code units, 4 characters.
const std::string MIXED = "a\xD0\x81\xF0\x9F\x98\x80"
                          "b";

struct IndexCase {
    const char* name;
    // Position in UTF-16 units within MIXED; it is signed so that a negative position can be
    // tested.
    std::int64_t units;
    std::size_t index; // expected when error is empty
    // An empty text means that the conversion must succeed; otherwise this is the exact message of
    // the refusal.
    const char* error;
};

class Utf16Index : public testing::TestWithParam<IndexCase> {};

TEST_P(Utf16Index, ConvertsOrRefuses) {
    const IndexCase& c = GetParam();
    if (*c.error == '\0') {
        EXPECT_EQ(utf16_to_python_index(MIXED, c.units), c.index);
        return;
    }
    // The exception is caught by hand because EXPECT_THROW checks only the type, while here the
    // message and the kind matter as well.
    try {
        utf16_to_python_index(MIXED, c.units);
        FAIL() << "no refusal";
    } catch (const ReviewError& refused) {
        EXPECT_STREQ(refused.what(), c.error);
        EXPECT_EQ(refused.kind(), "ReviewError");
    }
}

// The widths in MIXED are 1, 1, 2 and 1, so characters end at units 1, 2, 4 and 5. Unit 4 gives
// index 3, and unit 5 gives index 4, one past the last character. Unit 3 lies between 2 and 4 and
// is refused as inside a pair, 6 is more than 5 and past the end. The index 0 in the refused cases
// is not read.
INSTANTIATE_TEST_SUITE_P(
    Positions, Utf16Index,
    testing::Values(IndexCase{"start", 0, 0, ""}, IndexCase{"after_a", 1, 1, ""},
                    IndexCase{"after_yo", 2, 2, ""}, IndexCase{"after_emoji", 4, 3, ""},
                    IndexCase{"end", 5, 4, ""},
                    IndexCase{"inside_pair", 3, 0,
                              "Замена попадает внутрь суррогатной пары UTF-16"},
                    IndexCase{"past_end", 6, 0, "Замена выходит за границу титра"},
                    IndexCase{"negative", -1, 0, "Некорректное смещение UTF-16"}),
    CaseName{});

// ---- proposal_from_matches

struct MatchCase {
    // A case has one of three outcomes: a refusal when error is set, no proposal when both
    // proposed and error are null, and otherwise a proposal with the given text.
    const char* name;
    const char* title;             // JSON
    const char* matches;           // JSON
    const char* proposed;          // expected text; nullptr: no proposal
    const char* error;             // expected ReviewError text; nullptr: none
    // Null here means that the reasons are not compared, not that they should be empty.
    const char* reasons = nullptr; // expected reasons as JSON, when checked
    // Zero can stand for "not compared" because a built proposal counts at least one replacement.
    std::int64_t replacements = 0; // when checked
};

class ProposalFromMatches : public testing::TestWithParam<MatchCase> {};

TEST_P(ProposalFromMatches, BuildsOrRefuses) {
    const MatchCase& c = GetParam();
    const Json title = Json::parse(c.title);
    const Json matches = Json::parse(c.matches);
    // A refusal is checked first and ends the test, so proposed and the fields after it have no
    // effect in a case with an error.
    if (c.error != nullptr) {
        try {
            proposal_from_matches(title, matches);
            FAIL() << "no refusal";
        } catch (const ReviewError& refused) {
            EXPECT_STREQ(refused.what(), c.error);
        }
        return;
    }
    const auto proposal = proposal_from_matches(title, matches);
    if (c.proposed == nullptr) {
        EXPECT_FALSE(proposal.has_value());
        return;
    }
    ASSERT_TRUE(proposal.has_value());
    EXPECT_EQ(proposal->proposed, c.proposed);
    // The original must come through unchanged, whichever way the new text was made.
    EXPECT_EQ(proposal->original, title["original_text"].get<std::string>());
    if (c.reasons != nullptr) {
        EXPECT_EQ(Json(proposal->reasons), Json::parse(c.reasons));
    }
    if (c.replacements != 0) {
        EXPECT_EQ(proposal->replacements, c.replacements);
    }
}

// The misspelt first word takes units 0 to 5, so offset 0 with length 6 replaces exactly that
// word. The id is a number to go through the conversion to text.
constexpr const char* PLAIN = R"({"id": 7, "original_text": "Превет мир!"})";

// The cases follow the order of checks in the function: original text, list shape, mixing with a
// rewrite, positions, overlaps, then the finished text. In touching_words the edits arrive in
// reverse order and are sorted to [0,3) and [3,5), which touch but do not overlap. In
// offset_as_digits, " 1 " reads as 1 and 1.9 is cut to 1, so only "b" is replaced; "1.0" is
// refused because a text must spell a whole number. In huge_length the sum of offset and length
// would not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProposalFromMatches,
    testing::Values(
        MatchCase{
            "rewrite", PLAIN,
            R"([{"kind": "rewrite", "suggestions": ["Привет, мир!"], "message": "Орфография"}])",
            "Привет, мир!", nullptr, R"(["Орфография"])", 1},
        MatchCase{
            "manual_edit", PLAIN,
            R"([{"kind": "rewrite", "suggestions": ["Свой текст"], "message": "Ручная правка"}])",
            "Свой текст", nullptr, R"(["Ручная правка"])", 1},
        MatchCase{"empty_list", PLAIN, "[]", nullptr, nullptr},
        MatchCase{"non_text_original_checked_first", R"({"id": 1, "original_text": 5})", "[]",
                  nullptr, "Исходный текст титра не является строкой"},
        MatchCase{"not_a_list", PLAIN, R"({"kind": "rewrite"})", nullptr,
                  "Некорректный список исправлений"},
        MatchCase{"null_element", PLAIN, "[null]", nullptr, "Некорректный список исправлений"},
        MatchCase{"rewrite_with_word", PLAIN,
                  R"([{"kind": "rewrite", "suggestions": ["Привет мир!"]},
                      {"kind": "replace", "offset": 0, "error_length": 6, "suggestions": ["Привет"]}])",
                  nullptr, "Нельзя смешивать полную замену и пословные исправления"},
        MatchCase{
            "two_rewrites", PLAIN,
            R"([{"kind": "rewrite", "suggestions": ["А"]}, {"kind": "rewrite", "suggestions": ["Б"]}])",
            nullptr, "Нельзя смешивать полную замену и пословные исправления"},
        MatchCase{"rewrite_without_suggestions", PLAIN,
                  R"([{"kind": "rewrite", "suggestions": []}])", nullptr, nullptr},
        MatchCase{"rewrite_number_suggestion", PLAIN,
                  R"([{"kind": "rewrite", "suggestions": [5]}])", nullptr, nullptr},
        MatchCase{"rewrite_same_text", PLAIN,
                  R"([{"kind": "rewrite", "suggestions": ["Превет мир!"]}])", nullptr, nullptr},
        MatchCase{"rewrite_blank", PLAIN, R"([{"kind": "rewrite", "suggestions": ["  \t "]}])",
                  nullptr, "Предложение удаляет титр или содержит недопустимые данные"},
        MatchCase{"rewrite_empty", PLAIN, R"([{"kind": "rewrite", "suggestions": [""]}])", nullptr,
                  "Предложение удаляет титр или содержит недопустимые данные"},
        MatchCase{"rewrite_nul", PLAIN, R"([{"kind": "rewrite", "suggestions": ["При\u0000вет"]}])",
                  nullptr, "Предложение удаляет титр или содержит недопустимые данные"},
        MatchCase{
            "word_replacement", PLAIN,
            R"([{"kind": "replace", "offset": 0, "error_length": 6, "suggestions": ["Привет"], "message": "Опечатка"}])",
            "Привет мир!", nullptr, R"(["Опечатка"])", 1},
        MatchCase{"touching_words", R"({"id": 1, "original_text": "abcde"})",
                  R"([{"offset": 3, "error_length": 2, "suggestions": ["DE"]},
                      {"offset": 0, "error_length": 3, "suggestions": ["ABC"]}])",
                  "ABCDE", nullptr, nullptr, 2},
        MatchCase{"overlapping_words", R"({"id": 1, "original_text": "abcde"})",
                  R"([{"offset": 0, "error_length": 3, "suggestions": ["X"]},
                      {"offset": 2, "error_length": 3, "suggestions": ["Y"]}])",
                  nullptr, "Пересекающиеся предложения для одного титра"},
        MatchCase{"two_insertions_same_place", R"({"id": 1, "original_text": "abcdef"})",
                  R"([{"offset": 4, "error_length": 0, "suggestions": ["X"]},
                      {"offset": 4, "error_length": 0, "suggestions": ["X"]}])",
                  nullptr, "Пересекающиеся предложения для одного титра"},
        MatchCase{"insertion_then_replacement_same_place",
                  R"({"id": 1, "original_text": "abcdef"})",
                  R"([{"offset": 4, "error_length": 0, "suggestions": ["X"]},
                      {"offset": 4, "error_length": 2, "suggestions": ["Y"]}])",
                  nullptr, "Пересекающиеся предложения для одного титра"},
        MatchCase{"emoji_replaced_whole", R"({"id": 1, "original_text": "a\u0401\ud83d\ude00b"})",
                  R"([{"offset": 2, "error_length": 2, "suggestions": ["!"]}])", "a\xD0\x81!b",
                  nullptr},
        MatchCase{"inside_surrogate_pair", R"({"id": 1, "original_text": "a\u0401\ud83d\ude00b"})",
                  R"([{"offset": 3, "error_length": 1, "suggestions": ["!"]}])", nullptr,
                  "Замена попадает внутрь суррогатной пары UTF-16"},
        MatchCase{"past_the_end", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": 2, "error_length": 5, "suggestions": ["!"]}])", nullptr,
                  "Замена выходит за границу титра"},
        MatchCase{"huge_length", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": 1, "error_length": 9223372036854775807, "suggestions": ["!"]}])",
                  nullptr, "Замена выходит за границу титра"},
        MatchCase{"negative_length", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": 1, "error_length": -1, "suggestions": ["!"]}])", nullptr,
                  "Отрицательная длина замены"},
        MatchCase{"offset_as_digits", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": " 1 ", "error_length": 1.9, "suggestions": ["B"]}])", "aBc",
                  nullptr},
        MatchCase{"offset_with_point", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": "1.0", "error_length": 1, "suggestions": ["B"]}])", nullptr,
                  "Невозможно определить позицию замены"},
        MatchCase{"offset_null", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": null, "error_length": 1, "suggestions": ["B"]}])", nullptr,
                  "Невозможно определить позицию замены"},
        MatchCase{"offset_absent", R"({"id": 1, "original_text": "abc"})",
                  R"([{"error_length": 1, "suggestions": ["B"]}])", nullptr,
                  "Невозможно определить позицию замены"},
        MatchCase{
            "words_without_suggestions", R"({"id": 1, "original_text": "abc"})",
            R"([{"offset": 0, "error_length": 1}, {"offset": 1, "error_length": 1, "suggestions": []}])",
            nullptr, nullptr},
        MatchCase{"same_word_back", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": 1, "error_length": 1, "suggestions": ["b"]}])", nullptr, nullptr},
        MatchCase{"word_clears_title", R"({"id": 1, "original_text": "abc"})",
                  R"([{"offset": 0, "error_length": 3, "suggestions": ["   "]}])", nullptr,
                  "Предложение удаляет титр или содержит недопустимые данные"},
        MatchCase{"reasons_default_and_distinct", R"({"id": 1, "original_text": "abcdef"})",
                  R"([{"offset": 0, "error_length": 1, "suggestions": ["A"], "message": "Буква"},
                      {"offset": 2, "error_length": 1, "suggestions": ["C"]},
                      {"offset": 4, "error_length": 1, "suggestions": ["E"], "message": "Буква"}])",
                  "AbCdEf", nullptr, R"(["Буква", "Предлагается исправление"])", 3}),
    CaseName{});

// Tests both sides of the limit: 250000 characters pass and 250001 are refused, which fixes the
// comparison as "greater than".
TEST(ProposalFromMatchesLimits, AcceptsExactlyTheLongestText) {
    const Json title = Json::parse(PLAIN);
    Json matches = Json::parse(R"([{"kind": "rewrite", "suggestions": [""]}])");
    // The letter x takes one byte, so size() in the next check equals the number of characters.
    matches[0]["suggestions"][0] = std::string(250000, 'x');
    EXPECT_EQ(proposal_from_matches(title, matches)->proposed.size(), 250000u);
    matches[0]["suggestions"][0] = std::string(250001, 'x');
    EXPECT_THROW(proposal_from_matches(title, matches), ReviewError);
    // Characters, not bytes: 250000 two-byte letters are still allowed.
    std::string cyrillic;
    // Built in a loop because the string constructor repeats a single byte, while this letter
    // takes two. The result has 500000 bytes but 250000 characters, so a limit counted in bytes
    // would refuse it.
    for (int i = 0; i < 250000; ++i) {
        cyrillic += "ж";
    }
    matches[0]["suggestions"][0] = cyrillic;
    EXPECT_TRUE(proposal_from_matches(title, matches).has_value());
}

TEST(ProposalFromMatchesLimits, CutsReasonsTo220CharactersBeforeDeduplicating) {
    std::string long_message;
    for (int i = 0; i < 300; ++i) {
        long_message += "я";
    }
    Json matches = Json::array();
    // The three pairs that begin with a text are read as one record, and the inner braces around
    // the suggestion give a list with one item.
    matches.push_back({{"kind", "rewrite"}, {"suggestions", {"Новый"}}, {"message", long_message}});
    const auto proposal = proposal_from_matches(Json::parse(PLAIN), matches);
    ASSERT_TRUE(proposal.has_value());
    ASSERT_EQ(proposal->reasons.size(), 1u);
    // The letter takes two bytes in UTF-8, so 220 characters are 440 bytes. A cut by bytes would
    // leave 220 here.
    EXPECT_EQ(proposal->reasons[0].size(), 220u * 2);
}

// The first half uses a title with every optional field, the second a title with none, so both the
// copied values and the defaults are covered.
TEST(ProposalFromMatchesRecord, TakesTitleFieldsAndKeepsFieldOrder) {
    const Json title = Json::parse(
        R"({"id": 12, "original_text": "Превет", "kind": "Fusion", "track": 3, "start": 86400.0,
            "clip_name": "Заголовок"})");
    // The message is present but empty, which must give the default reason just like a missing
    // one.
    const auto proposal = proposal_from_matches(
        title, Json::parse(R"([{"kind": "rewrite", "suggestions": ["Привет"], "message": ""}])"));
    ASSERT_TRUE(proposal.has_value());
    // Comparing the dumped text rather than the records also fixes the field order. It shows the
    // id 12 turned into "12" and the start 86400.0 into the integer 86400.
    EXPECT_EQ(proposal->to_json().dump(),
              R"({"title_id":"12","original":"Превет","proposed":"Привет",)"
              R"("reasons":["Предлагается исправление"],"kind":"Fusion","track":3,"start":86400,)"
              R"("clip_name":"Заголовок","replacements":1})");
    // Only the id and the original text are required. The other fields fall back to "Text", 0, 0
    // and an empty clip name.
    const auto bare =
        proposal_from_matches(Json::parse(R"({"id": "x", "original_text": "a"})"),
                              Json::parse(R"([{"kind": "rewrite", "suggestions": ["b"]}])"));
    EXPECT_EQ(bare->kind, "Text");
    EXPECT_EQ(bare->track, 0);
    EXPECT_EQ(bare->start, 0);
    EXPECT_EQ(bare->clip_name, "");
}

// The original text is read before the match list is looked at, so its absence is reported even
// though an empty list would give no proposal. The KeyError marks a malformed scan, not a refused
// correction.
TEST(ProposalFromMatchesRecord, MissingOriginalIsNoReviewError) {
    EXPECT_THROW(proposal_from_matches(Json::parse(R"({"id": 1})"), Json::array()), core::KeyError);
}

// ---- collect_proposals over a small scan

struct CollectCase {
    const char* name;
    // Passed as the second argument of collect_proposals; the scan is the same for all cases.
    const char* rows;      // JSON list of CheckResults over SCAN
    const char* proposals; // JSON list of expected title ids, in order
    // The whole set of warnings is compared, so an unexpected extra warning fails the case just
    // like a missing one.
    const char* warnings;  // JSON object: title id -> warning
};

// Ids 1 and "2" differ in type to show that both are matched as text. Entries 3, 4 and 5 are
// read-only, each through a different flag. Entry 6 stays editable because 0 is not exactly false,
// and its null track makes a proposal fail as soon as there is a real change to propose. Changing
// an entry here affects the expected warnings of every case.
constexpr const char* SCAN = R"({
  "format": "ondrivel-test-scan",
  "entries": [
    {"id": 1, "original_text": "Превет"},
    {"id": "2", "original_text": "Кот"},
    {"id": 3, "original_text": "Сабака", "read_only": true},
    {"id": 4, "original_text": "Мышь", "editable": false},
    {"id": 5, "original_text": "Слон", "supported": false},
    {"id": 6, "original_text": "Ёж", "editable": 0, "track": null}
  ]
})";

class CollectProposals : public testing::TestWithParam<CollectCase> {};

// Checks the ids in order, the warnings by title and that the scan itself is left alone.
TEST_P(CollectProposals, GivesProposalsInScanOrderAndWarnings) {
    const CollectCase& c = GetParam();
    const Json scan = Json::parse(SCAN);
    // A copy made before the call, compared at the end to show that collecting does not write into
    // the scan.
    const Json before = scan;
    const auto collected = collect_proposals(scan, Json::parse(c.rows));
    Json ids = Json::array();
    for (const auto& proposal : collected.proposals) {
        ids.push_back(proposal.title_id);
    }
    EXPECT_EQ(ids, Json::parse(c.proposals));
    Json warnings = Json::object();
    for (const auto& [id, text] : collected.warnings) {
        warnings[id] = text;
    }
    EXPECT_EQ(warnings, Json::parse(c.warnings));
    EXPECT_EQ(scan, before);
}

constexpr const char* NOT_RECEIVED = "Результат проверки этого титра не получен.";

// Entries 1, 2 and 6 need a row to avoid the "not received" warning; 3, 4 and 5 give neither
// proposals nor warnings in these cases. In duplicates_and_a_third_row, ids 1 and "1" clash, the
// third row for 1 does not bring the title back, and id 99 is warned about although the scan has
// no such entry. In stale_and_unconfirmed the empty warning of title 2 does not count, so its
// error text is used. In own_warning_first the empty record belongs to no title, and title 6 stays
// without a result.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectProposals,
    testing::Values(
        CollectCase{"no_rows", "[]", "[]",
                    R"({"1": "Результат проверки этого титра не получен.",
                        "2": "Результат проверки этого титра не получен.",
                        "6": "Результат проверки этого титра не получен."})"},
        CollectCase{
            "rows_out_of_order",
            R"([{"id": "2", "text": "Кот", "matches": [{"kind": "rewrite", "suggestions": ["Кит"]}]},
                        {"id": 1, "text": "Превет", "status": "ok", "checked": true,
                         "matches": [{"kind": "rewrite", "suggestions": ["Привет"]}]},
                        {"id": 6, "text": "Ёж", "matches": []}])",
            R"(["1", "2"])", "{}"},
        CollectCase{
            "duplicates_and_a_third_row",
            R"([{"id": 1, "text": "Превет", "matches": [{"kind": "rewrite", "suggestions": ["Привет"]}]},
                        {"id": "1", "text": "Превет", "matches": [{"kind": "rewrite", "suggestions": ["Привет"]}]},
                        {"id": 1, "text": "Превет", "matches": []},
                        {"id": 99, "text": "x"}, {"id": 99, "text": "x"},
                        {"id": "2", "text": "Кот"}, {"id": 6, "text": "Ёж"}, "not a record"])",
            "[]",
            R"({"1": "Дублирующийся результат проверки проигнорирован.",
                        "99": "Дублирующийся результат проверки проигнорирован."})"},
        CollectCase{
            "read_only_rows_ignored",
            R"([{"id": 3, "text": "Сабака", "matches": [{"kind": "rewrite", "suggestions": ["Собака"]}]},
                        {"id": 4, "text": "Мышь", "warning": "x"}, {"id": 5, "status": "error"},
                        {"id": 1, "text": "Превет"}, {"id": "2", "text": "Кот"}, {"id": 6, "text": "Ёж"}])",
            "[]", "{}"},
        CollectCase{"stale_and_unconfirmed",
                    R"([{"id": 1, "text": "Привет"},
                        {"id": "2", "status": "warning", "warning": "", "error": "Сервер упал", "text": "Кот"},
                        {"id": 6, "text": "Ёж", "checked": false}])",
                    "[]",
                    R"({"1": "Титр изменился после проверки. Требуется повторная проверка.",
                        "2": "Сервер упал",
                        "6": "Проверка титра не завершена; исправление не подтверждено."})"},
        CollectCase{"own_warning_first",
                    R"([{"id": 1, "text": "Превет", "warning": "Ответ обрезан", "error": "другое"},
                        {"id": "2", "text": "Кот", "status": "error"}, {}])",
                    "[]",
                    R"({"1": "Ответ обрезан",
                        "2": "Проверка титра не завершена; исправление не подтверждено.",
                        "6": "Результат проверки этого титра не получен."})"},
        CollectCase{"bad_matches_and_refused_proposals",
                    R"([{"id": 1, "text": "Превет", "matches": {"kind": "rewrite"}},
                        {"id": "2", "text": "Кот", "matches": [{"kind": "rewrite", "suggestions": [" "]}]},
                        {"id": 6, "text": "Ёж", "matches": [{"kind": "rewrite", "suggestions": ["Ёжик"]}]}])",
                    "[]",
                    R"({"1": "Предложение отклонено: некорректный список исправлений.",
                        "2": "Предложение отклонено: Предложение удаляет титр или содержит недопустимые данные",
                        "6": "Предложение отклонено: Поле track должно быть целым числом"})"},
        CollectCase{
            "unchanged_text_gives_nothing",
            R"([{"id": 1, "text": "Превет", "matches": [{"kind": "rewrite", "suggestions": ["Превет"]}]},
                        {"id": "2", "text": "Кот", "matches": null}, {"id": 6, "text": "Ёж"}])",
            "[]", R"({"2": "Предложение отклонено: некорректный список исправлений."})"}),
    CaseName{});

// These errors must leave the function instead of becoming warnings: a scan without entries, an
// entry without an id, and an entry without its original text.
TEST(CollectProposalsFailures, ScanFormatBreaksFailTheWholeCall) {
    EXPECT_THROW(collect_proposals(Json::parse("{}"), Json::array()), core::KeyError);
    EXPECT_THROW(
        collect_proposals(Json::parse(R"({"entries": [{"original_text": "a"}]})"), Json::array()),
        core::KeyError);
    // The row with a text is needed here. The original text is read only once a row for the title
    // is found and has a text; with no row this entry would just get the "not received" warning.
    EXPECT_THROW(collect_proposals(Json::parse(R"({"entries": [{"id": 1}]})"),
                                   Json::parse(R"([{"id": 1, "text": "a"}])")),
                 core::KeyError);
}

} // namespace
