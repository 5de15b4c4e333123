/*
 * Checks how a session takes review decisions and manual edits and how it exports a report, by
 * sending commands through dispatch and then reading the session's own fields. Most tests begin
 * with seed(), which fills the scan, proposals, decisions, states and explanations that the
 * commands work on. Successful commands are judged by the returned result and its snapshot,
 * refused ones by the text that refusal() gives back. The parameterised tables also compare state
 * before and after, so that a refusal which changes something fails. Export tests write into the
 * fixture's folder and inspect the files there.
 */
#include "case_name.hpp"
#include "core/py.hpp"
#include "session_fixture.hpp"

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::CaseName;
using session_test::sample_scan;

// The texts are written out here instead of being taken from the engine, so a changed wording
// fails the tests.
constexpr const char* NO_SCAN = "Сначала обновите список титров из Resolve.";
constexpr const char* APPLIED =
    "Исправления уже применены. Обновите список перед следующей правкой.";
constexpr const char* NO_PROPOSAL = "Для выбранного титра нет предложения.";
constexpr const char* BAD_DECISION = "Неизвестное решение по исправлению.";
constexpr const char* BAD_LIST = "Неверный список решений.";
constexpr const char* BAD_ITEM = "Неверное решение по исправлению.";
constexpr const char* NO_MATCH = "Решение не соответствует текущему предложению.";
constexpr const char* SAVED = "Решение сохранено. Запись выполняется кнопкой «Применить».";

// Adds to the session fixture a ready state with two undecided proposals and a way to look at the
// order of proposals.
class Review : public session_test::SessionTest {
protected:
    // A scan with check proposals for "t1" and "5"; the other titles have none.
    void seed() {
        // The scan has to be in place first, because each proposal is built from one of its
        // entries.
        session->scan = sample_scan();
        // Entries 0 and 1 are "t1" and "5". Adding them in this order leaves the proposals in scan
        // order, which later tests compare against.
        for (const auto& [index, text] : {std::pair<std::size_t, const char*>{0, "Привет мир"},
                                          std::pair<std::size_t, const char*>{1, "Кит"}}) {
            // This refers into the session's scan without copying, which holds because the loop
            // never changes the scan.
            const Json& entry = session->scan["entries"][index];
            // The inner braces around text make a JSON array with one string, so the match offers
            // a single suggestion.
            Json match = {{"kind", "rewrite"}, {"suggestions", {text}}, {"message", "Опечатка"}};
            // The result is dereferenced without a check, so the match must be one that yields a
            // proposal.
            session->proposals.push_back(
                *decision_book::proposal_from_matches(entry, Json::array({match})));
            // The maps are keyed by the id as text. A command may therefore name a title as 5 or
            // "5" and reach the same record.
            const std::string id = core::py_str(entry["id"]);
            session->decisions[id] = "pending";
            session->states[id] = "ok";
            session->explanations[id] = "Опечатка";
        }
    }

    // Returns the ids in stored order, without sorting, so a comparison checks position as well as
    // membership.
    std::vector<std::string> proposal_ids() const {
        std::vector<std::string> ids;
        for (const auto& proposal : session->proposals) {
            ids.push_back(proposal.title_id);
        }
        return ids;
    }
};

// ---- the frame

TEST_F(Review, UnknownActionsAndBadParamsAreRefusedWithoutALogLine) {
    // Params must be a JSON object. An array, a string and null are each turned down even though
    // "review" is a real action.
    for (const Json& params : {Json::array(), Json("x"), Json(nullptr)}) {
        EXPECT_EQ(refusal("review", params), "Неизвестная команда или неверные параметры.");
    }
    // Action names are case-sensitive, so "Snapshot" counts as unknown. "cancel" gets the same
    // answer from this entry point.
    EXPECT_EQ(refusal("Snapshot", Json::object()), "Неизвестная команда или неверные параметры.");
    EXPECT_EQ(refusal("cancel", Json::object()), "Неизвестная команда или неверные параметры.");
    // The log folder must be absent altogether: such a refusal comes before anything creates it.
    EXPECT_FALSE(std::filesystem::exists(folder / "logs"));
}

