// The engine program over its pipes: settings that outlive a restart, and a report
// written to a new file only. Each test gives the engine a fresh data folder.
#include "child_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "engine_pipe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using core::Json;

// Fixture that owns one temporary folder and at most one running engine. The folder outlives the
// process: a test may call stop() and then start() again, and the second engine finds what the
// first one left on disk.
class EngineSession : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string ending in
        // them. folder is set only once the directory exists.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ondrivel-e2e").string() + ".XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The engine object goes before the folder it works in. The error_code overload keeps a
        // failed removal from throwing out of TearDown.
        engine.reset();
        std::error_code code;
        std::filesystem::remove_all(folder, code);
    }

    // Starts the engine and reads its ReadyMessage.
    void start() {
        ASSERT_NO_FATAL_FAILURE(e2e::start_engine(engine, ONDRIVEL_ENGINE_PROGRAM,
                                                  {{"LOCALAPPDATA", folder.string()}}));
    }

    // Sends one request and returns the ActionResult of its ResultMessage.
    Json request(const std::string& id, const std::string& action, const Json& params) {
        const Json message = e2e::result_message(*engine, id, action, params);
        if (message.is_null()) {
            return Json();
        }
        EXPECT_EQ(message["action"], action);
        return message["result"];
    }

    // Ends the engine in order and returns its exit status.
    std::optional<int> stop() {
        // The reply to shutdown is read before the input closes, so the wait begins only after the
        // engine has answered.
        const Json result = request("stop", "shutdown", Json::object());
        EXPECT_EQ(result["message"], "Движок остановлен.");
        engine->close_input();
        return engine->wait();
    }

    std::filesystem::path folder;
    std::unique_ptr<test_support::ChildProcess> engine;
};

TEST_F(EngineSession, SettingsSurviveARestart) {
    start();
    const Json saved =
        request("1", "settings_set", Json{{"settings", {{"scale", 125}, {"auto_connect", false}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["message"], "Настройки сохранены.");
    // 111 is refused after 125 was stored; the check after the restart shows that the refusal did
    // not overwrite the stored value.
    const Json refused = request("2", "settings_set", Json{{"settings", {{"scale", 111}}}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Недопустимый масштаб интерфейса.");
    EXPECT_EQ(stop(), 0);

    const auto file = folder / "Ondrivel" / "native_settings.json";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    start();
    // This process never received settings_set, so 125 and false can only come from what the first
    // one left in the folder. device was not part of the request and still reads "auto".
    const Json snapshot = request("3", "snapshot", Json::object())["snapshot"];
    EXPECT_EQ(snapshot["settings"]["scale"], 125);
    EXPECT_EQ(snapshot["settings"]["auto_connect"], false);
    EXPECT_EQ(snapshot["settings"]["device"], "auto");
    EXPECT_EQ(stop(), 0);

    const std::string log =
        core::read_file(folder / "Ondrivel" / "logs" / "application.log", 1 << 20);
    EXPECT_NE(log.find(" settings_set: completed\n"), std::string::npos);
    EXPECT_NE(log.find(" settings_set: ValueError\n"), std::string::npos);
    // The two settings_set calls each leave an outcome line, while the snapshot request must leave
    // no mention in the log.
    EXPECT_EQ(log.find("snapshot"), std::string::npos);
}

TEST_F(EngineSession, ExportReportWritesANewFileAndRefusesAnExistingOne) {
    start();
    const auto target = folder / "обзор.json";
    const Json written = request("1", "export_report", Json{{"path", target.string()}});
    ASSERT_EQ(written["ok"], true) << written.dump();
    EXPECT_EQ(written["report_path"], target.string());
    EXPECT_EQ(written["message"], "Отчёт сохранён.");
    // Kept to compare with the file after the second export, which must leave its content
    // unchanged.
    const std::string first = core::read_file(target, 1 << 24);
    const Json report = Json::parse(first);
    EXPECT_EQ(report["snapshot"]["status_message"],
              "Откройте проект в DaVinci Resolve и обновите список титров.");
    EXPECT_TRUE(report["last_apply"].is_null());

    const Json again = request("2", "export_report", Json{{"path", target.string()}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], "Укажите новое имя отчёта .json или .txt.");
    EXPECT_EQ(again["snapshot"]["status_message"], "Укажите новое имя отчёта .json или .txt.");
    EXPECT_EQ(core::read_file(target, 1 << 24), first);

    // The one-character string puts a real NUL into the path; inside a plain literal it would end
    // the text. The whole string ends in .txt, but a C file call would stop at the NUL and see the
    // existing обзор.json.
    const Json with_nul = request("3", "export_report",
                                  Json{{"path", target.string() + std::string(1, '\0') + ".txt"}});
    EXPECT_EQ(with_nul["error"], "Укажите новое имя отчёта .json или .txt.");
    EXPECT_EQ(stop(), 0);
}

} // namespace
