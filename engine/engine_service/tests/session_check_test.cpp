// The check action against the model runtime and the fake llama-server, and the acceptance
// of check results on its own.
//
// Sections: the check; a failed check keeps the earlier review; titles take their results
// as they come; a check after an apply; the acceptance of results.
#include "model_runtime_fixture.hpp"
#include "titled_drp_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/server_start.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::read_text;
using session_test::write_text;
using testing::HasSubstr;

// The refusal text is the same whether the cancel comes before the first title or after some were
// answered; in the second case the count of checked titles is found in the session's
// failure_status.
constexpr const char* CANCELLED = "Операция отменена. Проект не изменён.";

// Even an unchanged answer repeats the title's text in corrected_text. With the default empty
// explanation the session shows its own wording instead, as the tests expect for the title s1.
Json unchanged(const std::string& text, const std::string& explanation = "") {
    return Json{
        {"result",
         {{"decision", "unchanged"}, {"corrected_text", text}, {"explanation", explanation}}}};
}

Json corrected(const std::string& text, const std::string& explanation) {
    return Json{
        {"result",
         {{"decision", "corrected"}, {"corrected_text", text}, {"explanation", explanation}}}};
}

// The answers for the sample scan's three editable titles: one correction, two unchanged.
Json sample_answers() {
    // The keys are the original texts of the sample scan, because the fake server picks its answer
    // by title text; a changed letter in the scan would leave the title without its scripted
    // answer.
    return Json{{"Превет мир", corrected("Привет мир", "Исправлена орфография.")},
                {"Кот", unchanged("Кот", "Ошибок нет.")},
                {"Субтитр", unchanged("Субтитр")}};
}

// Runs the real check path from dispatch to the fake server's HTTP answers. A test sets
// session->scan directly in place of a scan of Resolve, calls check(), then compares the returned
// snapshot, the recorded events and the requests the server wrote down.
class Check : public session_test::ModelRuntimeTest {
public:
    void SetUp() override {
        ModelRuntimeTest::SetUp();
        engine_service::BackendSessionOptions options;
        // The same folder that saved_settings() reads, so what the session saves can be compared
        // on disk.
        options.state_dir = folder;
        // The event is recorded before the hook runs, and the hook runs inside the emit call. A
        // test can therefore set the cancel flag or delete a file at an exact point of the check,
        // without timing guesses.
        options.emit = [this](const Json& event) {
            events.push_back(event);
            if (on_event) {
                on_event(event);
            }
        };
        // The session shares this object with the fixture: setting it from a hook is what the
        // running check sees as a cancel.
        options.cancel_event = cancel;
        session = std::make_unique<engine_service::BackendSession>(std::move(options));
        // Of the models a check can choose, 27b alone is installed here; a test that needs 9b
        // installs it itself, and one that doesn't can rely on it being missing.
        installed("27b");
        serve(sample_answers());
    }

    // The fake server's script: the answers by title text; every request is recorded.
    void serve(const Json& answers, Json script = Json::object()) {
        // These three keys overwrite the same keys in the caller's script, while others, such as
        // refuse_flags, pass through. A server already running has read its script, so stop it
        // before calling this if the new answers are to count.
        script["load_ms"] = 0;
        script["answers"] = answers;
        // The path is the same for every server of a test, so the requests of a restarted server
        // add to those of the one before it. Counts taken from user_messages() cover the whole
        // test, not just the last check.
        script["record"] = (scratch / "requests.jsonl").string();
        write_text(scratch / "engine" / "fake-llama-script.json", script.dump());
    }

    // The ProofreadingRequest of every chat request, in order.
    std::vector<Json> user_messages() const {
        std::vector<Json> messages;
        // If no server has recorded a request, the file does not exist, the loop does not run and
        // the list is empty; the refusal tests rely on that to show that nothing was sent.
        std::ifstream lines(scratch / "requests.jsonl");
        for (std::string line; std::getline(lines, line);) {
            const Json request = Json::parse(line);
            if (request["path"] == "/v1/chat/completions") {
                // Two layers are unpacked: the recorded body is JSON held in a string, and inside
                // it the content of the second message is again JSON held in a string. Requests to
                // other paths are skipped above, so they don't disturb the counts.
                const Json body = Json::parse(request["body"].get<std::string>());
                messages.push_back(Json::parse(body["messages"][1]["content"].get<std::string>()));
            }
        }
        return messages;
    }

    Json check(const Json& params = Json::object()) { return session->dispatch("check", params); }

    // Ids in a snapshot are strings, so the title that is addressed as the number 5 in a dispatch
    // is looked up here as "5". An unknown id gives a JSON null.
    static Json titled(const Json& snapshot, const std::string& id) {
        for (const Json& row : snapshot["titles"]) {
            if (row["id"] == id) {
                return row;
            }
        }
        return nullptr;
    }

