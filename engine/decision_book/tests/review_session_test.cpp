/*
 * Checks how a review session takes proposed title corrections against a JSON scan, collects a yes
 * or no for each, and builds a copy of the scan with the resulting texts. Most tests start from
 * the same six-entry scan and three proposals, drive the session through its decisions, then
 * compare refusal texts, counts or the built copy. Refusals are compared by exact message, so
 * rewording one in the session breaks these tests. The session is expected to follow later edits
 * of the scan it was given, so that scan has to outlive it.
 */
#include "case_name.hpp"
#include "decision_book/decision_book.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using test_support::PrintTo;

using core::Json;

// Names a TEST_P case after its `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        // The test framework accepts only letters, digits and underscores here, and names must be
        // unique within a suite.
        return param.param.name;
    }
};
using decision_book::Proposal;
using decision_book::ReviewError;
using decision_book::ReviewSession;

// Each entry serves a distinct case: "A", "B" and 7 are editable, and 7 is a number so that
// matching it with the proposal id "7" is covered. "R" is read-only through a non-boolean "yes",
// "U" is not read-only but unsupported, and "N" never gets a proposal.
Json make_scan() {
    return Json::parse(R"({
      "format": "ondrivel-test-scan", "source_sha256": "ab12",
      "entries": [
        {"id": "A", "original_text": "Превет", "track": 1},
        {"id": "B", "original_text": "Кот"},
        {"id": 7, "original_text": "Сабака"},
        {"id": "R", "original_text": "Только чтение", "read_only": "yes"},
        {"id": "U", "original_text": "Неподдерживаемый", "read_only": false, "supported": false},
        {"id": "N", "original_text": "Без предложения"}
      ]})");
}

Proposal proposal(const std::string& id, const std::string& original, const std::string& proposed) {
    Proposal made;
    made.title_id = id;
    made.original = original;
    made.proposed = proposed;
    made.reasons = {"Орфография"};
    made.kind = "Text";
    return made;
}

// The order matters: it is the order in which the tests must decide, A, then B, then 7.
std::vector<Proposal> three() {
    return {proposal("A", "Превет", "Привет"), proposal("B", "Кот", "Кит"),
            proposal("7", "Сабака", "Собака")};
}

// Only ReviewError is turned into text; any other exception escapes and fails the calling test.
std::string refusal_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const ReviewError& refused) {
        return refused.what();
    }
    // An empty result means nothing was refused, so a missing refusal shows up as a mismatch with
    // the expected message.
    return "";
}

struct ConstructionCase {
    const char* name;
    std::vector<Proposal> proposals;
    const char* error;
};

class ReviewSessionConstruction : public testing::TestWithParam<ConstructionCase> {};

TEST_P(ReviewSessionConstruction, Refuses) {
    const Json scan = make_scan();
    EXPECT_EQ(refusal_of([&] { ReviewSession session(scan, GetParam().proposals); }),
              GetParam().error);
}

// Apart from the last case, each list breaks one rule; the "R" and "U" proposals quote their
// originals correctly, so only the write ban can refuse them. In the last case B's wrong original
// comes before the unknown "Z", yet the id message is expected: all ids are checked before any
// text is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewSessionConstruction,
    testing::Values(ConstructionCase{"repeated_id",
                                     {proposal("A", "Превет", "Привет"),
                                      proposal("A", "Превет", "Привет!")},
                                     "Повторяющийся или неизвестный идентификатор титра"},
                    ConstructionCase{"unknown_id",
                                     {proposal("Z", "x", "y")},
                                     "Повторяющийся или неизвестный идентификатор титра"},
                    ConstructionCase{"changed_original",
                                     {proposal("B", "Кошка", "Кит")},
                                     "Проверенный текст отличается от исходного"},
                    ConstructionCase{"read_only",
                                     {proposal("R", "Только чтение", "x")},
                                     "Нельзя применить правку к полю только для чтения"},
                    ConstructionCase{"unsupported",
                                     {proposal("U", "Неподдерживаемый", "x")},
                                     "Нельзя применить правку к полю только для чтения"},
                    ConstructionCase{"id_check_comes_first",
                                     {proposal("B", "Кошка", "Кит"), proposal("Z", "x", "y")},
                                     "Повторяющийся или неизвестный идентификатор титра"}),
    CaseName{});

