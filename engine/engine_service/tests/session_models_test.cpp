// The model actions and the GPU diagnosis against the model runtime, the fake llama-server
// and a local HTTPS model hub.
#include "case_name.hpp"
#include "gguf_fixture.hpp"
#include "model_runtime_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;
using core::Json;
using session_test::GGUF;
using session_test::NINE_B;
using session_test::read_text;
using session_test::TWENTY_SEVEN_B;
using session_test::write_text;
using testing::HasSubstr;

using Models = session_test::ModelRuntimeTest;

// Without a "model" key the action falls back to 27b. The choice is read back from the settings
// file as well as from the snapshot, and 9b is saved although its row says it is not installed.
TEST_F(Models, SelectSavesTheChoiceWhetherInstalledOrNot) {
    Json result = session->dispatch("model_select", Json::object());
    EXPECT_EQ(result["message"], "Для проверки выбрана модель 27B.");
    EXPECT_EQ(saved_settings()["selected_model"], "27b");
    result = session->dispatch("model_select", Json{{"model", "9b"}});
    EXPECT_EQ(result["message"], "Для проверки выбрана модель 9B.");
    EXPECT_EQ(result["snapshot"]["selected_model"], "9b");
    EXPECT_EQ(row(result["snapshot"], "9b")["installed"], false);
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
    EXPECT_THAT(log_text(), HasSubstr("model_select: completed"));
}

TEST_F(Models, OnlyTheOfferedKeysAreAccepted) {
    for (const char* action : {"model_select", "model_install", "model_remove", "model_import"}) {
        // Keys are matched exactly: another letter case, the number 27 and an explicit null are
        // all refused. Null is not the same as leaving the key out, which selects 27B.
        for (const Json& model : {Json("4b"), Json("27B"), Json(27), Json(nullptr)}) {
            EXPECT_EQ(refusal(action, Json{{"model", model}}),
                      "Для проверки доступны модели 9B и 27B.")
                << action << " " << model.dump();
        }
    }
    // The key is checked before anything is saved, so a refused action does not even create the
    // settings file.
    EXPECT_FALSE(std::filesystem::exists(folder / "native_settings.json"));
}

TEST_F(Models, InstallStartsTheServerAndSelectsTheModel) {
    installed("9b");
    const Json result = session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(result["message"], "Модель 9B готова к работе.");
    EXPECT_EQ(row(result["snapshot"], "9b")["running_backend"], "CPU");
    EXPECT_EQ(row(result["snapshot"], "9b")["installed"], true);
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
    const std::vector<std::string> texts = progress_texts();
    // An assertion rather than an expectation, since front() and back() below are undefined on an
    // empty vector.
    ASSERT_GE(texts.size(), 4u);
    // This first message shows that the file already in the store was verified by its digest and
    // not fetched again.
    EXPECT_EQ(texts.front(), "SHA-256 OK: " + NINE_B + " (повторная загрузка не нужна)");
    EXPECT_EQ(texts.back(), "ИИ 9B запущен · CPU · локально");
    EXPECT_TRUE(model_host::ready("9b"));

    // Pressed again, the running server is reused.
    events.clear();
    // With the events cleared, the single message expected next can only come from this second
    // call; a restart would have added the start messages again.
    session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(progress_texts(), std::vector<std::string>{"9B уже запущена в выбранном режиме."});
}