TEST_F(Review, ASuccessResultCarriesSnapshotMessageAndNothingElse) {
    seed();
    const Json result =
        session->dispatch("review", Json::parse(R"({"id": "t1", "decision": "accepted"})"));
    // Comparing the whole key list catches an extra key as well as a wrong order. It relies on
    // Json keeping insertion order, since sorted keys would put "message" before "snapshot".
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "snapshot", "message"}));
    EXPECT_EQ(result["message"], SAVED);
    // The snapshot must be taken after the status is set, otherwise it would still carry the
    // earlier text.
    EXPECT_EQ(result["snapshot"]["status_message"], SAVED);
    // One accepted title is enough: "t1" is accepted here while "5" is still pending.
    EXPECT_EQ(result["snapshot"]["can_apply"], true);
    EXPECT_NE(log_text().find(" review: completed\n"), std::string::npos);
}

// ---- review, review_all, review_many refusals

struct RefusalCase {
    // Googletest needs unique test names made of letters, digits and underscores, so case names
    // keep to that form.
    const char* name;
    // When false, the session stays as the fixture made it, without a scan.
    bool seeded;
    bool applied;
    const char* action;
    // JSON text, parsed by the test body, so a case can hold params of a wrong type or with
    // missing keys.
    const char* params;
    const char* error;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from the session fixture.
class ReviewRefusal : public Review, public testing::WithParamInterface<RefusalCase> {};

// Puts the session into the state the case asks for, sends the command and expects both the exact
// text and untouched decisions and proposals.
TEST_P(ReviewRefusal, RefusesAndChangesNothing) {
    const RefusalCase& c = GetParam();
    if (c.seeded) {
        seed();
    }
    // The flag is set directly, so no real apply has to run to reach this state.
    session->applied = c.applied;
    // These are copies, so the comparison after the command can see a change made in place.
    const Json decisions = session->decisions;
    const auto proposals = session->proposals;
    EXPECT_EQ(refusal(c.action, Json::parse(c.params)), c.error);
    EXPECT_EQ(session->decisions, decisions);
    EXPECT_EQ(session->proposals, proposals);
}

// Several cases fix the order of checks. An applied session answers APPLIED even for an empty
// list, and a bad decision is reported before an unknown id. Three items against two proposals
// give BAD_LIST although the third is the text "x"; with two items the same "x" gives BAD_ITEM.
// The repeated and unknown id cases start with a valid item for "t1", so they also prove that
// review_many stores nothing unless the whole list is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewRefusal,
    testing::Values(
        RefusalCase{"review_without_scan", false, false, "review",
                    R"({"id": "t1", "decision": "accepted"})", NO_SCAN},
        RefusalCase{"review_after_apply", true, true, "review",
                    R"({"id": "t1", "decision": "accepted"})", APPLIED},
        RefusalCase{"review_all_after_apply", true, true, "review_all",
                    R"({"decision": "accepted"})", APPLIED},
        RefusalCase{"review_many_after_apply", true, true, "review_many", R"({"items": []})",
                    APPLIED},
        RefusalCase{"manual_after_apply", true, true, "manual", R"({"id": "t1", "text": "x"})",
                    APPLIED},
        RefusalCase{"manual_without_scan", false, false, "manual", R"({"id": "t1", "text": "x"})",
                    NO_SCAN},
        RefusalCase{"decision_checked_before_id", true, false, "review",
                    R"({"id": "nope", "decision": "Accepted"})", BAD_DECISION},
        RefusalCase{"decision_missing", true, false, "review_all", R"({})", BAD_DECISION},
        RefusalCase{"title_without_proposal", true, false, "review",
                    R"({"id": "s1", "decision": "accepted"})", NO_PROPOSAL},
        RefusalCase{"absent_id", true, false, "review", R"({"decision": "accepted"})", NO_PROPOSAL},
        RefusalCase{"review_all_without_proposals", false, false, "review_all",
                    R"({"decision": "rejected"})", NO_SCAN},
        RefusalCase{"many_not_a_list", true, false, "review_many", R"({"items": {"id": "t1"}})",
                    BAD_LIST},
        RefusalCase{"many_empty", true, false, "review_many", R"({"items": []})", BAD_LIST},
        RefusalCase{
            "many_more_than_proposals", true, false, "review_many",
            R"({"items": [{"id": "t1", "decision": "accepted"}, {"id": 5, "decision": "accepted"}, "x"]})",
            BAD_LIST},
        RefusalCase{"many_entry_text", true, false, "review_many",
                    R"({"items": [{"id": "t1", "decision": "accepted"}, "x"]})", BAD_ITEM},
        RefusalCase{
            "many_repeated_id", true, false, "review_many",
            R"({"items": [{"id": "t1", "decision": "accepted"}, {"id": "t1", "decision": "rejected"}]})",
            NO_MATCH},
        RefusalCase{
            "many_unknown_id", true, false, "review_many",
            R"({"items": [{"id": "t1", "decision": "accepted"}, {"id": "ro", "decision": "accepted"}]})",
            NO_MATCH},
        RefusalCase{"many_bad_decision", true, false, "review_many",
                    R"({"items": [{"id": "t1", "decision": "applied"}]})", NO_MATCH},
        RefusalCase{"manual_unknown_title", true, false, "manual", R"({"id": "zz", "text": "x"})",
                    "Титр отсутствует в текущем результате чтения."},
        RefusalCase{"manual_read_only", true, false, "manual", R"({"id": "ro", "text": "x"})",
                    "Этот текст доступен только для чтения."},
        RefusalCase{"manual_text_not_text", true, false, "manual", R"({"id": "t1", "text": 5})",
                    "Исправленный текст должен быть строкой."},
        RefusalCase{"manual_text_absent", true, false, "manual", R"({"id": "t1"})",
                    "Исправленный текст должен быть строкой."},
        RefusalCase{"manual_only_spaces", true, false, "manual", R"({"id": "t1", "text": "   "})",
                    "Предложение удаляет титр или содержит недопустимые данные"},
        RefusalCase{"manual_nul", true, false, "manual", R"({"id": "t1", "text": "a\u0000b"})",
                    "Предложение удаляет титр или содержит недопустимые данные"}),
    CaseName{});