TEST(ReviewSessionDecide, DecisionsGoInOrderExactlyOnce) {
    const Json scan = make_scan();
    ReviewSession session(scan, three());
    EXPECT_EQ(refusal_of([&] { session.decide("B", true); }),
              "Правки необходимо подтверждать по порядку");
    // Succeeds only if the refused decision on B left the session still waiting for A.
    session.decide("A", true);
    EXPECT_EQ(refusal_of([&] { session.decide("A", true); }),
              "Правки необходимо подтверждать по порядку");
    EXPECT_EQ(refusal_of([&] { session.build_scan_for_apply(); }),
              "Не все предложения просмотрены");
    session.decide("B", false);
    EXPECT_FALSE(session.complete());
    session.decide("7", false);
    EXPECT_TRUE(session.complete());
    EXPECT_EQ(refusal_of([&] { session.decide("A", true); }), "Все решения уже приняты");
    // Only A was accepted; the refused calls and the two rejections add nothing.
    EXPECT_EQ(session.changed_count(), 1u);
}

TEST(ReviewSessionDecide, AcceptAllOverwritesRejections) {
    const Json scan = make_scan();
    ReviewSession session(scan, three());
    session.decide("A", false);
    session.accept_all();
    EXPECT_TRUE(session.complete());
    // Three rather than two: the earlier rejection of A is replaced as well.
    EXPECT_EQ(session.changed_count(), 3u);
}

TEST(ReviewSessionBuild, WritesAcceptedTextsIntoAnIndependentCopy) {
    const Json scan = make_scan();
    const Json before = scan;
    ReviewSession session(scan, three());
    session.decide("A", true);
    session.decide("B", false);
    session.decide("7", false);
    Json copy = session.build_scan_for_apply();
    EXPECT_EQ(scan, before);
    EXPECT_EQ(copy["format"], "ondrivel-test-scan");
    EXPECT_EQ(copy["source_sha256"], "ab12");
    // One text per scan entry, in scan order, since the loop below indexes this array by the
    // copy's size. Only A was accepted, so the other five repeat their originals.
    const char* expected[] = {
        "Привет", "Кот", "Сабака", "Только чтение", "Неподдерживаемый", "Без предложения"};
    for (std::size_t i = 0; i < copy["entries"].size(); ++i) {
        EXPECT_EQ(copy["entries"][i]["new_text"], expected[i]) << i;
    }
    // Building does not use up the decisions, so it can be repeated with an equal result.
    Json second = session.build_scan_for_apply();
    EXPECT_EQ(second, copy);
    // Editing a returned copy must not reach the session or later builds.
    copy["entries"][0]["new_text"] = "changed";
    EXPECT_EQ(session.build_scan_for_apply()["entries"][0]["new_text"], "Привет");
}

TEST(ReviewSessionBuild, WithoutProposalsEveryEntryKeepsItsText) {
    const Json scan = make_scan();
    ReviewSession session(scan, {});
    // With nothing to decide, the session is complete from the start and may be built at once.
    EXPECT_TRUE(session.complete());
    const Json copy = session.build_scan_for_apply();
    for (const Json& entry : copy["entries"]) {
        EXPECT_EQ(entry["new_text"], entry["original_text"]);
    }
}

TEST(ReviewSessionBuild, RefusesWhenAnAcceptedOriginalChangedAfterConstruction) {
    Json scan = make_scan();
    ReviewSession session(scan, three());
    session.accept_all();
    // Entry 1 is B, whose accepted proposal was made for "Кот"; the build compares the scan's
    // current text again and refuses.
    scan["entries"][1]["original_text"] = "Кошка";
    EXPECT_EQ(refusal_of([&] { session.build_scan_for_apply(); }), "Исходный текст изменился");
}

TEST(ReviewSessionBuild, ARejectedTitleMayChangeWithoutRefusal) {
    Json scan = make_scan();
    ReviewSession session(scan, three());
    session.decide("A", true);
    session.decide("B", false);
    session.decide("7", true);
    scan["entries"][1]["original_text"] = "Кошка";
    // The rejected entry takes the scan's current text, not the "Кот" seen at construction.
    EXPECT_EQ(session.build_scan_for_apply()["entries"][1]["new_text"], "Кошка");
}

TEST(ReviewSessionErrors, ReviewErrorIsAValueErrorWithItsOwnName) {
    const Json scan = make_scan();
    try {
        // The unknown id "Z" triggers the refusal, which is caught below through its base type
        // while kind() still reports the derived name.
        ReviewSession session(scan, {proposal("Z", "", "")});
        FAIL();
    } catch (const core::ValueError& refused) {
        EXPECT_EQ(refused.kind(), "ReviewError");
    }
}

} // namespace
