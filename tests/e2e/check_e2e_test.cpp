// The check over the engine's pipes in file mode, with the fake llama-server as the model
// server the engine starts: open a project archive, check it, accept the proposals, write
// the corrected archive and read it back; a cancel during a check, which keeps the titles
// answered and gives the others their earlier state; each title shown as its result comes;
// a server that dies during the check; failed exchanges told in Russian; and a model file of
// the user's own imported and checked with, without any network.
#include "case_name.hpp"
#include "child_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "drp_fixture.hpp"
#include "engine_pipe.hpp"
#include "free_port.hpp"
#include "gguf_fixture.hpp"
#include "project_scale_fixture.hpp"
#include "temp_dir.hpp"
#include "titled_drp_fixture.hpp"

#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

namespace {

using core::Json;
using test_support::PrintTo;
using testing::HasSubstr;

const std::string RICH_ID(test_support::TITLED_DRP_RICH_ID);
const std::string GGUF = std::string("GGUF\x03\x00\x00\x00", 8) + "weights";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return test_support::to_hex(std::string(reinterpret_cast<const char*>(digest), length));
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Json corrected(const std::string& text, const std::string& explanation) {
    return Json{
        {"result",
         {{"decision", "corrected"}, {"corrected_text", text}, {"explanation", explanation}}}};
}

// One answer of the engine: the ActionResult, and the events that came before it.
struct Answer {
    Json result;
    std::vector<Json> events;
};

class CheckOverPipes : public testing::Test {
protected:
    void SetUp() override {
        source = folder / "projects" / "Фильм.drp";
        std::filesystem::create_directories(source.parent_path());
        test_support::write_drp(source, test_support::titled_drp_project());
        // Ten Text+ titles on one track, checked in their order on the timeline.
        ten = folder / "projects" / "Десять титров.drp";
        test_support::write_drp(ten, test_support::project_scale_project(
                                         {.sequences = 1, .fusion_titles = 10, .media_clips = 0}));
        // The 27B model as installed and verified earlier: its file and recorded digest.
        const auto models = folder / "data" / "Ondrivel" / "models";
        write_file(models / "Qwen3.5-27B-Q3_K_M.gguf", GGUF);
        write_file(models / "Qwen3.5-27B-Q3_K_M.gguf.sha256", sha256_hex(GGUF) + "\n");
        // The fake server stands as the user's CPU engine.
        std::filesystem::create_directories(folder / "engine");
        std::filesystem::create_symlink(FAKE_LLAMA_SERVER, folder / "engine" / "llama-server");
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "drm");
    }
    void TearDown() override {
        if (engine) {
            EXPECT_TRUE(engine->write(R"({"id":"stop","action":"shutdown","params":{}})"
                                      "\n"));
            engine->close_input();
            EXPECT_EQ(engine->wait(std::chrono::seconds(30)), 0) << engine->error_text();
        }
    }

    void start(const Json& answers) {
        Json script = {{"load_ms", 0}, {"answers", answers}};
        // The server writes its requests here from every start: a started-again server
        // adds to the same record.
        script["record"] = (folder / "requests.jsonl").string();
        write_file(folder / "engine" / "fake-llama-script.json", script.dump());
        const std::string ports = "27b=" + std::to_string(test_support::free_loopback_port()) +
                                  ",9b=" + std::to_string(test_support::free_loopback_port());
        ASSERT_NO_FATAL_FAILURE(e2e::start_engine(
            engine, SEAMED_ENGINE,
            {{"LOCALAPPDATA", (folder / "data").string()},
             {"PATH", (folder / "bin").string()},
             {"ONDRIVEL_LLAMA_EXE", (folder / "engine" / "llama-server").string()},
             {"ONDRIVEL_TEST_MODEL_PORTS", ports},
             {"ONDRIVEL_TEST_DRM_ROOT", (folder / "drm").string()},
             {"ONDRIVEL_MODEL_HUB_URL", "https://127.0.0.1:1/"},
             {"ONDRIVEL_RELEASES_API_HOST", "127.0.0.1:1"},
             {"ONDRIVEL_RELEASES_WEB_HOST", "127.0.0.1:1"}}));
    }

    void send(const std::string& id, const std::string& action, const Json& params) {
        ASSERT_TRUE(
            engine->write(Json{{"id", id}, {"action", action}, {"params", params}}.dump() + "\n"));
    }