TEST_F(Review, AnEmptyScanCountsAsNoScan) {
    // The commands must ask whether the scan has content, not merely whether one was assigned.
    session->scan = Json::object();
    EXPECT_EQ(refusal("review_all", Json::parse(R"({"decision": "accepted"})")), NO_SCAN);
    EXPECT_EQ(refusal("manual", Json::parse(R"({"id": "t1", "text": "x"})")), NO_SCAN);
}

// With a scan present the answer moves from NO_SCAN to NO_PROPOSAL, so the scan is checked first.
// The table above holds the counterpart without a scan.
TEST_F(Review, ReviewAllWithAScanButNoProposalsIsRefused) {
    session->scan = sample_scan();
    EXPECT_EQ(refusal("review_all", Json::parse(R"({"decision": "accepted"})")), NO_PROPOSAL);
}

// ---- main paths

TEST_F(Review, ReviewMovesOneTitleAndPendingUndecidesIt) {
    seed();
    // The id goes in as a number here and as text in the next command; both must reach the key
    // "5".
    session->dispatch("review", Json::parse(R"({"id": 5, "decision": "accepted"})"));
    EXPECT_EQ(session->decisions["5"], "accepted");
    EXPECT_EQ(session->decisions["t1"], "pending");
    session->dispatch("review", Json::parse(R"({"id": "5", "decision": "pending"})"));
    // A title with a proposal keeps its record and returns to "pending". A title without one loses
    // the record instead, as the skipping test below checks.
    EXPECT_EQ(session->decisions["5"], "pending");
    EXPECT_EQ(session->snapshot()["can_apply"], false);
}