    std::function<void(const Json&)> on_event;
    using SessionTest::cancel;
};

// ---- the check

TEST_F(Check, ProposalsExplanationsStatesAndProgress) {
    session->scan = session_test::sample_scan();
    const Json result = check();
    // The total counts the titles that can be checked: t1, 5 and s1. The read-only title ro is
    // left out of it, and of the three answers just the one for t1 changes its text.
    EXPECT_EQ(result["message"], "Проверено 3/3. Предложений: 1.");
    const Json& snapshot = result["snapshot"];
    EXPECT_EQ(snapshot["checked_mode"], "editor");
    EXPECT_EQ(snapshot["checked_model"], "27b");
    const Json t1 = titled(snapshot, "t1");
    EXPECT_EQ(t1["status"], "ok");
    EXPECT_EQ(t1["proposed_text"], "Привет мир");
    EXPECT_EQ(t1["explanation"], "Исправлена орфография.");
    EXPECT_EQ(t1["review"], "pending");
    EXPECT_EQ(t1["has_proposal"], true);
    const Json five = titled(snapshot, "5");
    EXPECT_EQ(five["status"], "ok");
    // An unchanged title still has a proposed text, equal to its original; has_proposal is what
    // tells the two cases apart.
    EXPECT_EQ(five["proposed_text"], "Кот");
    EXPECT_EQ(five["explanation"], "Ошибок нет.");
    EXPECT_EQ(five["has_proposal"], false);
    // The scripted explanation for s1 is empty, so the session's default wording appears.
    EXPECT_EQ(titled(snapshot, "s1")["explanation"], "Проверено — изменений не требуется.");
    EXPECT_EQ(titled(snapshot, "ro")["status"], "unchecked");
    EXPECT_EQ(titled(snapshot, "ro")["explanation"], "Формат не поддерживается");
    EXPECT_EQ(saved_settings()["selected_model"], "27b");
    EXPECT_THAT(log_text(), HasSubstr("check: completed"));

    // The titles are shown as "checking" before the first request; the counts follow.
    ASSERT_FALSE(events.empty());
    // The first snapshot event divides the recorded events in two: before it the server is
    // prepared, after it the titles are checked. Both halves are searched separately below.
    const auto checking = std::find_if(events.begin(), events.end(), [](const Json& event) {
        return event["type"] == "snapshot";
    });
    ASSERT_NE(checking, events.end());
    EXPECT_EQ((*checking)["snapshot"]["status_message"], "Выполняется проверка титров…");
    for (const Json& row : (*checking)["snapshot"]["titles"]) {
        // A title that can't be checked keeps its state instead of showing as "checking", since no
        // answer will come to replace it.
        EXPECT_EQ(row["status"], row["id"] == "ro" ? "unchecked" : "checking") << row["id"];
        EXPECT_EQ(row["has_proposal"], false);
    }
    std::vector<Json> counted;
    for (auto event = checking; event != events.end(); ++event) {
        if ((*event)["type"] == "progress") {
            counted.push_back(*event);
        }
    }
    // Four events for three titles: one per answer, then a closing one that repeats 3 of 3 with
    // the final text.
    EXPECT_EQ(
        counted,
        (std::vector<Json>{
            {{"type", "progress"}, {"message", "Проверено 1/3"}, {"current", 1}, {"total", 3}},
            {{"type", "progress"}, {"message", "Проверено 2/3"}, {"current", 2}, {"total", 3}},
            {{"type", "progress"}, {"message", "Проверено 3/3"}, {"current", 3}, {"total", 3}},
            {{"type", "progress"},
             {"message", "Проверка завершена."},
             {"current", 3},
             {"total", 3}}}));
    // The server was prepared first; its progress texts carry no counts.
    const auto prepared = std::find_if(
        events.begin(), checking, [](const Json& event) { return event["type"] == "progress"; });
    // The search stops at the first snapshot and returns that position when it finds nothing, so
    // equality here would mean that no progress was shown while the server was starting.
    ASSERT_NE(prepared, checking);
    EXPECT_FALSE(prepared->contains("total"));
    // The server is left running after the check, which is why later tests have to stop it before
    // a new script can take effect.
    EXPECT_EQ(model_host::running_backend("27b"), std::optional<std::string>("CPU"));

    // The proposal is reviewed like any other.
    const Json accepted = session->dispatch("review", Json{{"id", "t1"}, {"decision", "accepted"}});
    // Before the decision the proposal was pending; one accepted proposal is enough to allow an
    // apply.
    EXPECT_EQ(accepted["snapshot"]["can_apply"], true);
}