    // Reads up to the result of `id`; `on_event` sees each event on the way, and results of
    // other requests are kept in `others`.
    Answer await(const std::string& id, const std::function<void(const Json&)>& on_event = {}) {
        Answer answer;
        for (;;) {
            const auto text = engine->read_line(std::chrono::seconds(60));
            if (!text) {
                ADD_FAILURE() << "no answer to " << id << ": " << engine->error_text();
                return answer;
            }
            const Json message = Json::parse(*text);
            if (message["type"] == "event") {
                answer.events.push_back(message["event"]);
                if (on_event) {
                    on_event(message["event"]);
                }
            } else if (message["type"] == "result" && message["id"] == id) {
                answer.result = message["result"];
                return answer;
            } else if (message["type"] == "result") {
                others[message["id"]] = message["result"];
            }
        }
    }

    Answer request(const std::string& id, const std::string& action, const Json& params) {
        send(id, action, params);
        return await(id);
    }

    static std::map<std::string, Json> by_text(const Json& snapshot) {
        std::map<std::string, Json> rows;
        for (const Json& row : snapshot["titles"]) {
            rows.emplace(row["original_text"].get<std::string>(), row);
        }
        return rows;
    }

    // The ProofreadingRequest of every chat request the server received, in order.
    std::vector<Json> user_messages() const {
        std::vector<Json> messages;
        std::ifstream lines(folder / "requests.jsonl");
        for (std::string line; std::getline(lines, line);) {
            const Json request = Json::parse(line);
            if (request["path"] == "/v1/chat/completions") {
                const Json body = Json::parse(request["body"].get<std::string>());
                messages.push_back(Json::parse(body["messages"][1]["content"].get<std::string>()));
            }
        }
        return messages;
    }

    // The engine's action log, where the words of the HTTP client go: its standard error
    // reaches the window's status line.
    std::string action_log() const {
        const auto log = folder / "data" / "Ondrivel" / "logs" / "application.log";
        return std::filesystem::exists(log) ? core::read_file(log, 1u << 24) : std::string();
    }

    std::vector<std::string> checked_texts() const {
        std::vector<std::string> texts;
        for (const Json& user : user_messages()) {
            texts.push_back(user["текущий_титр_для_проверки"]);
        }
        return texts;
    }

    // The title text of the ten-title archive's title `n` (1 to 10).
    static std::string tenth(std::size_t n) {
        return test_support::project_scale_title_text(0, n - 1);
    }

    // The rows of a Snapshot by title number of the ten-title archive.
    static std::map<std::size_t, Json> numbered(const Json& snapshot) {
        std::map<std::size_t, Json> rows;
        for (std::size_t n = 1; n <= 10; ++n) {
            for (const Json& row : snapshot["titles"]) {
                if (row["original_text"] == tenth(n)) {
                    rows.emplace(n, row);
                }
            }
        }
        return rows;
    }

    // Everything the client was told, events and the result, as one text.
    static std::string told(const Answer& answer) {
        std::string text = answer.result.dump();
        for (const Json& event : answer.events) {
            text += event.dump();
        }
        return text;
    }

    // The data folder's server log of the 27B model on the CPU engine.
    std::filesystem::path server_log() const {
        return folder / "data" / "Ondrivel" / "llama-27b-cpu.log";
    }

    test_support::TempDir folder;
    std::filesystem::path source;
    std::filesystem::path ten;
    std::unique_ptr<test_support::ChildProcess> engine;
    std::map<std::string, Json> others;
};