TEST_F(Review, ReviewAllOverwritesEveryDecision) {
    seed();
    // An earlier rejection gives no protection: accepting all replaces it too.
    session->decisions["t1"] = "rejected";
    session->dispatch("review_all", Json::parse(R"({"decision": "accepted"})"));
    EXPECT_EQ(session->decisions, Json::parse(R"({"t1": "accepted", "5": "accepted"})"));
    EXPECT_EQ(session->status, SAVED);

    // A decided title keeps its place, an undecided one comes last in proposal order, and a
    // decision without a proposal stays as it is.
    session->decisions = Json::parse(R"({"x": "pending", "5": "rejected"})");
    session->dispatch("review_all", Json::parse(R"({"decision": "accepted"})"));
    // Compared as text so that key order counts along with the values.
    EXPECT_EQ(core::dump_protocol(session->decisions),
              R"({"x":"pending","5":"accepted","t1":"accepted"})");
}

TEST_F(Review, ReviewManyMergesOnlyTheGivenTitles) {
    seed();
    // This decision is made beforehand so that a command which replaced the whole map, instead of
    // merging, would be noticed.
    session->decisions["t1"] = "accepted";
    // One item for two proposals is allowed: the list may be shorter than the proposals but not
    // longer.
    const Json result = session->dispatch(
        "review_many", Json::parse(R"({"items": [{"id": 5, "decision": "rejected"}]})"));
    EXPECT_EQ(result["message"], "Решения сохранены. Для записи нажмите «Применить».");
    EXPECT_EQ(session->decisions, Json::parse(R"({"t1": "accepted", "5": "rejected"})"));
}

// A title the check could not settle carries no proposal; it is skipped like any other and
// stays out of every write.
TEST_F(Review, AFailedTitleCanBeSkippedAndUnskipped) {
    seed();
    session->states["s1"] = "error";
    session->explanations["s1"] = "Проверка не подтверждена. Попыток: 3. Модель вернула не JSON";
    // The read-only title gets a state that would otherwise allow skipping, so its refusal further
    // down must come from being read-only.
    session->states["ro"] = "warning";

    Json result =
        session->dispatch("review", Json::parse(R"({"id": "s1", "decision": "rejected"})"));
    EXPECT_EQ(result["message"], SAVED);
    // Row 3 is "s1". The row is copied, so it does not depend on result, which is assigned again
    // later.
    const Json row = result["snapshot"]["titles"][3];
    EXPECT_EQ(row["review"], "rejected");
    EXPECT_EQ(row["has_proposal"], false);
    EXPECT_EQ(row["status"], "error");
    // A rejection alone gives nothing to write, and both seeded proposals are still pending.
    EXPECT_EQ(result["snapshot"]["can_apply"], false);
    // Accepting all the proposals leaves the skipped title as it is.
    session->dispatch("review_all", Json::parse(R"({"decision": "accepted"})"));
    // review_all goes by the proposals, not by the recorded decisions, so a title without a
    // proposal is passed over.
    EXPECT_EQ(session->decisions["s1"], "rejected");
    EXPECT_EQ(session->snapshot()["titles"][3]["review"], "rejected");

    // Undoing the skip removes the record completely, so the row shows an empty review and not
    // "pending".
    result = session->dispatch("review", Json::parse(R"({"id": "s1", "decision": "pending"})"));
    EXPECT_EQ(result["snapshot"]["titles"][3]["review"], "");
    // contains() only looks, whereas operator[] on a mutable Json would insert the missing key.
    EXPECT_FALSE(session->decisions.contains("s1"));

    // It cannot be accepted: there is nothing to write. Nor can a read-only title or one the
    // check settled without a proposal be decided.
    session->states["s1"] = "error";
    EXPECT_EQ(refusal("review", Json::parse(R"({"id": "s1", "decision": "accepted"})")),
              NO_PROPOSAL);
    EXPECT_EQ(refusal("review", Json::parse(R"({"id": "ro", "decision": "rejected"})")),
              NO_PROPOSAL);
    // The same rejection succeeded while the state was "error". With "ok" it is refused, so the
    // state decides whether a title without a proposal can be skipped.
    session->states["s1"] = "ok";
    EXPECT_EQ(refusal("review", Json::parse(R"({"id": "s1", "decision": "rejected"})")),
              NO_PROPOSAL);
    // None of the three refusals may leave a record behind.
    EXPECT_FALSE(session->decisions.contains("s1"));
}

