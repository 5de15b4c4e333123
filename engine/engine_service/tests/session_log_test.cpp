/*
 * Exercises a session's action log and its progress events. Actions append lines to
 * logs/application.log under the session folder, and once that file is above its size limit the
 * next line moves it to application.previous.log. Progress calls become protocol events collected
 * in `events`, which the case table compares as exact JSON text. A raised cancel flag or a count
 * that cannot become an integer has to throw before an event is emitted.
 */
#include "case_name.hpp"
#include "engine_service/constants.hpp"
#include "session_fixture.hpp"

#include <gmock/gmock.h>

#include <regex>

namespace {

using test_support::PrintTo;

using core::Json;
using session_test::CaseName;
using session_test::read_text;
using session_test::write_text;

class ActionLog : public session_test::SessionTest {};

TEST_F(ActionLog, TheFirstLineCreatesTheFolderAndTheFile) {
    session->_log("scan", "completed");
    const std::string text = log_text();
    // regex_match must consume the whole text, so this also proves there is exactly one line and
    // that it ends in a newline. The microseconds are optional, the UTC offset is not.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00 scan: completed\n)")))
        << text;
}

TEST_F(ActionLog, RotatesOnlyAboveTheLimit) {
    const auto logs = folder / "logs";
    write_text(logs / "application.log", std::string(2000000, 'a'));
    write_text(logs / "application.previous.log", "old generation");
    // Exactly at the limit: no rotation, the file grows past it by one line.
    session->_log("review", "completed");
    EXPECT_EQ(read_text(logs / "application.previous.log"), "old generation");
    const std::string grown = log_text();
    EXPECT_GT(grown.size(), 2000000u);

    // Above it: the next line goes to a new file, the old one replaces the previous.
    session->_log("manual", "ValueError");
    // The limit is tested before a line is written, which is why the "review" line could push the
    // file past it. That line moves along with the rest, and "old generation" is overwritten: one
    // earlier generation is kept.
    EXPECT_EQ(read_text(logs / "application.previous.log"), grown);
    const std::string fresh = log_text();
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
    EXPECT_NE(fresh.find(" manual: ValueError\n"), std::string::npos);
}

TEST_F(ActionLog, AnUnwritableLogFolderDoesNotFailTheAction) {
    // A regular file under the folder's name makes creating the folder fail whatever rights the
    // test runs with.
    write_text(folder / "logs", "a file where the folder should be");
    const Json result = session->dispatch("settings_reset", Json::object());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["message"], "Настройки сохранены.");
}

TEST_F(ActionLog, SnapshotAndIdlePollLeaveNoLineAndOpenLogsDoes) {
    session->dispatch("snapshot", Json::object());
    session->dispatch("poll", Json::object());
    // Has to be checked before open_logs runs, because that action writes a line of its own and so
    // creates the file.
    EXPECT_FALSE(std::filesystem::exists(folder / "logs" / "application.log"));
    const Json result = session->dispatch("open_logs", Json::object());
    EXPECT_EQ(result["report_path"], (folder / "logs").string());
    EXPECT_NE(log_text().find(" open_logs: completed\n"), std::string::npos);
}

// ---- progress

struct ProgressCase {
    const char* name;
    // Json rather than a string because a message of another type is accepted too: 7 is emitted as
    // "7".
    Json message;
    Json current;
    Json total;
    const char* event; // the emitted ProgressEvent, compact JSON
};

class Progress : public session_test::SessionTest,
                 public testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, EmitsOneEvent) {
    const ProgressCase& c = GetParam();
    session->_progress(c.message, c.current, c.total);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(core::dump_protocol(events[0]), c.event);
}

// A download message needs exactly four parts with numeric counts; its counts then replace the
// caller's, so " 9 " wins over 2. Otherwise the text passes unchanged with the caller's counts.
// 1250000 bytes is 1.25 and prints as 1.2, 1350000 prints as 1.4. A null count is left out, a zero
// is kept, and 2.9 is cut to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    testing::Values(
        ProgressCase{"counts", "Проверено 3", 3, 10,
                     R"({"type":"progress","message":"Проверено 3","current":3,"total":10})"},
        ProgressCase{"no_counts", "Запускаю", nullptr, nullptr,
                     R"({"type":"progress","message":"Запускаю"})"},
        ProgressCase{"fraction_cut", 7, 2.9, "12",
                     R"({"type":"progress","message":"7","current":2,"total":12})"},
        ProgressCase{
            "download", "@@download|model.gguf|1250000|5000000", nullptr, nullptr,
            R"({"type":"progress","message":"Загрузка model.gguf: 1.2 МБ","current":1250000,"total":5000000})"},
        ProgressCase{
            "download_rounds_to_even", "@@download|m|1350000| 9 ", 1, 2,
            R"({"type":"progress","message":"Загрузка m: 1.4 МБ","current":1350000,"total":9})"},
        ProgressCase{
            "download_zero", "@@download|m|0|10", nullptr, nullptr,
            R"({"type":"progress","message":"Загрузка m: 0.0 МБ","current":0,"total":10})"},
        ProgressCase{"three_parts", "@@download|m|10", nullptr, nullptr,
                     R"({"type":"progress","message":"@@download|m|10"})"},
        ProgressCase{"not_a_number", "@@download|m|ten|20", 1, nullptr,
                     R"({"type":"progress","message":"@@download|m|ten|20","current":1})"},
        ProgressCase{"bar_in_last_part", "@@download|m|10|20|30", nullptr, nullptr,
                     R"({"type":"progress","message":"@@download|m|10|20|30"})"}),
    CaseName{});

TEST_F(ActionLog, ACancelRequestStopsAtTheNextProgressCall) {
    cancel->set();
    try {
        session->_progress("@@download|m|1|2");
        // Reached only if nothing was thrown; without it a call that ignores the flag would pass
        // the try block.
        FAIL() << "not cancelled";
    } catch (const engine_service::Cancelled& cancelled) {
        EXPECT_STREQ(cancelled.what(), "Операция отменена. Проект не изменён.");
        EXPECT_EQ(cancelled.kind(), "Cancelled");
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(ActionLog, ACountThatIsNoNumberFailsTheCall) {
    EXPECT_THROW(session->_progress("x", "drei"), core::ValueError);
    EXPECT_THROW(session->_progress("x", Json::array()), core::TypeError);
    // 2^63 is one more than the largest signed 64-bit integer, so the count is refused instead of
    // wrapping to a negative number.
    EXPECT_THAT([&] { session->_progress("x", Json(std::uint64_t{1} << 63U)); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Счётчик прогресса слишком велик")));
    EXPECT_THAT([&] { session->_progress("x", 1, Json(-1e300)); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("cannot convert float -1e+300 to integer")));
    EXPECT_TRUE(events.empty());
}

} // namespace