TEST_F(CheckOverPipes, CheckAcceptApplyAndReadTheCorrectedArchive) {
    start(Json{{"Превед мир", corrected("Привет мир", "Исправлена орфография: «Привет».")},
               {"Заголовак", corrected("Заголовок", "Исправлена буква в слове «Заголовок».")}});
    const Answer opened = request("open", "open_drp", {{"path", source.string()}});
    ASSERT_EQ(opened.result["ok"], true) << opened.result.dump();
    const std::size_t titles = opened.result["snapshot"]["titles"].size();
    ASSERT_EQ(titles, 6u);

    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << checked.result.dump();
    EXPECT_EQ(checked.result["message"], "Проверено 6/6. Предложений: 3.");
    EXPECT_EQ(checked_texts().size(), titles);
    // The titles went out as "checking", then the count of checked titles rose to the end.
    std::vector<std::string> progress;
    bool shown_checking = false;
    for (const Json& event : checked.events) {
        if (event["type"] == "snapshot") {
            if (!shown_checking) {
                for (const Json& row : event["snapshot"]["titles"]) {
                    EXPECT_EQ(row["status"], "checking");
                }
            }
            shown_checking = true;
        } else if (shown_checking) {
            progress.push_back(event["message"]);
        }
    }
    EXPECT_TRUE(shown_checking);
    EXPECT_THAT(progress, testing::ElementsAre("Проверено 1/6", "Проверено 2/6", "Проверено 3/6",
                                               "Проверено 4/6", "Проверено 5/6", "Проверено 6/6",
                                               "Проверка завершена."));
    const Json& snapshot = checked.result["snapshot"];
    EXPECT_EQ(snapshot["checked_mode"], "editor");
    EXPECT_EQ(snapshot["checked_model"], "27b");
    for (const Json& row : snapshot["titles"]) {
        EXPECT_EQ(row["status"], "ok") << row["original_text"];
        if (row["original_text"] == "Превед мир") {
            EXPECT_EQ(row["proposed_text"], "Привет мир");
            EXPECT_EQ(row["explanation"], "Исправлена орфография: «Привет».");
            EXPECT_EQ(row["review"], "pending");
        } else if (row["original_text"] == "Заголовак") {
            EXPECT_EQ(row["proposed_text"], "Заголовок");
            EXPECT_EQ(row["explanation"], "Исправлена буква в слове «Заголовок».");
        } else {
            EXPECT_EQ(row["has_proposal"], false) << row["original_text"];
            EXPECT_EQ(row["explanation"], "Проверено — изменений не требуется.");
        }
    }

    // Accept the first Rich title and the Text+ title; the second Rich title is skipped.
    const std::string fusion_id = by_text(snapshot).at("Заголовак")["id"];
    ASSERT_EQ(request("s", "review_all", {{"decision", "rejected"}}).result["ok"], true);
    for (const std::string& id : {RICH_ID, fusion_id}) {
        const Json accepted = request("a", "review", {{"id", id}, {"decision", "accepted"}}).result;
        ASSERT_EQ(accepted["ok"], true) << accepted.dump();
    }
    const auto output = folder / "projects" / "Фильм исправлен.drp";
    const Answer applied = request("apply", "apply", {{"output_path", output.string()}});
    ASSERT_EQ(applied.result["ok"], true) << applied.result.dump();
    EXPECT_EQ(applied.result["apply_result"]["edited_titles"], 2);

    // The written archive holds the accepted corrections and nothing else changed.
    const Answer reopened = request("reopen", "open_drp", {{"path", output.string()}});
    ASSERT_EQ(reopened.result["ok"], true) << reopened.result.dump();
    std::map<std::string, std::string> texts;
    for (const Json& row : reopened.result["snapshot"]["titles"]) {
        texts[row["id"]] = row["original_text"];
    }
    EXPECT_EQ(texts.at(RICH_ID), "Привет мир");
    EXPECT_EQ(texts.at(fusion_id), "Заголовок");
    std::multiset<std::string> all;
    for (const auto& [id, text] : texts) {
        all.insert(text);
    }
    EXPECT_EQ(all.count("Превед мир"), 1u);
    EXPECT_EQ(all.count("Заголовак"), 0u);
}

// Subtitles whose first words have their capital from where they stand, and words the
// hints leave alone, each with the hints its first request carries (the engine's installed
// dictionaries).
struct HintTitle {
    const char* text;
    const char* hints; // JSON
};

const std::vector<HintTitle>& hint_titles() {
    static const std::vector<HintTitle> titles = {
        {"Пожалуста, не уходи", R"([{"word": "Пожалуста", "candidates": ["пожалуйста"]}])"},
        {"Превет, мир",
         R"([{"word": "Превет", "candidates": ["привет", "прервет", "поревет", "преет", "ревет"]}])"},
        {"Карова пасётся на лугу",
         R"([{"word": "Карова", "candidates": ["корова", "каровая", "какова", "казова", "калова"]}])"},
        {"— Сдесь холодно.",
         R"([{"word": "Сдесь", "candidates": ["здесь", "смесь", "свесь", "спесь"]}])"},
        {"Привет!\nСдесь холодно",
         R"([{"word": "Сдесь", "candidates": ["здесь", "смесь", "свесь", "спесь"]}])"},
        {"Не уходи, пожалуста", R"([{"word": "пожалуста", "candidates": ["пожалуйста"]}])"},
        {"Маша пришла", "[]"},
        {"Москва", "[]"},
        {"МКАД", "[]"},
        {"мАлоко", "[]"},
    };
    return titles;
}