TEST_F(Models, InstallDownloadsWithProgressEvents) {
    // The hub is a local HTTPS server whose certificate comes from this test authority. The two
    // environment variables make the runtime accept that authority and send its requests to the
    // hub.
    fakes::TestAuthority authority(scratch / "ca");
    fakes::WebServer hub(&authority);
    ::setenv("ONDRIVEL_CA_FILE", authority.ca_file().c_str(), 1);
    ::setenv("ONDRIVEL_MODEL_HUB_URL", (hub.origin() + "/").c_str(), 1);
    const std::string body = GGUF + std::string(300000, 'w');
    write_text(scratch / "model", body);
    // The digest is pinned from a scratch copy of the same bytes the hub serves, so the finished
    // download passes verification.
    model_host::seams::pin_model_digest("9b", model_host::sha256(scratch / "model"));
    hub.serve("/unsloth/Qwen3.5-9B-GGUF/resolve/main/" + NINE_B + "?download=true",
              fakes::ok(body));

    session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(read_text(models() / NINE_B), body);
    // The first event reports zero bytes but already carries the full size as its total, so a
    // progress bar has its range from the start.
    const Json first_download = events.front();
    EXPECT_EQ(first_download, (Json{{"type", "progress"},
                                    {"message", "Загрузка " + NINE_B + ": 0.0 МБ"},
                                    {"current", 0},
                                    {"total", body.size()}}));
    // Searches all events instead of checking the last one, because messages about starting the
    // server follow the download and the number of intermediate reports is not fixed.
    bool completed = false;
    for (const Json& event : events) {
        completed = completed || (event["type"] == "progress" && event.contains("current") &&
                                  event["current"] == body.size());
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(row(session->snapshot(), "9b")["running_backend"], "CPU");
}

TEST_F(Models, AFailedOrCancelledInstallKeepsTheSelection) {
    // Neither a file nor a hub is set up at this point, so the install fails while downloading.
    // Only the start of the text is compared, as the rest depends on the network error.
    EXPECT_THAT(refusal("model_install", Json{{"model", "9b"}}),
                testing::StartsWith("Не удалось загрузить " + NINE_B + ": "));
    installed("9b");
    // The model is in place from here on, so the second refusal comes from the cancel flag alone.
    // The flag stays set until it is cleared below.
    cancel->set();
    EXPECT_EQ(refusal("model_install", Json{{"model", "9b"}}),
              "Операция отменена. Проект не изменён.");
    cancel->clear();
    // The selection is saved only once an install has succeeded. After both failures there is no
    // settings file, the snapshot still shows the default 27b, and no server is left owned by this
    // process.
    EXPECT_FALSE(std::filesystem::exists(folder / "native_settings.json"));
    EXPECT_EQ(session->snapshot()["selected_model"], "27b");
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

TEST_F(Models, RemoveDeletesTheFilesAndKeepsTheSelection) {
    installed("27b");
    // Stands for the remains of an interrupted download, which a removal has to clear away along
    // with the finished file.
    write_text(models() / (TWENTY_SEVEN_B + ".part"), "half");
    // Starts the server first, so the removal below has to deal with a model in use by this
    // process; the empty running_backend afterwards shows that the server was stopped.
    session->dispatch("model_install", Json::object());
    const Json result = session->dispatch("model_remove", Json::object());
    EXPECT_EQ(result["message"], "Модель 27B удалена с этого компьютера.");
    EXPECT_FALSE(std::filesystem::exists(models() / TWENTY_SEVEN_B));
    EXPECT_FALSE(std::filesystem::exists(models() / (TWENTY_SEVEN_B + ".part")));
    EXPECT_EQ(result["snapshot"]["selected_model"], "27b");
    EXPECT_EQ(row(result["snapshot"], "27b")["installed"], false);
    EXPECT_EQ(row(result["snapshot"], "27b")["running_backend"], "");
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

TEST_F(Models, RemoveIsRefusedWhileAnotherInstanceServesTheModel) {
    installed("9b");
    test_support::FakeLlamaServer::Options options;
    options.alias = "ondrivel-qwen35-9b";
    options.port = std::stoi(model_host::endpoint_for("9b").substr(17));
    // Started by the test and not through the session, so the runtime sees the model served on its
    // port by a process it does not own and cannot stop.
    test_support::FakeLlamaServer other(FAKE_LLAMA_SERVER, Json::object(), options);
    EXPECT_EQ(refusal("model_remove", Json{{"model", "9b"}}),
              "Модель используется другим запущенным экземпляром. Закройте его перед удалением.");
    EXPECT_TRUE(std::filesystem::exists(models() / NINE_B));
    // Importing the store file onto itself replaces nothing, so it goes through even while the
    // other server is using it; the empty string means there was no refusal.
    EXPECT_EQ(
        refusal("model_import", Json{{"model", "9b"}, {"path", (models() / NINE_B).string()}}), "");
    // The bytes are the same but the path is not, so this import would have to replace the file in
    // use, and it is refused.
    write_text(scratch / "copy.gguf", read_text(models() / NINE_B));
    EXPECT_EQ(
        refusal("model_import", Json{{"model", "9b"}, {"path", (scratch / "copy.gguf").string()}}),
        "Модель используется другим экземпляром Ондривела. Закройте его и добавьте файл снова.");
}

// Shared status of an import whose file matches a pinned digest. A file without one gets the texts
// of the OwnFile cases instead.
const std::string IMPORTED = "Файл модели проверен и добавлен. Чтобы запустить модель, нажмите "
                             "«Подготовить / запустить».";

TEST_F(Models, ImportCopiesTheVerifiedFileAndSelectsIt) {
    // The upper-case extension is deliberate: the check for a GGUF name ignores letter case.
    write_text(scratch / "Downloads" / "model.GGUF", GGUF + "nine");
    model_host::seams::pin_model_digest("9b",
                                        model_host::sha256(scratch / "Downloads" / "model.GGUF"));
    const Json result = session->dispatch(
        "model_import",
        Json{{"model", "9b"}, {"path", (scratch / "Downloads" / "model.GGUF").string()}});
    EXPECT_EQ(result["message"], IMPORTED);
    EXPECT_EQ(read_text(models() / NINE_B), GGUF + "nine");
    // The exact listing rules out a leftover temporary copy, and also a .sha256 record, which is
    // written only for a model without a pinned digest.
    EXPECT_EQ(session_test::folder_names(models()), std::vector<std::string>{NINE_B});
    EXPECT_EQ(progress_texts(), std::vector<std::string>{"Проверяю контрольную сумму GGUF…"});
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
    // The import copies the user's file and does not move it.
    EXPECT_TRUE(std::filesystem::exists(scratch / "Downloads" / "model.GGUF"));
}

TEST_F(Models, ImportStopsThisProcesssServerBeforeTheReplace) {
    installed("9b", "old");
    session->dispatch("model_install", Json{{"model", "9b"}});
    ASSERT_EQ(row(session->snapshot(), "9b")["running_backend"], "CPU");
    write_text(scratch / "new.gguf", GGUF + "new");
    // Pinned only after the start above, because the server was started from the old file, whose
    // digest is a different one.
    model_host::seams::pin_model_digest("9b", model_host::sha256(scratch / "new.gguf"));
    const Json result = session->dispatch(
        "model_import", Json{{"model", "9b"}, {"path", (scratch / "new.gguf").string()}});
    // The import stops the server and does not start it again, so the model has no backend until
    // the next install.
    EXPECT_EQ(row(result["snapshot"], "9b")["running_backend"], "");
    EXPECT_EQ(read_text(models() / NINE_B), GGUF + "new");
}

// One import that has to be refused. An empty content leaves the source missing, unless it names
// the folder the test creates.
struct ImportCase {
    std::string name;
    std::string source;    // under the scratch folder; "" is the empty path
    std::string content;   // written at the source unless empty
    std::string digest_of; // the content the catalogue's digest is of; "" none known
    std::string refusal;   // "{path}" stands for the path sent
};

class ImportRefusal : public Models, public testing::WithParamInterface<ImportCase> {};

TEST_P(ImportRefusal, ChangesNothingInTheModelsFolder) {
    const ImportCase& c = GetParam();
    // A copy already in the store makes damage visible: a refused import must neither overwrite it
    // nor leave a second file beside it.
    write_text(models() / TWENTY_SEVEN_B, "the installed copy");
    if (!c.content.empty()) {
        write_text(scratch / c.source, c.content);
    }
    // Carries the right extension, so the AFolder case gets past the name check and is refused for
    // not being a file.
    std::filesystem::create_directories(scratch / "folder.gguf");
    if (!c.digest_of.empty()) {
        write_text(scratch / "digest-source", c.digest_of);
        model_host::seams::pin_model_digest("27b", model_host::sha256(scratch / "digest-source"));
    } else {
        // An empty digest means that none is known, and the import then judges the file by its
        // GGUF structure instead.
        model_host::seams::pin_model_digest("27b", "");
    }
    // Joining the scratch folder with "" would give the folder itself, so the empty path has to be
    // passed on separately.
    const std::string path = c.source.empty() ? "" : (scratch / c.source).string();
    std::string expected = c.refusal;
    if (const std::size_t at = expected.find("{path}"); at != std::string::npos) {
        // 6 is the length of "{path}". Cases without the placeholder are compared as they stand.
        expected.replace(at, 6, path);
    }
    EXPECT_EQ(refusal("model_import", Json{{"model", "27b"}, {"path", path}}), expected);
    EXPECT_EQ(session_test::folder_names(models()), std::vector<std::string>{TWENTY_SEVEN_B});
    EXPECT_EQ(read_text(models() / TWENTY_SEVEN_B), "the installed copy");
    EXPECT_FALSE(std::filesystem::exists(folder / "native_settings.json"));
}

const std::string CHOOSE = "Выберите файл GGUF выбранной модели.";
// These constants build on one another and are read by the case table below. Within one source
// file they are initialised in the order of their definition, so that order must stay.
const std::string WHOLE_MODEL = test_support::gguf_bytes();
// Losing the last 100 bytes leaves the header intact, while the tensor data it describes now runs
// past the end of the file.
const std::string HALF_A_MODEL = WHOLE_MODEL.substr(0, WHOLE_MODEL.size() - 100);
// Declares 2^33 tensors, about 8.6 billion, in a file far too small to describe them. The count
// has to be judged against the file size instead of being believed.
const std::string LYING_MODEL = [] {
    test_support::GgufSpec spec;
    spec.tensor_count = 1ULL << 33;
    return test_support::gguf_bytes(spec);
}();

// Each case passes the checks that come before the one it is aimed at. NotAGgufName, for example,
// has content that matches its digest, so only the extension can be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Sources, ImportRefusal,
    testing::Values(
        ImportCase{"AnotherModelsFile", "nine.gguf", GGUF + "nine", GGUF + "twenty-seven",
                   "Файл не соответствует проверенной версии Qwen3.5-27B Q3_K_M. Выберите её "
                   "файл или используйте установку из каталога."},
        // Without a pinned digest a file must be a well-formed GGUF model.
        ImportCase{"NotAGgufFile", "notes.gguf", "shopping list", "",
                   "Файл не является моделью GGUF: в его начале нет подписи GGUF."},
        ImportCase{"ATruncatedFile", "cut.gguf", HALF_A_MODEL, "",
                   "Файл GGUF обрезан: данные тензоров выходят за конец файла."},
        ImportCase{"ALyingHeaderCount", "lying.gguf", LYING_MODEL, "",
                   "Заголовок GGUF неверен: в нём записано больше тензоров или параметров, чем "
                   "помещается в файл."},
        ImportCase{"NotAGgufName", "model.bin", GGUF + "x", GGUF + "x", CHOOSE},
        ImportCase{"AMissingFile", "absent.gguf", "", GGUF + "x",
                   "Файл не найден: {path}. Выберите файл GGUF выбранной модели."},
        ImportCase{"AMissingFolder", "gone/absent.gguf", "", GGUF + "x",
                   "Файл не найден: {path}. Выберите файл GGUF выбранной модели."},
        ImportCase{"AFolder", "folder.gguf", "", GGUF + "x", CHOOSE},
        ImportCase{"TheEmptyPath", "", "", GGUF + "x", CHOOSE}),
    session_test::CaseName());

// Source and target are the same file here. It must come through without a second copy in the
// folder, and the model still becomes the selected one.
TEST_F(Models, ImportOfTheInstalledFileItselfOnlyVerifiesAndSelects) {
    const std::filesystem::path model = installed("9b");
    const Json result =
        session->dispatch("model_import", Json{{"model", "9b"}, {"path", model.string()}});
    EXPECT_EQ(result["message"], IMPORTED);
    EXPECT_EQ(session_test::folder_names(models()), std::vector<std::string>{NINE_B});
    EXPECT_EQ(saved_settings()["selected_model"], "9b");
}

// The user's own file for a model whose digest the catalogue does not pin: taken when it is
// a well-formed GGUF file, its digest recorded as the user's; the hub, where it answers,
// says whether it is the catalogue's file, which only changes what the result says.
struct OwnFileCase {
    std::string name;
    std::string hub;     // "none" (unreachable), "same" or "other" digest declared
    std::string message; // the status
    // "import" marks a file as the user's own, "hub" one that matches the catalogue; a model
    // without a recorded file has an empty mark.
    std::string origin;  // the row's mark
};

class OwnFile : public Models, public testing::WithParamInterface<OwnFileCase> {};

TEST_P(OwnFile, IsTakenAndMarked) {
    const OwnFileCase& c = GetParam();
    // Without a pinned digest the import takes the path on which the hub is asked for one.
    model_host::seams::pin_model_digest("27b", "");
    const std::string bytes = test_support::gguf_bytes();
    write_text(scratch / "Мои модели" / "qwen 27b.gguf", bytes);
    write_text(scratch / "digest-source", bytes);
    const std::string digest = model_host::sha256(scratch / "digest-source");
    fakes::TestAuthority authority(scratch / "ca");
    fakes::WebServer hub(&authority);
    // For "none" the environment is not pointed at the local server, so it receives no requests
    // and the hub counts as unreachable.
    if (c.hub != "none") {
        ::setenv("ONDRIVEL_CA_FILE", authority.ca_file().c_str(), 1);
        ::setenv("ONDRIVEL_MODEL_HUB_URL", (hub.origin() + "/").c_str(), 1);
        // The digest is read from the headers of the redirect itself. Nothing is served at the
        // Location path, so an import that relied on following it would not get its answer.
        fakes::Reply answer = fakes::status_reply(302);
        answer.headers.emplace_back("Location", "/cdn/file");
        // A string of 64 times 'e' has the form of a SHA-256 in hex, so the "other" case tests a
        // digest that differs and not one that is malformed.
        answer.headers.emplace_back("X-Linked-Etag",
                                    c.hub == "same" ? digest : std::string(64, 'e'));
        hub.serve("/unsloth/Qwen3.5-27B-GGUF/resolve/7d899ad3296f1d9f785d124be7b544b6f3f55a92/" +
                      TWENTY_SEVEN_B + "?download=true",
                  answer);
    }
    const Json result = session->dispatch(
        "model_import",
        Json{{"model", "27b"}, {"path", (scratch / "Мои модели" / "qwen 27b.gguf").string()}});
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(read_text(models() / TWENTY_SEVEN_B), bytes);
    // The record holds the digest on its first line. A second line, "import", is added only for
    // the user's own file, so a record without it counts as the hub's.
    EXPECT_EQ(read_text(models() / (TWENTY_SEVEN_B + ".sha256")),
              digest + (c.origin == "import" ? "\nimport\n" : "\n"));
    EXPECT_EQ(row(result["snapshot"], "27b")["origin"], c.origin);
    EXPECT_EQ(row(result["snapshot"], "9b")["origin"], "");
    EXPECT_EQ(saved_settings()["selected_model"], "27b");
    // Nothing was downloaded: at most the one question about the digest.
    for (const fakes::Request& request : hub.requests()) {
        EXPECT_EQ(request.method, "HEAD");
    }

    // The file starts as it is, compared with its recorded digest.
    const Json started = session->dispatch("model_install", Json{{"model", "27b"}});
    EXPECT_EQ(started["message"], "Модель 27B готова к работе.");
    EXPECT_EQ(row(started["snapshot"], "27b")["running_backend"], "CPU");
    EXPECT_EQ(row(started["snapshot"], "27b")["origin"], c.origin);
}

// The file is accepted in all three cases. The mark is "hub" only when the digests agree; an
// unreachable hub and a differing digest both leave it at "import", but with different
// explanations.
INSTANTIATE_TEST_SUITE_P(
    Hub, OwnFile,
    testing::Values(
        OwnFileCase{"Unreachable", "none",
                    "Файл модели добавлен как ваш собственный: сайт моделей недоступен, поэтому "
                    "сверить его с файлом каталога не удалось. Чтобы запустить модель, нажмите "
                    "«Подготовить / запустить».",
                    "import"},
        OwnFileCase{"TheCataloguesFile", "same",
                    "Файл модели совпадает с файлом каталога на сайте моделей и добавлен. Чтобы "
                    "запустить модель, нажмите «Подготовить / запустить».",
                    "hub"},
        OwnFileCase{"AnotherFile", "other",
                    "Файл модели добавлен как ваш собственный: он отличается от файла каталога на "
                    "сайте моделей. Чтобы запустить модель, нажмите «Подготовить / запустить».",
                    "import"}),
    session_test::CaseName());

TEST_F(Models, AnImportedFileThatChangedIsNotDownloadedOver) {
    model_host::seams::pin_model_digest("27b", "");
    write_text(scratch / "own.gguf", test_support::gguf_bytes());
    const Json own = {{"model", "27b"}, {"path", (scratch / "own.gguf").string()}};
    session->dispatch("model_import", own);
    // The appended bytes change the digest but leave a file that the import still accepts, as the
    // second import below shows. The refusal therefore comes from the recorded digest and not from
    // the structure.
    const std::string changed = test_support::gguf_bytes() + "appended later";
    write_text(models() / TWENTY_SEVEN_B, changed);
    EXPECT_EQ(refusal("model_install", Json{{"model", "27b"}}),
              "Файл модели изменился после добавления: его SHA-256 не совпадает с записанным при "
              "добавлении. Это ваш собственный файл, его нельзя переустановить из каталога: "
              "добавьте его снова кнопкой «Добавить GGUF» на вкладке «Модели».");
    // An install normally fetches a file it cannot verify. Here that would destroy the user's own
    // file, so both the file and its record have to stay.
    EXPECT_EQ(read_text(models() / TWENTY_SEVEN_B), changed);
    EXPECT_EQ(session_test::folder_names(models()),
              (std::vector<std::string>{TWENTY_SEVEN_B, TWENTY_SEVEN_B + ".sha256"}));
    EXPECT_TRUE(model_host::owned_model_keys().empty());
    // «Добавить GGUF» of the file as it is now takes it again.
    const Json again = {{"model", "27b"}, {"path", (models() / TWENTY_SEVEN_B).string()}};
    // Importing the store file from its own path records the new digest, after which the same
    // install succeeds.
    session->dispatch("model_import", again);
    const Json started = session->dispatch("model_install", Json{{"model", "27b"}});
    EXPECT_EQ(started["message"], "Модель 27B готова к работе.");
}

TEST_F(Models, AStoreFileWithoutARecordIsTakenByAnImportOfItself) {
    // The store has a file but neither a pinned digest nor a .sha256 record, so an install has
    // nothing to compare it with and turns to the hub.
    model_host::seams::pin_model_digest("9b", "");
    write_text(models() / NINE_B, test_support::gguf_bytes());
    // Offline the hub cannot be asked for the file's digest.
    EXPECT_THAT(refusal("model_install", Json{{"model", "9b"}}),
                testing::StartsWith("Не удалось загрузить " + NINE_B + ": "));
    const Json result = session->dispatch(
        "model_import", Json{{"model", "9b"}, {"path", (models() / NINE_B).string()}});
    EXPECT_THAT(result["message"].get<std::string>(),
                testing::StartsWith("Файл модели добавлен как ваш собственный"));
    // The import adds only the record; the model file was already in its place.
    EXPECT_EQ(session_test::folder_names(models()),
              (std::vector<std::string>{NINE_B, NINE_B + ".sha256"}));
    EXPECT_EQ(row(result["snapshot"], "9b")["origin"], "import");
    // A hub record of the same file keeps its mark when the same file is imported again.
    model_host::_record_model_digest("9b", model_host::sha256(models() / NINE_B));
    EXPECT_EQ(row(session->dispatch(
                      "model_import",
                      Json{{"model", "9b"}, {"path", (models() / NINE_B).string()}})["snapshot"],
                  "9b")["origin"],
              "hub");
}

TEST_F(Models, AnImportNeedsRoomForItsCopy) {
    model_host::seams::pin_model_digest("9b", "");
    write_text(scratch / "model.gguf", test_support::gguf_bytes());
    // Replaces the query for free disk space, so the result does not depend on the machine. The
    // snapshot row reads the same source, hence the 4096 in free_bytes below.
    model_host::seams::current().free_space = [](const std::filesystem::path&) {
        return std::uint64_t{4096};
    };
    EXPECT_EQ(
        refusal("model_import", Json{{"model", "9b"}, {"path", (scratch / "model.gguf").string()}}),
        "Недостаточно свободного места на диске для копии модели.");
    // The space is checked before copying starts, so not even a partial file is left.
    EXPECT_TRUE(session_test::folder_names(models()).empty());
    EXPECT_EQ(row(session->snapshot(), "9b")["free_bytes"], 4096);
}

TEST_F(Models, ChoosingTheGpuWithoutAnAdapterIsAnsweredAtOnce) {
    // There is no nvidia-smi in the scratch bin folder yet, so no adapter is detected. The setting
    // is refused right away instead of failing at the next model start, and the device stays
    // "auto".
    EXPECT_EQ(refusal("settings_set", Json{{"settings", {{"device", "gpu"}}}}),
              "Видеокарта не обнаружена, поэтому режим «GPU» не запустится. Оставьте «Авто» "
              "или «CPU».");
    EXPECT_EQ(session->settings["device"], "auto");
    EXPECT_EQ(session->snapshot()["device"]["name"], "GPU не обнаружен");
    write_text(scratch / "bin" / "fake-nvidia-smi.json",
               R"({"query": {"stdout": "NVIDIA GeForce RTX 3060, 546.33\n"}})");
    // The adapter appears while the session is running. The second attempt succeeds only because
    // detection is repeated and the earlier negative result is not reused. The name is the part of
    // the output before the comma.
    std::filesystem::create_symlink(FAKE_NVIDIA_SMI, scratch / "bin" / "nvidia-smi");
    const Json result = session->dispatch("settings_set", Json{{"settings", {{"device", "gpu"}}}});
    EXPECT_EQ(result["message"], "Настройки сохранены.");
    EXPECT_EQ(result["snapshot"]["device"]["name"], "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(saved_settings()["device"], "gpu");
}

TEST_F(Models, AFailedReplaceLeavesNoTemporaryFile) {
    write_text(scratch / "model.gguf", GGUF + "x");
    model_host::seams::pin_model_digest("9b", model_host::sha256(scratch / "model.gguf"));
    // A folder holding a file in the target's place: the replace is refused.
    write_text(models() / NINE_B / "inside", "kept");
    // The text comes from the failed file operation and may vary between systems, so the test asks
    // only that there is one.
    EXPECT_NE(
        refusal("model_import", Json{{"model", "9b"}, {"path", (scratch / "model.gguf").string()}}),
        "");
    EXPECT_EQ(session_test::folder_names(models()), std::vector<std::string>{NINE_B});
    EXPECT_EQ(read_text(models() / NINE_B / "inside"), "kept");
}

// The device panel names what the model really started on when that is newer than the
// diagnosis, in the keys and the order of every DeviceInfo, the answer's text included.
TEST_F(Models, TheDeviceIsTheLastStartsWhenThatIsNewerThanTheDiagnosis) {
    // Serialises the device object so that the order of its keys is compared too; comparing single
    // values would not notice a change of order.
    const auto device_text = [](const Json& result) {
        std::string text;
        core::append_protocol(text, result["snapshot"]["device"]);
        return text;
    };
    installed("9b");
    EXPECT_EQ(session->snapshot()["device"]["name"], "Устройство ещё не проверено");
    Json result = session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(device_text(result),
              R"x({"name":"Процессор (CPU)","memory_text":"","message":"Модель 9B в последний )x"
              R"x(раз запускалась на процессоре (CPU).","mode":"auto"})x");
    std::string answer;
    // append_answer writes the answer directly as text, so its device part has to match, character
    // for character, the one taken from the dispatch result.
    session->append_answer(answer, Json{{"ok", true}}, Json::object());
    EXPECT_NE(answer.find(device_text(result)), std::string::npos);

    // A diagnosis after the start is the newer word; a reused server is no new start.
    result = session->dispatch("diagnose", Json{{"target", "gpu"}});
    EXPECT_EQ(result["snapshot"]["device"]["name"], "GPU не обнаружен");
    // The server from the first install is still running and gets reused. That does not count as a
    // start, so the diagnosis remains the newest information.
    result = session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(result["snapshot"]["device"]["name"], "GPU не обнаружен");

    // A start on the GPU names the adapter the detection found.
    write_text(scratch / "bin" / "fake-nvidia-smi.json",
               R"({"query": {"stdout": "NVIDIA GeForce RTX 3060, 546.33\n"}})");
    std::filesystem::create_symlink(FAKE_NVIDIA_SMI, scratch / "bin" / "nvidia-smi");
    const std::filesystem::path cuda = model_host::RUNTIME_DIR() / "cuda";
    std::filesystem::create_directories(cuda);
    std::filesystem::create_symlink(FAKE_LLAMA_SERVER, cuda / "llama-server");
    // Makes the fake server behave as if it had found a GPU; the message below claims confirmed
    // acceleration on the strength of that server's log.
    write_text(cuda / "fake-llama-script.json", R"({"gpu": "device"})");
    session->dispatch("settings_set", Json{{"settings", {{"device", "gpu"}}}});
    // The server running on the CPU does not fit the new "gpu" setting, so this install starts
    // another one instead of reusing it, and that start is newer than the diagnosis.
    result = session->dispatch("model_install", Json{{"model", "9b"}});
    EXPECT_EQ(row(result["snapshot"], "9b")["running_backend"], "CUDA");
    EXPECT_EQ(device_text(result),
              R"x({"name":"NVIDIA GeForce RTX 3060","memory_text":"","message":"Модель 9B в )x"
              R"x(последний раз запускалась на видеокарте (CUDA); ускорение подтверждено )x"
              R"x(журналом сервера модели.","mode":"gpu"})x");

    // A session that begins after a start has seen none of its own.
    EXPECT_EQ(make_session()->snapshot()["device"]["name"], "Устройство ещё не проверено");
}

