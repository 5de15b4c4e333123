// The check over the engine's pipes in file mode, with the fake llama-server as the model
// server the engine starts: open a project archive, check it, accept the proposals, write
// the corrected archive and read it back; a cancel during a check, which must leave the
// scan and the earlier decisions as they were; and a model file of the user's own imported
// and checked with, without any network.
#include "child_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "drp_fixture.hpp"
#include "engine_pipe.hpp"
#include "free_port.hpp"
#include "gguf_fixture.hpp"
#include "temp_dir.hpp"
#include "titled_drp_fixture.hpp"

#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>

namespace {

using core::Json;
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

    std::vector<std::string> checked_texts() const {
        std::vector<std::string> texts;
        for (const Json& user : user_messages()) {
            texts.push_back(user["текущий_титр_для_проверки"]);
        }
        return texts;
    }

    test_support::TempDir folder;
    std::filesystem::path source;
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
            shown_checking = true;
            for (const Json& row : event["snapshot"]["titles"]) {
                EXPECT_EQ(row["status"], "checking");
            }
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

TEST_F(CheckOverPipes, ACancelDuringACheckLeavesTheScanAndTheEarlierDecisions) {
    // The Text+ title answers at once the first time and slowly the second, so the second
    // check is still waiting for the server when the cancel arrives.
    Json slow = corrected("Заголовок", "Исправлена буква.");
    slow["delay_ms"] = 3000;
    start(Json{{"Превед мир", corrected("Привет мир", "Исправлена орфография.")},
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
              "его с файлом каталога не удалось. Для подготовки движка нажмите «Подготовить / "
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