TEST_F(CheckOverPipes, TheHintsOfOpeningWordsReachTheModel) {
    test_support::DrpProject project = test_support::titled_drp_project();
    std::vector<test_support::DrpClip>& subtitles =
        project.sequences.at(0).subtitle_tracks.at(0).clips;
    const test_support::DrpClip model = subtitles.at(0);
    subtitles.clear();
    for (std::size_t i = 0; i < hint_titles().size(); ++i) {
        test_support::DrpClip clip = model;
        const std::string number = std::to_string(10 + i);
        clip.db_id = "c00000" + number + "-0000-4000-8000-0000000000" + number;
        clip.start = std::to_string(90000 + 48 * i);
        clip.subtitle_text = hint_titles()[i].text;
        subtitles.push_back(clip);
    }
    test_support::write_drp(source, project);
    start(Json::object());
    ASSERT_EQ(request("open", "open_drp", {{"path", source.string()}}).result["ok"], true);
    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << checked.result.dump();

    std::map<std::string, Json> first_hints;
    for (const Json& user : user_messages()) {
        first_hints.emplace(user["текущий_титр_для_проверки"],
                            user["словарные_подсказки_не_готовые_правки"]);
    }
    // The one-word Text+ title of the project.
    ASSERT_EQ(first_hints.count("Заголовак"), 1u);
    EXPECT_EQ(first_hints["Заголовак"],
              Json::parse(R"([{"word": "Заголовак", "candidates": ["заголовок", "заголовка"]}])"));
    const auto rows = by_text(checked.result["snapshot"]);
    for (const HintTitle& title : hint_titles()) {
        ASSERT_EQ(first_hints.count(title.text), 1u) << title.text;
        const Json expected = Json::parse(title.hints);
        EXPECT_EQ(first_hints[title.text], expected) << title.text;
        // The model kept every title as it was: a flagged word makes that unconfirmed.
        EXPECT_EQ(rows.at(title.text)["status"], expected.empty() ? "ok" : "warning") << title.text;
    }
}

TEST_F(CheckOverPipes, EachTitleIsShownInItsFinalStateAsItsResultComes) {
    // Answers 200 ms apart, so that every title has an event of its own.
    Json answers = Json::object();
    for (std::size_t n = 1; n <= 10; ++n) {
        Json step = n == 4 ? corrected(tenth(4) + "!", "Добавлен восклицательный знак.")
                           : Json{{"result",
                                   {{"decision", "unchanged"},
                                    {"corrected_text", tenth(n)},
                                    {"explanation", ""}}}};
        step["delay_ms"] = 200;
        answers[tenth(n)] = step;
    }
    start(answers);
    ASSERT_EQ(request("open", "open_drp", {{"path", ten.string()}}).result["ok"], true);
    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << checked.result.dump();
    const auto final_rows = numbered(checked.result["snapshot"]);

    std::vector<Json> shown;
    for (const Json& event : checked.events) {
        if (event["type"] == "snapshot") {
            shown.push_back(event["snapshot"]);
        }
    }
    // The "checking" Snapshot, then one per title in the order they were checked.
    ASSERT_EQ(shown.size(), 11u);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        EXPECT_EQ(shown[k]["status_message"], "Выполняется проверка титров…");
        const auto rows = numbered(shown[k]);
        for (std::size_t n = 1; n <= 10; ++n) {
            if (n <= k) {
                EXPECT_EQ(rows.at(n), final_rows.at(n)) << "event " << k << ", title " << n;
            } else {
                EXPECT_EQ(rows.at(n)["status"], "checking") << "event " << k << ", title " << n;
            }
        }
    }
    // The corrected title is a proposal to review as soon as it is answered.
    const Json fourth = numbered(shown[4]).at(4);
    EXPECT_EQ(fourth["has_proposal"], true);
    EXPECT_EQ(fourth["proposed_text"], tenth(4) + "!");
    EXPECT_EQ(fourth["review"], "pending");
    EXPECT_EQ(fourth["explanation"], "Добавлен восклицательный знак.");
}