TEST_F(Check, ModeModelAndNeighboursReachTheServer) {
    installed("9b");
    session->scan = session_test::sample_scan();
    const Json result = check(Json{{"mode", "spelling"}, {"model", "9b"}});
    ASSERT_EQ(result["ok"], true);
    EXPECT_EQ(result["snapshot"]["checked_mode"], "spelling");
    EXPECT_EQ(result["snapshot"]["selected_model"], "9b");
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
    EXPECT_EQ(model_host::running_backend("9b"), std::optional<std::string>("CPU"));
    // Keyed by the title's text, so the comparison does not depend on the order in which the
    // requests were made.
    std::map<std::string, std::pair<std::string, std::string>> neighbours;
    for (const Json& message : user_messages()) {
        // The word is cut before its ending, so the expectation holds whatever grammatical case
        // the mode's description uses.
        EXPECT_THAT(message["режим"].get<std::string>(), HasSubstr("орфографи"));
        neighbours[message["текущий_титр_для_проверки"]] = {
            message["предыдущий_титр_для_контекста"], message["следующий_титр_для_контекста"]};
    }
    // t1 and 5 share a scope; the subtitle has a timeline of its own.
    EXPECT_EQ(neighbours["Превет мир"], std::make_pair(std::string(), std::string("Кот")));
    // The neighbour is sent as it stands in the scan, "Превет мир", although the answer for t1 has
    // corrected it by name of the same text; a missing neighbour is sent as an empty string.
    EXPECT_EQ(neighbours["Кот"], std::make_pair(std::string("Превет мир"), std::string()));
    EXPECT_EQ(neighbours["Субтитр"], std::make_pair(std::string(), std::string()));
}

TEST_F(Check, TheChosenModelIsSavedEvenWhenItIsMissing) {
    session->scan = session_test::sample_scan();
    EXPECT_EQ(refusal("check", Json{{"model", "9b"}}),
              "Модель отсутствует. Установите её на вкладке «Модели».");
    // The choice is saved before the model file is looked for, so the refusal does not lose it.
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
    EXPECT_EQ(session->snapshot()["selected_model"], "9b");
    EXPECT_TRUE(user_messages().empty());
    // A missing model is reported, not fetched: the check has not even created the download
    // folder.
    EXPECT_FALSE(std::filesystem::exists(model_host::DOWNLOAD_DIR()));
}

TEST_F(Check, WithoutContextEveryTitleStandsAlone) {
    // The context switch is a stored setting, not a parameter of the check, so it has to be set
    // before the check is dispatched.
    session->dispatch("settings_set", Json{{"settings", {{"use_context", false}}}});
    session->scan = session_test::sample_scan();
    check();
    const std::vector<Json> messages = user_messages();
    ASSERT_EQ(messages.size(), 3u);
    for (const Json& message : messages) {
        EXPECT_EQ(message["предыдущий_титр_для_контекста"], "");
        EXPECT_EQ(message["следующий_титр_для_контекста"], "");
    }
    // The items are copies: the scan itself keeps its entries as they were.
    EXPECT_EQ(session->scan, session_test::sample_scan());
}

// The name becomes the last part of the test's name; params and scan are JSON texts parsed by the
// test body.
struct RefusalCase {
    const char* name;
    const char* params;
    const char* scan; // "" for no scan
    const char* error;
};

class CheckRefusal : public Check, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CheckRefusal, NothingIsSentAndTheReviewStays) {
    const RefusalCase& c = GetParam();
    // The empty text is handled apart because it is not valid JSON and parsing it would throw; a
    // JSON null is what stands for a session without a scan.
    session->scan = *c.scan == '\0' ? Json() : Json::parse(c.scan);
    EXPECT_EQ(refusal("check", Json::parse(c.params)), c.error);
    EXPECT_TRUE(user_messages().empty());
    // The refusal comes before any server is started, not just before the first title is sent.
    EXPECT_FALSE(model_host::is_owned("27b"));
}

// Each entry is excluded by a different flag, so the case fails if any one of the three stops
// being enough on its own.
constexpr const char* READ_ONLY_SCAN = R"({"entries": [
    {"id": "a", "original_text": "Один", "read_only": true},
    {"id": "b", "original_text": "Два", "editable": false},
    {"id": "c", "original_text": "Три", "supported": false}]})";
constexpr const char* CHOOSE = "Выберите поддерживаемые режим проверки и модель.";