TEST_F(Review, AManualEditOfASkippedFailedTitleStartsUndecided) {
    seed();
    session->states["s1"] = "warning";
    // Rejecting first matters: the "pending" seen afterwards can then only come from the manual
    // edit replacing that decision.
    session->dispatch("review", Json::parse(R"({"id": "s1", "decision": "rejected"})"));
    session->dispatch("manual", Json::parse(R"({"id": "s1", "text": "Субтитры"})"));
    EXPECT_EQ(session->decisions["s1"], "pending");
    EXPECT_EQ(session->snapshot()["titles"][3]["review"], "pending");
}

TEST_F(Review, ManualOnAnUncheckedTitleGivesAPendingProposal) {
    // Only the scan is set, not seed(), so the manual edit has to create the proposal, decision,
    // state and explanation itself.
    session->scan = sample_scan();
    const Json result =
        session->dispatch("manual", Json::parse(R"({"id": "s1", "text": "Субтитры"})"));
    EXPECT_EQ(result["message"], "Ручная правка подготовлена.");
    // ASSERT stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(session->proposal_for("s1"), nullptr);
    EXPECT_EQ(session->proposal_for("s1")->reasons, std::vector<std::string>{"Ручная правка"});
    const Json row = result["snapshot"]["titles"][3];
    EXPECT_EQ(row["status"], "manual");
    EXPECT_EQ(row["review"], "pending");
    EXPECT_EQ(row["proposed_text"], "Субтитры");
    EXPECT_EQ(row["explanation"], "Ручная правка. Примите её перед применением.");
}

TEST_F(Review, ManualKeepsProposalsInScanOrder) {
    seed();
    // Accepted first, so that the later edit of "t1" has a decision to reset.
    session->dispatch("review", Json::parse(R"({"id": "t1", "decision": "accepted"})"));
    session->dispatch("manual", Json::parse(R"({"id": "s1", "text": "Субтитры"})"));
    session->dispatch("manual", Json::parse(R"({"id": "t1", "text": "Привет, мир"})"));
    // "t1" is edited last, yet must keep its first place. Removing and appending it would give
    // "5", "s1", "t1".
    EXPECT_EQ(proposal_ids(), (std::vector<std::string>{"t1", "5", "s1"}));
    // A manual edit starts undecided, also over an accepted proposal.
    EXPECT_EQ(session->decisions["t1"], "pending");
    EXPECT_EQ(session->proposal_for("t1")->proposed, "Привет, мир");
    // The proposals stay usable by the apply transaction, which needs scan order.
    decision_book::ReviewSession transaction(session->scan, session->proposals);
    // Each of the three proposals gets a decision before the build. Entry 3 is "s1", whose
    // accepted manual text must appear as new_text.
    transaction.decide("t1", true);
    transaction.decide("5", false);
    transaction.decide("s1", true);
    EXPECT_EQ(transaction.build_scan_for_apply()["entries"][3]["new_text"], "Субтитры");
}