TEST_F(CheckOverPipes, AServerKilledAfterTheThirdTitleIsStartedOnceAgainAndEveryTitleIsAnswered) {
    Json third = corrected(tenth(3) + "!", "Добавлен восклицательный знак.");
    third["die"] = "after_answer";
    start(Json{{tenth(3), third}});
    ASSERT_EQ(request("open", "open_drp", {{"path", ten.string()}}).result["ok"], true);
    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << engine->error_text();
    EXPECT_EQ(checked.result["message"], "Проверено 10/10. Предложений: 1.");
    const auto rows = numbered(checked.result["snapshot"]);
    for (std::size_t n = 1; n <= 10; ++n) {
        EXPECT_EQ(rows.at(n)["status"], "ok") << n;
    }
    EXPECT_EQ(rows.at(3)["proposed_text"], tenth(3) + "!");

    // Each title was asked once: the pass went on from the fourth title.
    std::vector<std::string> asked = checked_texts();
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> every;
    for (std::size_t n = 1; n <= 10; ++n) {
        every.push_back(tenth(n));
    }
    std::sort(every.begin(), every.end());
    EXPECT_EQ(asked, every);

    std::vector<std::string> progress;
    for (const Json& event : checked.events) {
        if (event["type"] == "progress") {
            progress.push_back(event["message"]);
        }
    }
    EXPECT_EQ(std::count(progress.begin(), progress.end(),
                         "Локальная модель остановилась во время проверки. Запускаю её снова…"),
              1);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "Запускаю локальную модель · CPU…"), 2);
    const auto counted = std::find(progress.begin(), progress.end(), "Проверено 4/10");
    EXPECT_NE(counted, progress.end());
    EXPECT_EQ(progress.back(), "Проверка завершена.");
    // The HTTP client's words went to the engine's log, not to the client. The next request
    // finds the port closed, or a connection the dying process resets while the request is
    // sent or its answer awaited.
    const std::string logged = action_log();
    EXPECT_THAT(engine->error_text(), testing::Not(HasSubstr("Failed to connect")));
    EXPECT_THAT(logged, testing::AnyOf(HasSubstr("ConnectionRefusedError: Failed to connect"),
                                       HasSubstr("ConnectionResetError: Recv failure"),
                                       HasSubstr("ConnectionResetError: Send failure")));
    for (const char* words :
         {"Failed to connect", "Couldn't connect", "Recv failure", "Send failure"}) {
        EXPECT_THAT(told(checked), testing::Not(HasSubstr(words)));
    }
}

TEST_F(CheckOverPipes, AServerKilledTwiceEndsTheCheckAndTheTitlesNotReachedKeepTheirState) {
    // The first server dies after the third answer; the one started again dies on the
    // fourth request.
    Json third = corrected(tenth(3) + "!", "Добавлен восклицательный знак.");
    third["die"] = "after_answer";
    start(Json{{tenth(3), third}, {tenth(4), Json{{"die", "before_answer"}}}});
    const Answer opened = request("open", "open_drp", {{"path", ten.string()}});
    ASSERT_EQ(opened.result["ok"], true);
    // The earlier review: manual edits of titles 2, 5 and 9, the ninth accepted.
    const auto ids = numbered(opened.result["snapshot"]);
    for (const std::size_t n : {2u, 5u, 9u}) {
        const Json edited =
            request("m", "manual", {{"id", ids.at(n)["id"]}, {"text", tenth(n) + " (правка)"}})
                .result;
        ASSERT_EQ(edited["ok"], true) << edited.dump();
    }
    const Answer accepted =
        request("a", "review", {{"id", ids.at(9)["id"]}, {"decision", "accepted"}});
    ASSERT_EQ(accepted.result["ok"], true);
    const auto before = numbered(accepted.result["snapshot"]);

    const Answer checked = request("check", "check", Json::object());
    EXPECT_EQ(checked.result["ok"], false);
    const std::string sentence =
        "Локальная модель остановилась во время проверки, и перезапуск не помог. Проверено "
        "титров: 3 из 10, остальные сохранили прежнее состояние. Журнал сервера: " +
        server_log().string();
    EXPECT_EQ(checked.result["error"], sentence);
    const Json& snapshot = checked.result["snapshot"];
    EXPECT_EQ(snapshot["status_message"], sentence);
    EXPECT_TRUE(std::filesystem::is_regular_file(server_log()));
    const auto after = numbered(snapshot);
    for (std::size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(after.at(n)["status"], "ok") << n;
    }
    // The manual edit of the second title gave way to its new result.
    EXPECT_EQ(after.at(2)["has_proposal"], false);
    EXPECT_EQ(after.at(3)["review"], "pending");
    for (std::size_t n = 4; n <= 10; ++n) {
        EXPECT_EQ(after.at(n), before.at(n)) << n;
    }
    EXPECT_EQ(snapshot["can_apply"], true);
    // No title was asked twice, and none after the fourth.
    EXPECT_EQ(checked_texts(), (std::vector<std::string>{tenth(1), tenth(2), tenth(3), tenth(4)}));
    EXPECT_THAT(told(checked), testing::Not(HasSubstr("Empty reply")));
    EXPECT_THAT(action_log(), HasSubstr("Empty reply"));
    EXPECT_THAT(engine->error_text(), testing::Not(HasSubstr("Empty reply")));
}