// The cases about mode and model use a scan with one entry, so the messages for a missing or an
// empty scan can't apply and the refusal has to come from the values. Matching is exact: "27B" and
// "Editor" are refused. A null mode is refused as well, while an absent one falls back to the
// editor mode, as the first test of the section shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRefusal,
    testing::Values(
        RefusalCase{"no_scan", "{}", "", "Сначала обновите список титров из Resolve."},
        RefusalCase{"empty_scan", "{}", R"({"entries": []})",
                    "В этом таймлайне нет текстов, доступных для проверки."},
        RefusalCase{"all_read_only", "{}", READ_ONLY_SCAN,
                    "В этом таймлайне нет текстов, доступных для проверки."},
        RefusalCase{"catalogue_key_not_offered", R"({"model": "4b"})", "{\"entries\": [{}]}",
                    CHOOSE},
        RefusalCase{"model_in_capitals", R"({"model": "27B"})", "{\"entries\": [{}]}", CHOOSE},
        RefusalCase{"mode_in_capitals", R"({"mode": "Editor"})", "{\"entries\": [{}]}", CHOOSE},
        RefusalCase{"mode_null", R"({"mode": null})", "{\"entries\": [{}]}", CHOOSE},
        RefusalCase{"model_number", R"({"model": 27})", "{\"entries\": [{}]}", CHOOSE}),
    session_test::CaseName{});

// ---- a failed check keeps the earlier review

struct FailureCase {
    const char* name;
    // Turns the next check into a failure.
    std::function<void(Check&)> arrange;
    const char* error; // the start of the failure's text
};

class CheckFailure : public Check, public testing::WithParamInterface<FailureCase> {};

// The earlier review: a check, an accepted proposal and a manual edit.
TEST_P(CheckFailure, LeavesTheDecisionsAndManualEditsAsTheyWere) {
    const FailureCase& c = GetParam();
    session->scan = session_test::sample_scan();
    check();
    session->dispatch("review", Json{{"id", "t1"}, {"decision", "accepted"}});
    session->dispatch("manual", Json{{"id", 5}, {"text", "Кошка"}});
    const Json before = session->snapshot();
    // Guards the comparison below: if the manual edit had not been taken, equal titles before and
    // after would prove nothing about keeping it.
    ASSERT_EQ(titled(before, "5")["status"], "manual");

    c.arrange(*this);
    const std::string error = refusal("check", Json::object());
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The message of a failed start may go on with further details after the expected part.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    Json after = session->snapshot();
    // Whole rows are compared, so text, state, explanation and decision must all survive, and no
    // title may be left as "checking".
    EXPECT_EQ(after["titles"], before["titles"]);
    EXPECT_EQ(after["can_apply"], true);
    EXPECT_EQ(after["checked_mode"], "editor");
    EXPECT_EQ(after["checked_model"], "27b");
    EXPECT_EQ(session->scan, session_test::sample_scan());
    // The earlier proposals are still the ones applied.
    ASSERT_EQ(session->proposals.size(), 2u);
    EXPECT_EQ(session->proposals[0].proposed, "Привет мир");
    EXPECT_EQ(session->proposals[1].proposed, "Кошка");
}

// The server of the earlier check is stopped, so the next check starts one again.
void restart_with(Check& test, const Json& script) {
    model_host::stop_owned_ai();
    test.serve(sample_answers(), script);
}