// The text sent is the scanned original, not the seeded "Привет мир", so no change would remain.
// The proposal and all three records for the title go, and its status becomes "unchecked" instead
// of "ok".
TEST_F(Review, ManualWithTheOriginalTextWithdrawsTheTitle) {
    seed();
    const Json result =
        session->dispatch("manual", Json::parse(R"({"id": "t1", "text": "Превет мир"})"));
    EXPECT_EQ(result["message"], "Ручная правка отменена.");
    EXPECT_EQ(session->proposal_for("t1"), nullptr);
    EXPECT_FALSE(session->decisions.contains("t1"));
    EXPECT_FALSE(session->states.contains("t1"));
    EXPECT_FALSE(session->explanations.contains("t1"));
    const Json row = result["snapshot"]["titles"][0];
    EXPECT_EQ(row["status"], "unchecked");
    EXPECT_EQ(row["has_proposal"], false);
    EXPECT_EQ(row["explanation"], "");
    EXPECT_EQ(proposal_ids(), std::vector<std::string>{"5"});
}

TEST_F(Review, ManualFindsANumericIdByItsDigits) {
    seed();
    session->dispatch("manual", Json::parse(R"({"id": 5, "text": "Кошка"})"));
    // The seeded proposal "Кит" is replaced, which shows that the number 5 found the existing
    // title.
    EXPECT_EQ(session->proposal_for("5")->proposed, "Кошка");
}

TEST_F(Review, RowTakesTheFirstOfTwoEntriesWithOneId) {
    session->scan = Json::parse(
        R"({"entries": [{"id": 1, "original_text": "a"}, {"id": "1", "original_text": "b"}]})");
    // As text the ids 1 and "1" are equal, so both entries match and the earlier one, "a", wins.
    EXPECT_EQ(session->_row(Json("1"))["original_text"], "a");
}

// The keys follow different rules. "editable" and "supported" lock only on a real false, so 0 and
// null leave the entry open. "read_only" goes by truth value, so "yes" locks and an empty string
// does not. Without any of these keys the entry is editable.
TEST(EditableFlags, OnlyExactFalseOrATrueReadOnlyLockAnEntry) {
    EXPECT_TRUE(engine_service::_editable(Json::parse(R"({"editable": 0, "supported": null})")));
    EXPECT_FALSE(engine_service::_editable(Json::parse(R"({"read_only": "yes"})")));
    EXPECT_TRUE(engine_service::_editable(Json::parse(R"({"read_only": ""})")));
    EXPECT_FALSE(engine_service::_editable(Json::parse(R"({"editable": false})")));
    EXPECT_FALSE(engine_service::_editable(Json::parse(R"({"supported": false})")));
    EXPECT_TRUE(engine_service::_editable(Json::object()));
}

// ---- export_report

class Report : public Review {};

TEST_F(Report, WritesANewJsonFileWithThePreviousStatus) {
    seed();
    // A recognisable old status tells the two snapshots apart: the file keeps the status from
    // before the export, while the result carries the new one.
    session->status = "Прежний статус";
    // The upper-case suffix shows that the extension is matched without regard to case.
    const auto target = folder / "Отчёт.JSON";
    const Json result = session->dispatch("export_report", Json{{"path", target.string()}});
    EXPECT_EQ(result["message"], "Отчёт сохранён.");
    EXPECT_EQ(result["report_path"], target.string());
    EXPECT_EQ(result["snapshot"]["status_message"], "Отчёт сохранён.");
    const std::string text = session_test::read_text(target);
    // The 17 characters are the brace, the newline, two spaces, twelve for the quoted key and the
    // colon. They fix the indent and the first key.
    EXPECT_EQ(text.substr(0, 17), "{\n  \"created_at\":");
    EXPECT_NE(text.back(), '\n');
    const Json report = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "snapshot", "last_apply"}));
    EXPECT_EQ(report["snapshot"]["status_message"], "Прежний статус");
    // All four titles are reported, not only the two with proposals.
    EXPECT_EQ(report["snapshot"]["titles"].size(), 4u);
    EXPECT_TRUE(report["last_apply"].is_null());
    // The last six characters are the UTC offset, so the time must be written in UTC with an
    // explicit offset.
    EXPECT_EQ(report["created_at"].get<std::string>().substr(
                  report["created_at"].get<std::string>().size() - 6),
              "+00:00");
}