TEST_F(CheckOverPipes, ACancelAfterSomeTitlesKeepsThoseAnsweredAndRestoresTheRest) {
    // The fourth title answers at once in the first check and slowly in the second, so the
    // cancel sent after the third result arrives while the fourth is being checked.
    const Json fourth = Json{
        {"result", {{"decision", "unchanged"}, {"corrected_text", tenth(4)}, {"explanation", ""}}}};
    Json slow = fourth;
    slow["delay_ms"] = 3000;
    Json answers = Json::object();
    for (const std::size_t n : {2u, 5u, 8u}) {
        answers[tenth(n)] = corrected(tenth(n) + "!", "Добавлен восклицательный знак.");
    }
    answers[tenth(4)] = Json::array({fourth, slow});
    start(answers);
    const Answer opened = request("open", "open_drp", {{"path", ten.string()}});
    ASSERT_EQ(opened.result["ok"], true);
    const Answer first = request("check1", "check", Json::object());
    ASSERT_EQ(first.result["ok"], true) << first.result.dump();
    const auto ids = numbered(first.result["snapshot"]);
    for (const std::size_t n : {2u, 8u}) {
        ASSERT_EQ(request("a", "review", {{"id", ids.at(n)["id"]}, {"decision", "accepted"}})
                      .result["ok"],
                  true);
    }
    const Answer edited =
        request("m", "manual", {{"id", ids.at(5)["id"]}, {"text", tenth(5) + "?"}});
    ASSERT_EQ(edited.result["ok"], true);
    const auto before = numbered(edited.result["snapshot"]);

    send("check2", "check", Json{{"mode", "spelling"}});
    bool cancelled = false;
    const Answer second = await("check2", [&](const Json& event) {
        if (!cancelled && event["type"] == "progress" && event["message"] == "Проверено 3/10") {
            send("stop-check", "cancel", Json::object());
            cancelled = true;
        }
    });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(second.result["ok"], false);
    EXPECT_EQ(second.result["error"], "Операция отменена. Проект не изменён.");
    const Json& snapshot = second.result["snapshot"];
    EXPECT_EQ(snapshot["status_message"], "Проверка отменена. Проверено титров: 3 из 10, "
                                          "остальные сохранили прежнее состояние.");
    const auto after = numbered(snapshot);
    // The titles answered keep their new results, a proposal pending again.
    EXPECT_EQ(after.at(2)["proposed_text"], tenth(2) + "!");
    EXPECT_EQ(after.at(2)["review"], "pending");
    EXPECT_EQ(before.at(2)["review"], "accepted");
    for (std::size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(after.at(n)["status"], "ok") << n;
    }
    // The others, the slow fourth among them, are as they were.
    for (std::size_t n = 4; n <= 10; ++n) {
        EXPECT_EQ(after.at(n), before.at(n)) << n;
    }
    EXPECT_EQ(snapshot["checked_mode"], "editor");
    const Json cancel =
        others.count("stop-check") != 0 ? others["stop-check"] : await("stop-check").result;
    EXPECT_EQ(cancel["message"], "Операция отменена.");
}