struct Arrangements {
    // Stopping the server matters as much as removing the file: one still running has the model
    // loaded and could answer the check.
    static void model_missing(Check&) {
        model_host::stop_owned_ai();
        std::filesystem::remove(model_host::_safe_model_path("27b"));
    }
    // The fake server exits with code 1 when it is started with a refused flag, which gives the
    // code in the expected message.
    static void start_fails(Check& test) {
        restart_with(test, Json{{"refuse_flags", {"--jinja"}}});
    }
    // The server is stopped first so that the check has to start it again; the hook then cancels
    // at the first progress text, which comes before any title is shown as "checking".
    static void cancel_while_preparing(Check& test) {
        model_host::stop_owned_ai();
        test.on_event = [&test](const Json& event) {
            if (event["type"] == "progress") {
                test.cancel->set();
            }
        };
    }
    // Here the server stays up. The first snapshot is the one that shows the titles as "checking",
    // so the cancel falls between that display and the first request, and the earlier states have
    // to be put back.
    static void cancel_before_the_first_title(Check& test) {
        test.on_event = [&test](const Json& event) {
            if (event["type"] == "snapshot") {
                test.cancel->set();
            }
        };
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFailure,
    testing::Values(
        FailureCase{"model_missing", Arrangements::model_missing,
                    "Модель отсутствует. Установите её на вкладке «Модели»."},
        FailureCase{"server_start_fails", Arrangements::start_fails,
                    "Не удалось запустить локальную модель. CPU: Сервер модели (CPU) завершился "
                    "с кодом 1."},
        FailureCase{"cancel_while_the_server_starts", Arrangements::cancel_while_preparing,
                    CANCELLED},
        FailureCase{"cancel_before_the_first_title", Arrangements::cancel_before_the_first_title,
                    CANCELLED}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(Check, ACancelledCheckLeavesTheTitlesUncheckedAndTheNextOneRuns) {
    session->scan = session_test::sample_scan();
    on_event = [this](const Json& event) {
        if (event["type"] == "snapshot") {
            cancel->set();
        }
    };
    EXPECT_THROW(check(), engine_service::Cancelled);
    // With no earlier review to return to, the title goes back to "unchecked" instead of staying
    // at "checking".
    EXPECT_EQ(titled(session->snapshot(), "t1")["status"], "unchecked");
    // The hook is removed along with clearing the flag; left in place, it would cancel the second
    // check at its first snapshot too.
    on_event = nullptr;
    cancel->clear();
    EXPECT_EQ(check()["message"], "Проверено 3/3. Предложений: 1.");
}

// ---- titles take their results as they come

// The earlier review of the sample scan: a check, an accepted proposal on t1 and a manual
// edit on 5; then the server answers the next check with other words.
class CheckAfterAReview : public Check {
public:
    void SetUp() override {
        Check::SetUp();
        session->scan = session_test::sample_scan();
        check();
        session->dispatch("review", Json{{"id", "t1"}, {"decision", "accepted"}});
        session->dispatch("manual", Json{{"id", 5}, {"text", "Кошка"}});
        before = session->snapshot();
        // Cleared last, so that events of the earlier check and the two decisions don't count as
        // snapshots of the check under test.
        events.clear();
    }

    // The next check's answers (t1 first in context order, then 5, then s1), `delay_ms`
    // each; the server started for the earlier check is stopped so that it reads them.
    void answer_next(long delay_ms, Json script = Json::object()) {
        // Each answer differs from the earlier review so that old and new can be told apart: t1
        // gains a comma, 5 goes from a manual edit to unchanged, and s1 goes from unchanged to a
        // correction.
        Json t1 = corrected("Привет, мир", "Исправлена орфография и пунктуация.");
        Json five = unchanged("Кот", "Всё верно.");
        Json s1 = corrected("Субтитры", "Другое слово.");
        for (Json* step : {&t1, &five, &s1}) {
            (*step)["delay_ms"] = delay_ms;
        }
        model_host::stop_owned_ai();
        serve(Json{{"Превет мир", t1}, {"Кот", five}, {"Субтитр", s1}}, std::move(script));
    }

    // The snapshot events of the check, after its first one ("checking").
    std::vector<Json> title_snapshots() const {
        std::vector<Json> shown;
        for (const Json& event : events) {
            if (event["type"] == "snapshot") {
                shown.push_back(event["snapshot"]);
            }
        }
        // The guard is needed because erasing the first element of an empty vector is undefined.
        if (!shown.empty()) {
            shown.erase(shown.begin());
        }
        return shown;
    }

    Json before;
};

TEST_F(CheckAfterAReview, EachTitleShowsItsFinalStateAsItsResultComes) {
    // The pause between answers is long enough for every title to get a snapshot event of its own;
    // with faster answers several titles may share one.
    answer_next(200);
    const Json result = check();
    ASSERT_EQ(result["ok"], true);
    // Answers 200 ms apart: one event per title, each showing the titles answered so far
    // as the end of the check shows them and the others still "checking".
    const std::vector<Json> shown = title_snapshots();
    ASSERT_EQ(shown.size(), 3u);
    const std::vector<std::string> order = {"t1", "5", "s1"};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i]["status_message"], "Выполняется проверка титров…");
        // The accepted decision of the earlier review does not allow an apply while a new check is
        // running.
        EXPECT_EQ(shown[i]["can_apply"], false);
        for (std::size_t t = 0; t < order.size(); ++t) {
            const Json row = titled(shown[i], order[t]);
            // Titles up to the current one are answered. For the second event, i = 1, the rows of
            // t1 and 5 must already equal the final ones, while s1 must still be "checking".
            if (t <= i) {
                EXPECT_EQ(row, titled(result["snapshot"], order[t])) << i << " " << order[t];
            } else {
                EXPECT_EQ(row["status"], "checking") << i << " " << order[t];
                EXPECT_EQ(row["has_proposal"], false);
            }
        }
    }
    const Json t1 = titled(shown[0], "t1");
    EXPECT_EQ(t1["proposed_text"], "Привет, мир");
    // The earlier acceptance belonged to "Привет мир"; the new text needs a decision of its own.
    EXPECT_EQ(t1["review"], "pending");
    EXPECT_EQ(t1["explanation"], "Исправлена орфография и пунктуация.");
}

TEST_F(CheckAfterAReview, AnswersFasterThanTheClientNeedsShareAnEventAndTheLastIsShown) {
    answer_next(0);
    const Json result = check();
    const std::vector<Json> shown = title_snapshots();
    ASSERT_FALSE(shown.empty());
    // Three answers without a delay give fewer than three events, so snapshots are merged. The
    // merging must not swallow the last state, which is why the final event is compared with the
    // result below.
    EXPECT_LT(shown.size(), 3u);
    EXPECT_EQ(shown.back()["titles"], result["snapshot"]["titles"]);
}