// Nothing is seeded, so this also shows that a report can be exported without a scan.
TEST_F(Report, ATxtNameGetsTheSameJsonAndTildeMeansHome) {
    // HOME is pointed inside the test folder, so the export does not touch the user's real home.
    const auto home = folder / "home";
    std::filesystem::create_directories(home);
    const char* saved_home = std::getenv("HOME");
    // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const Json result = session->dispatch("export_report", Json{{"path", "~/review.txt"}});
    ::setenv("HOME", previous.c_str(), 1);
    EXPECT_EQ(result["report_path"], (home / "review.txt").string());
    EXPECT_TRUE(Json::parse(session_test::read_text(home / "review.txt")).contains("snapshot"));
}

struct NameCase {
    const char* name;
    // A std::string and not a C string, because two cases hold a NUL byte that would otherwise end
    // the path early.
    std::string path; // relative to the test folder unless absolute or empty
};

class ReportName : public Report, public testing::WithParamInterface<NameCase> {};

TEST_P(ReportName, IsRefusedBeforeAnythingIsWritten) {
    session_test::write_text(folder / "exists.json", "{}");
    // The link's target does not exist, so an existence check that follows links would call the
    // name free. It must still count as taken.
    std::filesystem::create_symlink(folder / "nowhere.json", folder / "dangling.json");
    const std::string& given = GetParam().path;
    // An empty path is passed on as it is; joined to the folder, it would no longer be empty.
    const std::string path =
        given.empty() || given.front() == '/' ? given : (folder / given).string();
    const std::string status = session->status;
    EXPECT_EQ(refusal("export_report", Json{{"path", path}}),
              "Укажите новое имя отчёта .json или .txt.");
    EXPECT_EQ(session->status, status);
    // The two prepared names must be the only ones left, so neither a report nor a temporary file
    // was created.
    EXPECT_EQ(session_test::folder_names(folder),
              (std::vector<std::string>{"dangling.json", "exists.json"}));
}

// The explicit lengths 12 and 19 count the NUL byte and keep what follows it. The name ".json" is
// refused because it is all stem: std::filesystem sees no extension in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportName,
    testing::Values(NameCase{"csv", "report.csv"}, NameCase{"no_extension", "report"},
                    NameCase{"dot_json_alone", ".json"}, NameCase{"empty", ""},
                    NameCase{"existing_file", "exists.json"},
                    NameCase{"dangling_link", "dangling.json"},
                    NameCase{"nul_inside", std::string("report\0.json", 12)},
                    NameCase{"nul_in_folder", std::string("sub\0dir/report.json", 19)}),
    CaseName{});

TEST_F(Report, AMissingPathOrANumberIsRefused) {
    EXPECT_EQ(refusal("export_report", Json::object()), "Укажите новое имя отчёта .json или .txt.");
    // A path of the wrong type gets the same answer as a missing one or an unsuitable name.
    EXPECT_EQ(refusal("export_report", Json{{"path", 5}}),
              "Укажите новое имя отчёта .json или .txt.");
}

TEST_F(Report, AMissingFolderIsAFileSystemError) {
    // Caught by hand because the message is checked as well as the type: it must name the file.
    try {
        session->dispatch("export_report", Json{{"path", (folder / "absent" / "r.json").string()}});
        FAIL() << "written";
    } catch (const core::FileNotFoundError& failure) {
        EXPECT_NE(std::string(failure.what()).find("r.json"), std::string::npos);
    }
    // Export does not create missing parent folders, unlike _write_json_atomic, which does.
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
}

} // namespace