TEST_F(Models, DiagnoseTheGpuAndTheEditorByTarget) {
    Json result = session->dispatch("diagnose", Json{{"target", "gpu"}});
    EXPECT_EQ(result["message"], "Диагностика завершена.");
    EXPECT_EQ(result["diagnostic_text"], "GPU не обнаружен");
    EXPECT_EQ(result["report_path"], (model_host::ROOT() / "GPU_DIAGNOSTIC_R10.txt").string());
    // The path in the answer has to lead to a report that was really written, even when no GPU was
    // found.
    EXPECT_TRUE(std::filesystem::exists(result["report_path"].get<std::string>()));
    EXPECT_EQ(result["snapshot"]["device"]["name"], "GPU не обнаружен");
    EXPECT_EQ(result["snapshot"]["device"]["message"],
              "В режиме «Авто» программа выбирает доступное устройство.");
    // The keys are collected by iteration because their order is part of the answer; it is not
    // alphabetical, so a sorted object would fail here.
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "snapshot", "message", "report_path",
                                              "diagnostic_text"}));

    write_text(scratch / "bin" / "fake-nvidia-smi.json",
               R"({"query": {"stdout": "NVIDIA GeForce RTX 3060, 546.33\n"}})");
    std::filesystem::create_symlink(FAKE_NVIDIA_SMI, scratch / "bin" / "nvidia-smi");
    // Without a target both diagnoses run, and the text puts the GPU part before the Resolve part.
    result = session->dispatch("diagnose", Json::object());
    const std::string text = result["diagnostic_text"].get<std::string>();
    EXPECT_THAT(text, testing::StartsWith("NVIDIA GeForce RTX 3060\nResolve: "));
    EXPECT_EQ(result["snapshot"]["device"]["name"], "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(result["snapshot"]["device"]["message"],
              "Доступность ускорения подтверждается при запуске модели.");

    result = session->dispatch("diagnose", Json{{"target", "resolve"}});
    // Only a diagnosis that includes the GPU gives a report path, so the key is left out here and
    // not sent empty.
    EXPECT_FALSE(result.contains("report_path"));
    EXPECT_THAT(result["diagnostic_text"].get<std::string>(), testing::StartsWith("Resolve: "));
    // Targets are matched by exact letter case: "GPU" is unknown although "gpu" is valid.
    EXPECT_EQ(refusal("diagnose", Json{{"target", "GPU"}}), "Неизвестный вид диагностики.");
}

} // namespace