TEST_F(CheckAfterAReview, ACancelKeepsTheTitlesAnsweredAndGivesTheOthersTheirEarlierState) {
    // The cancel comes while the second title is being checked: its answer, which comes
    // after it, is not taken.
    answer_next(300);
    // The progress texts of the preparation carry no counts, so the default 0 keeps them from
    // triggering the cancel; the first match is the text "1/3", sent when t1 has been answered.
    on_event = [this](const Json& event) {
        if (event["type"] == "progress" && event.value("current", 0) == 1) {
            cancel->set();
        }
    };
    // The mode differs from the earlier check on purpose: that checked_mode stays "editor" below
    // can then be told from a check that was recorded as complete.
    EXPECT_EQ(refusal("check", Json{{"mode", "spelling"}}), CANCELLED);
    ASSERT_TRUE(session->failure_status.has_value());
    EXPECT_EQ(*session->failure_status,
              "Проверка отменена. Проверено титров: 1 из 3, остальные сохранили прежнее "
              "состояние.");
    const Json after = session->snapshot();
    // t1 holds its new proposal, pending again.
    const Json t1 = titled(after, "t1");
    EXPECT_EQ(t1["proposed_text"], "Привет, мир");
    EXPECT_EQ(t1["review"], "pending");
    EXPECT_EQ(t1["status"], "ok");
    // 5 keeps its manual edit and s1 its earlier result, exactly.
    EXPECT_EQ(titled(after, "5"), titled(before, "5"));
    EXPECT_EQ(titled(after, "s1"), titled(before, "s1"));
    EXPECT_EQ(titled(after, "ro"), titled(before, "ro"));
    // The check that did not end is not the last check.
    EXPECT_EQ(after["checked_mode"], "editor");
    // The new proposal for t1 takes the place of its old one and the manual edit of 5 stays, so
    // there are still two. The scripted correction for s1 must not add a third.
    ASSERT_EQ(session->proposals.size(), 2u);
    EXPECT_EQ(session->proposals[0].title_id, "t1");
    EXPECT_EQ(session->proposals[1].proposed, "Кошка");
    // t1 went from accepted back to pending because its text is new; the manual edit was pending
    // before and is unchanged.
    EXPECT_TRUE(core::py_equal(session->decisions, Json{{"t1", "pending"}, {"5", "pending"}}))
        << session->decisions;
}

TEST_F(CheckAfterAReview, AServerThatStopsAndDoesNotStartAgainEndsTheCheckNamingItsLog) {
    // The server dies right after the first answer; by then the model file is gone, so
    // it cannot be started again.
    Json t1 = corrected("Привет, мир", "Исправлена орфография и пунктуация.");
    t1["die"] = "after_answer";
    model_host::stop_owned_ai();
    // One answer is enough: the server exits after giving it, so 5 and s1 are not reached.
    serve(Json{{"Превет мир", t1}});
    // The file has to exist when the check starts the server and be gone when it tries again. The
    // snapshot in which t1 turns "ok" falls between the two.
    on_event = [](const Json& event) {
        if (event["type"] == "snapshot" && titled(event["snapshot"], "t1")["status"] == "ok") {
            std::filesystem::remove(model_host::_safe_model_path("27b"));
        }
    };
    const std::string error = refusal("check", Json::object());
    EXPECT_EQ(error, "Локальная модель остановилась во время проверки, и перезапуск не помог. "
                     "Проверено титров: 1 из 3, остальные сохранили прежнее состояние. Журнал "
                     "сервера: " +
                         model_host::server_log_path("27b", "cpu").string());
    // Shows that a restart was really tried and announced before the check gave up.
    EXPECT_THAT(
        progress_texts(),
        testing::Contains("Локальная модель остановилась во время проверки. Запускаю её снова…"));
    const Json after = session->snapshot();
    // As with a cancel, the answer received before the failure is kept and the other titles return
    // to their earlier state.
    EXPECT_EQ(titled(after, "t1")["proposed_text"], "Привет, мир");
    EXPECT_EQ(titled(after, "5"), titled(before, "5"));
    EXPECT_EQ(titled(after, "s1"), titled(before, "s1"));
    // Only the first title was asked: the pass did not go on against a dead server.
    EXPECT_EQ(user_messages().size(), 4u);
}

// ---- a check after an apply