struct ExchangeFailureCase {
    const char* name;
    const char* step;     // the fake server's answer to the second title
    const char* sentence; // the end of that title's explanation
    const char* logged;   // what the engine's log holds in libcurl's words
};

class ExchangeFailureOverPipes : public CheckOverPipes,
                                 public testing::WithParamInterface<ExchangeFailureCase> {};

// A server that still runs but breaks one exchange fails that title alone, in Russian.
TEST_P(ExchangeFailureOverPipes, FailsThatTitleInRussianAndLogsTheLibrarysWords) {
    const ExchangeFailureCase& c = GetParam();
    start(Json{{tenth(2), Json::parse(c.step)}});
    ASSERT_EQ(request("open", "open_drp", {{"path", ten.string()}}).result["ok"], true);
    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << checked.result.dump();
    const auto rows = numbered(checked.result["snapshot"]);
    EXPECT_EQ(rows.at(2)["status"], "error");
    EXPECT_EQ(rows.at(2)["explanation"],
              std::string("Проверка не подтверждена. Попыток: 1. Не удалось связаться с "
                          "локальным ИИ: ") +
                  c.sentence);
    for (const std::size_t n : {1u, 3u, 10u}) {
        EXPECT_EQ(rows.at(n)["status"], "ok") << n;
    }
    // The library's words are in the action log only.
    EXPECT_THAT(action_log(), HasSubstr(c.logged));
    EXPECT_THAT(engine->error_text(), testing::Not(HasSubstr(c.logged)));
    EXPECT_THAT(told(checked), testing::Not(HasSubstr(c.logged)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeFailureOverPipes,
    testing::Values(
        ExchangeFailureCase{"empty_reply", R"({"close": true})",
                            "сервер модели закрыл соединение, не ответив.", "Empty reply"},
        ExchangeFailureCase{"reset", R"({"reset": true})", "соединение с сервером модели прервано.",
                            "ConnectionResetError"},
        ExchangeFailureCase{"cut", R"({"cut": true})",
                            "ответ сервера модели оборвался на середине.", "transfer closed"},
        ExchangeFailureCase{"not_http", R"({"raw": "hello\r\n\r\n"})",
                            "сервер модели прислал непонятный ответ.", "BadStatusLine"}),
    [](const testing::TestParamInfo<ExchangeFailureCase>& param) { return param.param.name; });

TEST_F(CheckOverPipes, ACancelBeforeAnyAnswerLeavesTheScanAndTheEarlierDecisions) {
    // The titles answer at once in the first check and slowly in the second (the Rich text
    // is on two titles), so no title of the second check is answered when the cancel
    // arrives.
    Json slow = corrected("Заголовок", "Исправлена буква.");
    slow["delay_ms"] = 3000;
    Json slow_rich = corrected("Привет мир", "Исправлена орфография.");
    slow_rich["delay_ms"] = 3000;
    const Json rich = corrected("Привет мир", "Исправлена орфография.");
    start(Json{{"Превед мир", Json::array({rich, rich, slow_rich})},
               {"Заголовак", Json::array({corrected("Заголовок", "Исправлена буква."), slow})}});
    ASSERT_EQ(request("open", "open_drp", {{"path", source.string()}}).result["ok"], true);
    const Answer first = request("check1", "check", Json::object());
    ASSERT_EQ(first.result["ok"], true) << first.result.dump();
    const std::string fusion_id = by_text(first.result["snapshot"]).at("Заголовак")["id"];
    ASSERT_EQ(request("r", "review", {{"id", RICH_ID}, {"decision", "accepted"}}).result["ok"],
              true);
    const Answer edited = request("m", "manual", {{"id", fusion_id}, {"text", "Заголовок!"}});
    ASSERT_EQ(edited.result["ok"], true) << edited.result.dump();
    const Json before = edited.result["snapshot"];

    send("check2", "check", Json{{"mode", "spelling"}});
    bool cancelled = false;
    const Answer second = await("check2", [&](const Json& event) {
        if (!cancelled && event["type"] == "snapshot") {
            send("stop-check", "cancel", Json::object());
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(second.result["ok"], false);
    EXPECT_EQ(second.result["error"], "Операция отменена. Проект не изменён.");
    EXPECT_EQ(second.result["snapshot"]["titles"], before["titles"]);
    EXPECT_EQ(second.result["snapshot"]["project"], before["project"]);
    EXPECT_EQ(second.result["snapshot"]["checked_mode"], "editor");
    EXPECT_EQ(second.result["snapshot"]["can_apply"], true);
    const Json cancel =
        others.count("stop-check") != 0 ? others["stop-check"] : await("stop-check").result;
    EXPECT_EQ(cancel["message"], "Операция отменена.");

    // The earlier decisions are still the ones written.
    const auto output = folder / "projects" / "После отмены.drp";
    const Answer applied = request("apply", "apply", {{"output_path", output.string()}});
    ASSERT_EQ(applied.result["ok"], true) << applied.result.dump();
    EXPECT_EQ(applied.result["apply_result"]["edited_titles"], 1);
    const Answer reopened = request("reopen", "open_drp", {{"path", output.string()}});
    const auto texts = by_text(reopened.result["snapshot"]);
    EXPECT_EQ(texts.count("Привет мир"), 1u);
    EXPECT_EQ(texts.count("Заголовак"), 1u);
}

// A machine with no network at all (every host is a closed port here) and a model file the
// user already has: damaged files are refused with their sentences and leave nothing in the
// store; the well-formed one is imported, selected and checks every title.
TEST_F(CheckOverPipes, AnImportedFileChecksEveryTitleWithoutANetwork) {
    const auto models = folder / "data" / "Ondrivel" / "models";
    std::filesystem::remove_all(models);
    start({{"Заголовак", corrected("Заголовок", "Исправлена буква в слове «Заголовок».")}});
    const std::string model = test_support::gguf_bytes();
    test_support::GgufSpec lying;
    lying.kv_count = 1ULL << 40;
    const struct {
        const char* file;
        std::string bytes;
        const char* refusal;
    } refused[] = {
        {"cut.gguf", model.substr(0, model.size() - 64),
         "Файл GGUF обрезан: данные тензоров выходят за конец файла."},
        {"notes.gguf", "Список покупок: хлеб, молоко.",
         "Файл не является моделью GGUF: в его начале нет подписи GGUF."},
        {"lying.gguf", test_support::gguf_bytes(lying),
         "Заголовок GGUF неверен: в нём записано больше тензоров или параметров, чем помещается "
         "в файл."},
    };
    for (const auto& file : refused) {
        write_file(folder / "Загрузки" / file.file, file.bytes);
        const Answer answer =
            request("bad", "model_import",
                    {{"model", "27b"}, {"path", (folder / "Загрузки" / file.file).string()}});
        EXPECT_EQ(answer.result["ok"], false) << file.file;
        EXPECT_EQ(answer.result["error"], file.refusal) << file.file;
        EXPECT_TRUE(!std::filesystem::exists(models) || std::filesystem::is_empty(models))
            << file.file;
    }

    write_file(folder / "Загрузки" / "Qwen 27B мой.gguf", model);
    const Answer imported =
        request("import", "model_import",
                {{"model", "27b"}, {"path", (folder / "Загрузки" / "Qwen 27B мой.gguf").string()}});
    ASSERT_EQ(imported.result["ok"], true) << imported.result.dump();
    EXPECT_EQ(imported.result["message"],
              "Файл модели добавлен как ваш собственный: сайт моделей недоступен, поэтому сверить "
              "его с файлом каталога не удалось. Чтобы запустить модель, нажмите «Подготовить / "
              "запустить».");
    for (const Json& row : imported.result["snapshot"]["models"]) {
        EXPECT_EQ(row["origin"], row["key"] == "27b" ? "import" : "") << row.dump();
    }
    ASSERT_EQ(request("select", "model_select", {{"model", "27b"}}).result["ok"], true);

    ASSERT_EQ(request("open", "open_drp", {{"path", source.string()}}).result["ok"], true);
    const Answer checked = request("check", "check", Json::object());
    ASSERT_EQ(checked.result["ok"], true) << checked.result.dump();
    EXPECT_EQ(checked.result["message"], "Проверено 6/6. Предложений: 1.");
    EXPECT_EQ(checked_texts().size(), 6u);
    for (const Json& row : checked.result["snapshot"]["titles"]) {
        EXPECT_EQ(row["status"], "ok") << row["original_text"];
    }
    EXPECT_EQ(checked.result["snapshot"]["checked_model"], "27b");
}

} // namespace