TEST_F(Check, AfterAFileApplyTheCorrectedFileIsReadAndChecked) {
    const std::filesystem::path source = scratch / "Фильм.drp";
    test_support::write_drp(source, test_support::titled_drp_project());
    // The answers are keyed by the misspelt texts of the source project. The corrected texts have
    // no entry of their own, so the second check can't receive these corrections again.
    serve(Json{{"Превед мир", corrected("Привет мир", "Исправлена орфография.")},
               {"Заголовак", corrected("Заголовок", "Исправлена орфография.")}});
    // The scan comes from the project file here instead of being assigned, so the session knows
    // its source path and can apply to a file.
    session->dispatch("open_drp", Json{{"path", source.string()}});
    Json result = check();
    ASSERT_EQ(result["ok"], true);
    session->dispatch("review_all", Json{{"decision", "accepted"}});
    const std::filesystem::path output = scratch / "Исправлен.drp";
    session->dispatch("apply", Json{{"output_path", output.string()}});

    // The project is not opened again: the session itself has moved on to the file the apply
    // wrote, which the source path below confirms.
    result = check();
    EXPECT_EQ(result["snapshot"]["project"]["source_path"], output.string());
    std::vector<std::string> texts;
    for (const Json& row : result["snapshot"]["titles"]) {
        texts.push_back(row["original_text"]);
        EXPECT_NE(row["status"], "unchecked") << row["id"];
        // A proposal left here would mean that corrections already written to the file were being
        // offered once more.
        EXPECT_EQ(row["has_proposal"], false) << row["id"];
    }
    EXPECT_THAT(texts, testing::Contains("Привет мир"));
    EXPECT_THAT(texts, testing::Contains("Заголовок"));
    EXPECT_THAT(texts, testing::Not(testing::Contains("Превед мир")));
}

// ---- the acceptance of results

struct AcceptCase {
    const char* name;
    // Held as a string of its own because some cases join it from several results. A repeated id
    // is refused even when both answers are equal, so a title needs exactly one. Entries without
    // an id, entries that aren't objects, and ids of read-only or unknown titles are passed over
    // without harming the other titles.
    std::string results;      // the CheckResults, as JSON
    const char* states;       // the expected states of the three editable titles
    // The cases fix where the text comes from: the messages of the matches joined by line breaks,
    // otherwise the note, otherwise a default. For unconfirmed answers the warning comes first,
    // then the error field if the warning is empty, then a general request to check again.
    const char* explanations; // the expected explanations
    // Titles in state "ok" count as checked, while warnings and errors do not. If all three are
    // "ok" without a proposal, a sentence saying that no changes are needed replaces the counts.
    const char* status;
    std::size_t proposals;
};

// Built on the plain session fixture: results are handed over directly, so no model, server or
// event is involved.
class Acceptance : public session_test::SessionTest,
                   public testing::WithParamInterface<AcceptCase> {};

TEST_P(Acceptance, JudgesEachTitleOnItsOwnAnswer) {
    const AcceptCase& c = GetParam();
    session->scan = session_test::sample_scan();
    session->_accept_results(Json::parse(c.results));
    // The whole object is compared, so a state for the read-only title or for an unknown id would
    // fail the case as well.
    EXPECT_EQ(session->states, Json::parse(c.states));
    EXPECT_EQ(session->explanations, Json::parse(c.explanations));
    EXPECT_EQ(session->status, c.status);
    ASSERT_EQ(session->proposals.size(), c.proposals);
    for (const auto& proposal : session->proposals) {
        EXPECT_EQ(session->decisions[proposal.title_id], "pending");
    }
    // The loop above finds a proposal without a pending decision; the size finds the opposite, a
    // decision left for a title without a proposal.
    EXPECT_EQ(session->decisions.size(), c.proposals);
}

// A confirmed result without corrections; `id` is written as JSON.
std::string ok_result(const std::string& id, const std::string& text) {
    // The id is inserted as it is, so a string id has to bring its own quotes, while 5 goes in as
    // a number.
    return R"({"id": )" + id + R"(, "text": ")" + text +
           R"(", "matches": [], "status": "ok", "checked": true, "warning": "", "note": ""})";
}
const std::string T1_OK = ok_result(R"("t1")", "Превет мир");
// The number 5 here and the string "5" in other cases reach the same title, so the type of an id
// does not matter for the match.
const std::string FIVE_OK = ok_result("5", "Кот");
const std::string S1_OK = ok_result(R"("s1")", "Субтитр");
constexpr const char* ALL_OK_STATES = R"({"t1": "ok", "5": "ok", "s1": "ok"})";

// In the corrections case the offsets count characters, not bytes: "Превет мир" has 10. Replacing
// 6 characters at 0 gives "Привет мир", and the zero-length match at 10 adds "!" at the end, so
// two matches make one proposal. The rewrite made of spaces is refused and leaves 5 with a
// warning, hence 2 of 3 checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    testing::Values(
        AcceptCase{"all_unchanged", "[" + T1_OK + ", " + FIVE_OK + ", " + S1_OK + "]",
                   ALL_OK_STATES,
                   R"({"t1": "Проверено — изменений не требуется.",
                       "5": "Проверено — изменений не требуется.",
                       "s1": "Проверено — изменений не требуется."})",
                   "Проверка завершена. Изменений не требуется.", 0},
        AcceptCase{"not_a_list", R"({"id": "t1"})",
                   R"({"t1": "error", "5": "error", "s1": "error"})",
                   R"({"t1": "Нет единственного подтверждённого ответа для этого титра.",
                       "5": "Нет единственного подтверждённого ответа для этого титра.",
                       "s1": "Нет единственного подтверждённого ответа для этого титра."})",
                   "Проверено 0/3. Предложений: 0.", 0},
        AcceptCase{"duplicate_and_missing_and_strays",
                   "[" + T1_OK + ", " + T1_OK + ", " + S1_OK + R"(, 7, "text", {"text": "no id"},
                   {"id": "ro", "text": "Только чтение", "matches": []},
                   {"id": "unknown", "text": "x", "matches": []}])",
                   R"({"t1": "error", "5": "error", "s1": "ok"})",
                   R"({"t1": "Нет единственного подтверждённого ответа для этого титра.",
                       "5": "Нет единственного подтверждённого ответа для этого титра.",
                       "s1": "Проверено — изменений не требуется."})",
                   "Проверено 1/3. Предложений: 0.", 0},
        AcceptCase{"other_text_missing_matches_unknown_status",
                   R"([{"id": "t1", "text": "Привет мир", "matches": []},
                       {"id": 5, "text": "Кот", "status": "ok"},
                       {"id": "s1", "text": "Субтитр", "matches": [], "status": "maybe"}])",
                   R"({"t1": "error", "5": "error", "s1": "error"})",
                   R"({"t1": "Ответ относится к другому тексту или имеет неверный формат.",
                       "5": "Ответ относится к другому тексту или имеет неверный формат.",
                       "s1": "Неизвестное состояние ответа модели."})",
                   "Проверено 0/3. Предложений: 0.", 0},
        AcceptCase{"unconfirmed_answers",
                   R"([{"id": "t1", "text": "Превет мир", "matches": [], "checked": false},
                       {"id": "5", "text": "Кот", "matches": [], "status": "error",
                        "warning": "Проверка не подтверждена. Попыток: 3. Сбой"},
                       {"id": "s1", "text": "Субтитр", "matches": [], "status": "warning",
                        "warning": "", "error": "Сервер занят"}])",
                   R"({"t1": "warning", "5": "error", "s1": "warning"})",
                   R"({"t1": "Требуется повторная проверка.",
                       "5": "Проверка не подтверждена. Попыток: 3. Сбой",
                       "s1": "Сервер занят"})",
                   "Проверено 0/3. Предложений: 0.", 0},
        AcceptCase{"corrections_with_reasons_and_a_refused_one",
                   R"([{"id": "t1", "text": "Превет мир", "status": "ok", "checked": true,
                        "warning": "", "note": "",
                        "matches": [{"message": "Орфография", "offset": 0, "error_length": 6,
                                     "suggestions": ["Привет"], "kind": "replace"},
                                    {"message": "Пунктуация", "offset": 10, "error_length": 0,
                                     "suggestions": ["!"], "kind": "replace"}]},
                       {"id": "5", "text": "Кот", "matches": [{"kind": "rewrite",
                        "message": "Пусто", "suggestions": ["   "]}]},
                       {"id": "s1", "text": "Субтитр", "matches": [], "note": "Ошибок нет."}])",
                   R"({"t1": "ok", "5": "warning", "s1": "ok"})",
                   R"({"t1": "Орфография\nПунктуация",
                       "5": "Предложение отклонено: Предложение удаляет титр или содержит недопустимые данные",
                       "s1": "Ошибок нет."})",
                   "Проверено 2/3. Предложений: 1.", 1}),
    session_test::CaseName{});

using AcceptanceOfARewrite = session_test::SessionTest;

TEST_F(AcceptanceOfARewrite, AKeptProposalIsTheCorrectedText) {
    session->scan = session_test::sample_scan();
    // A rewrite carries the whole new text and needs no offset or length. The result has neither a
    // status nor a checked field, and their absence does not count as unconfirmed.
    session->_accept_results(Json::parse(R"([{"id": "t1", "text": "Превет мир", "matches":
        [{"kind": "rewrite", "message": "", "suggestions": ["Привет, мир"]}]}])"));
    ASSERT_EQ(session->proposals.size(), 1u);
    EXPECT_EQ(session->proposals[0].title_id, "t1");
    EXPECT_EQ(session->proposals[0].proposed, "Привет, мир");
    // The match has an empty message, so a default explanation takes its place.
    EXPECT_EQ(session->explanations["t1"], "Предлагается исправление");
    // 5 and s1 had no answer at all, which leaves them out of the checked count but does not hold
    // back the proposal for t1.
    EXPECT_EQ(session->status, "Проверено 1/3. Предложений: 1.");
}

} // namespace
