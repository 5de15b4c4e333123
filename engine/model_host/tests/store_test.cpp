/*
 * Exercises the on-disk model store and the installer against a local web server that plays the
 * model hub or a competing model server. Tests put files into `MODELS_DIR()`, call
 * `installed_models`, `delete_model`, `install_model` or `ready`, then check the result, the files
 * left on disk and the requests the server received. Ports, digests and file removal are replaced
 * through `model_host::seams`, which must be set before the call under test. An install is
 * expected to settle on a digest first (pinned, recorded or declared by the hub), and to download
 * only if the stored file does not already match it.
 */
#include "model_host/store.hpp"

#include "case_name.hpp"
#include "model_host/download.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using test_support::PrintTo;

using model_host_test::read_file;
using model_host_test::write_file;

// Rows, addresses and messages are compared with these as exact strings, so the lower-case `q`
// here and the capital `Q` in the next name both matter.
const std::string FOUR_B = "qwen3.5-4b-Q4_K_M.gguf";
const std::string NINE_B = "Qwen3.5-9B-Q3_K_M.gguf";

class Store : public model_host_test::WebTest {
protected:
    std::filesystem::path models() const { return model_host::MODELS_DIR(); }
};

// A missing folder is not an error. Before and after the folder is created the answer is an empty
// JSON array, not null, so callers can iterate over it without a check.
TEST_F(Store, AnEmptyOrMissingStoreListsNothing) {
    EXPECT_EQ(model_host::installed_models(), core::Json::array());
    std::filesystem::create_directories(models());
    EXPECT_EQ(model_host::installed_models(), core::Json::array());
}

// Files are written out of order to show that the row order does not follow creation: 4b and 9b
// come first and the legacy 2b last. Five files give three rows, because the zero-length 27B file
// and the name outside the catalogue are both left out.
TEST_F(Store, RowsForFilesAndPartialsCatalogueFirstEmptyFilesSkipped) {
    write_file(models() / "qwen3.5-2b-Q4_K_M.gguf", "legacy!");
    write_file(models() / (NINE_B + ".part"), "half");
    write_file(models() / "Qwen3.5-27B-Q3_K_M.gguf", "");
    write_file(models() / FOUR_B, "four bytes");
    write_file(models() / "unknown.gguf", "not ours");
    const core::Json rows = model_host::installed_models();
    // Fatal on purpose: the indexing below needs all three rows.
    ASSERT_EQ(rows.size(), 3u);
    // Comparing the serialised text also fixes the order of the fields, which a comparison by key
    // would miss. `bytes` is 10 because "four bytes" is ten characters long.
    EXPECT_EQ(core::dump_protocol(rows[0]),
              R"({"key":"4b","name":"Qwen3.5-4B · Q4_K_M","bytes":10,"partial_bytes":0,)"
              R"("legacy":false,"installed":true,"path":")" +
                  (models() / FOUR_B).string() + R"("})");
    // A lone `.part` file is enough for a row: nothing is installed, so `bytes` is 0, while the
    // four characters of "half" appear as `partial_bytes`.
    EXPECT_EQ(rows[1]["key"], "9b");
    EXPECT_EQ(rows[1]["bytes"], 0);
    EXPECT_EQ(rows[1]["partial_bytes"], 4);
    EXPECT_EQ(rows[1]["installed"], false);
    EXPECT_EQ(rows[2]["key"], "2b");
    EXPECT_EQ(rows[2]["name"], "Qwen3.5-2B · Q4_K_M");
    EXPECT_EQ(rows[2]["legacy"], true);
}

// Listing, deleting and installing must share one path check that rejects a symbolic link under a
// catalogue name. Listing throws as well instead of leaving the row out. Following the link would
// read, remove or overwrite a file outside the store.
TEST_F(Store, AModelFileReplacedByALinkIsRefusedEverywhere) {
    write_file(folder / "elsewhere.gguf", "someone else's file");
    std::filesystem::create_directories(models());
    std::filesystem::create_symlink(folder / "elsewhere.gguf", models() / NINE_B);
    const std::string refusal = "Небезопасный путь модели, удаление заблокировано.";
    for (const auto& operation : std::vector<std::function<void()>>{
             [] { model_host::installed_models(); }, [] { model_host::delete_model("9b"); },
             [] { model_host::install_model("9b"); }}) {
        try {
            operation();
            // Non-fatal, so an operation that fails to refuse does not hide the result of the ones
            // after it.
            ADD_FAILURE() << "no refusal";
        } catch (const core::RuntimeError& failure) {
            EXPECT_EQ(failure.what(), refusal);
        }
    }
    // The link's target is intact and the hub was not contacted, so the install refuses before its
    // first request.
    EXPECT_EQ(read_file(folder / "elsewhere.gguf"), "someone else's file");
    EXPECT_EQ(server->request_count(), 0u);
}

// Deleting and installing accept different keys. "2b" is a legacy model that can be listed and
// deleted but not installed, and "4B" shows that keys are case-sensitive although the message
// spells them in capitals.
TEST_F(Store, UnknownKeysAreRefusedBeforeAnythingIsTouched) {
    EXPECT_THAT([] { model_host::delete_model("70b"); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Неизвестная модель. Чужие файлы не удаляются.")));
    for (const char* key : {"2b", "70b", "4B"}) {
        EXPECT_THAT([&] { model_host::install_model(key); },
                    testing::ThrowsMessage<core::ValueError>(
                        testing::StrEq("Для установки доступны только 4B, 9B и 27B.")));
    }
    // The legacy key still resolves to a path, partial file included; deletion needs that to clean
    // up old models.
    EXPECT_EQ(model_host::_safe_model_path("2b", model_host::ModelFile::partial),
              models() / "qwen3.5-2b-Q4_K_M.gguf.part");
}

// The result lists the model and its partial file, with `bytes` as their sum: 10 + 3 = 13. The
// 65-byte `.sha256` record is removed too, but is neither listed nor counted.
TEST_F(Store, DeleteRemovesBothFilesAndCountsThem) {
    write_file(models() / NINE_B, "0123456789");
    write_file(models() / (NINE_B + ".part"), "abc");
    write_file(models() / (NINE_B + ".sha256"), std::string(64, 'a') + "\n");
    EXPECT_EQ(core::dump_protocol(model_host::delete_model("9b")),
              R"({"key":"9b","name":"Qwen3.5-9B-Q3_K_M.gguf",)"
              R"("files":["Qwen3.5-9B-Q3_K_M.gguf","Qwen3.5-9B-Q3_K_M.gguf.part"],"bytes":13})");
    EXPECT_FALSE(std::filesystem::exists(models() / NINE_B));
    // The digest recorded at installation goes with the file.
    EXPECT_FALSE(std::filesystem::exists(models() / (NINE_B + ".sha256")));
    // Deleting again is not an error: it reports an empty list and zero bytes, so a repeated
    // request is harmless.
    EXPECT_EQ(core::dump_protocol(model_host::delete_model("9b")),
              R"({"key":"9b","name":"Qwen3.5-9B-Q3_K_M.gguf","files":[],"bytes":0})");
    write_file(models() / "qwen3.5-2b-Q4_K_M.gguf", "old");
    EXPECT_EQ(model_host::delete_model("2b")["files"],
              core::Json::array({"qwen3.5-2b-Q4_K_M.gguf"}));
}

// A server owned by this process is stopped as part of the deletion, in contrast to a server of
// another instance, which blocks it.
TEST_F(Store, DeleteStopsThisProcessesServerFirst) {
    write_file(models() / NINE_B, "model");
    model_host::register_owned_server(
        "9b", model_host::ServerProcess::spawn({.program = FAKE_SERVER_CHILD}), "cpu");
    // The pid has to be read before the deletion, since afterwards the model is no longer owned
    // and there is no entry to read it from.
    const int pid = model_host::owned_server("9b")->process.pid();
    EXPECT_EQ(model_host::delete_model("9b")["files"].size(), 1u);
    EXPECT_FALSE(model_host::is_owned("9b"));
    EXPECT_TRUE(model_host_test::process_gone(pid));
}

// Deletion is not transactional. The model file goes first; when the partial file then fails, the
// error names that file and the removed one is not restored.
TEST_F(Store, AFailedDeletionNamesTheFileAndKeepsWhatWasAlreadyDeleted) {
    write_file(models() / NINE_B, "model");
    write_file(models() / (NINE_B + ".part"), "part");
    // The replacement fails for `.part` alone and really removes other paths, which produces a
    // half-finished deletion without depending on file permissions.
    model_host::seams::current().remove_file = [](const std::filesystem::path& path) {
        if (path.string().ends_with(".part")) {
            throw core::PermissionError(core::os_error_text(EACCES, path), EACCES);
        }
        std::filesystem::remove(path);
    };
    try {
        model_host::delete_model("9b");
        FAIL();
    } catch (const core::RuntimeError& failure) {
        // The message joins the advice for the user with the system's own reason, and the original
        // exception stays attached as the cause.
        EXPECT_EQ(std::string(failure.what()),
                  "Не удалось удалить Qwen3.5-9B-Q3_K_M.gguf.part. Закройте другие программы, "
                  "которые используют модель: " +
                      core::os_error_text(EACCES, models() / (NINE_B + ".part")));
        EXPECT_TRUE(failure.cause());
    }
    EXPECT_FALSE(std::filesystem::exists(models() / NINE_B));
    EXPECT_TRUE(std::filesystem::exists(models() / (NINE_B + ".part")));
}

// A server that this process did not start, answering on the model's port (moved to one
// the system chose, so runs side by side do not meet on the catalogue's fixed ports).
class AnotherInstance : public model_host_test::WebTest {
protected:
    // Pins the model's port to the new server, then serves `answer` at the address that `ready`
    // queries. The caller must keep the returned pointer for as long as the other instance should
    // seem to run, because destroying it ends the listening.
    std::unique_ptr<fakes::WebServer> listen_as(const std::string& key, const std::string& answer) {
        auto other = std::make_unique<fakes::WebServer>(nullptr);
        model_host::seams::pin_model_port(key, other->port());
        other->serve("/v1/models", fakes::ok(answer));
        return other;
    }
};

TEST_F(AnotherInstance, ItsModelIsNotDeleted) {
    auto other = listen_as("9b", R"({"object":"list","data":[{"id":"ondrivel-qwen35-9b"}]})");
    write_file(model_host::MODELS_DIR() / NINE_B, "model");
    write_file(model_host::MODELS_DIR() / (NINE_B + ".part"), "part");
    EXPECT_TRUE(model_host::ready("9b"));
    EXPECT_THAT([] { model_host::delete_model("9b"); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("Модель используется другим запущенным экземпляром. Закройте "
                                   "его перед удалением.")));
    EXPECT_TRUE(std::filesystem::exists(model_host::MODELS_DIR() / NINE_B));
    EXPECT_TRUE(std::filesystem::exists(model_host::MODELS_DIR() / (NINE_B + ".part")));
}

// A reply on the port is not enough: an object inside `data` must carry the model's own alias as
// its `id`. Another model's alias, an empty list, a bare string in place of an object and
// malformed JSON each give false, not an exception. A key such as "2b", by contrast, is an
// argument error and throws.
TEST_F(AnotherInstance, ReadyOnlyForTheModelsOwnAlias) {
    EXPECT_THROW(model_host::ready("2b"), core::ValueError);
    const std::vector<std::pair<std::string, bool>> answers = {
        {R"({"data":[{"id":"ondrivel-qwen35-4b"}]})", true},
        {R"({"data":[{"id":"ondrivel-qwen35-9b"}]})", false},
        {R"({"data":[]})", false},
        {R"({"data":["ondrivel-qwen35-4b"]})", false},
        {R"(not json)", false}};
    for (const auto& [answer, expected] : answers) {
        // Scoped to one pass, so each answer gets its own server and the port is pinned again.
        // After the loop the pin still points at the last, closed one.
        auto other = listen_as("4b", answer);
        EXPECT_EQ(model_host::ready("4b"), expected) << answer;
    }
    EXPECT_FALSE(model_host::ready("4b")); // nothing listens any more
}

class Install : public model_host_test::WebTest {
protected:
    // Sends hub requests to the local server. The `/hub/` prefix becomes part of the request path,
    // which is why the targets served below start with it. `server` must already exist when this
    // runs.
    void SetUp() override {
        ::setenv("ONDRIVEL_MODEL_HUB_URL", (server->origin() + "/hub/").c_str(), 1);
    }
    std::filesystem::path models_dir() const { return model_host::MODELS_DIR(); }
};

// With a pinned digest the hub need not declare one, so the first install costs a single request.
// The second install hashes the stored file, reports the match and sends nothing, leaving the
// count at 1.
TEST_F(Install, DownloadsFromTheHubAndKeepsAVerifiedFile) {
    const std::string body = model_host_test::pattern(50000);
    model_host::seams::pin_model_digest("4b", model_host_test::digest_of(body));
    const std::string path = "/hub/gguf/Qwen3.5-4B-GGUF/resolve/main/qwen3.5-4b-Q4_K_M.gguf"
                             "?download=true";
    server->serve(path, fakes::ok(body));
    const std::filesystem::path installed = model_host::install_model("4b");
    EXPECT_EQ(installed, model_host::MODELS_DIR() / FOUR_B);
    EXPECT_EQ(read_file(installed), body);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].target, path);

    model_host_test::Recorder recorder;
    EXPECT_EQ(model_host::install_model("4b", recorder.callback()), installed);
    EXPECT_EQ(recorder.lines,
              std::vector<std::string>{
                  "SHA-256 OK: qwen3.5-4b-Q4_K_M.gguf (повторная загрузка не нужна)"});
    EXPECT_EQ(server->request_count(), 1u);
    model_host::seams::pin_model_digest("4b", "");
}

// This entry's address has a fixed revision where the others have `main`. Only the revision's
// address is served, so an install that ignored the revision would find nothing there and fail.
TEST_F(Install, APinnedRevisionIsPartOfTheAddress) {
    const std::string body = "twenty-seven";
    model_host::seams::pin_model_digest("27b", model_host_test::digest_of(body));
    server->serve("/hub/unsloth/Qwen3.5-27B-GGUF/resolve/7d899ad3296f1d9f785d124be7b544b6f3f55a92/"
                  "Qwen3.5-27B-Q3_K_M.gguf?download=true",
                  fakes::ok(body));
    EXPECT_EQ(read_file(model_host::install_model("27b")), body);
    model_host::seams::pin_model_digest("27b", "");
}

// Without a pinned digest the install takes the one the hub declares for the exact file
// (the X-Linked-Etag of its resolve answer), records it, and a later install keeps the
// file without asking again.
struct DeclaredCase {
    std::string name;
    // The text `DIGEST` is a placeholder that the test replaces with the computed digest; a value
    // without it is sent unchanged.
    std::optional<std::string> etag; // nothing: the header is absent
    // When false, the hub declares the digest of the body plus one extra character, so the
    // download completes but fails verification.
    bool body_matches = true;
    std::string refusal; // empty: installed
};

class DeclaredDigest : public Install, public testing::WithParamInterface<DeclaredCase> {
protected:
    std::filesystem::path models() const { return model_host::MODELS_DIR(); }
};

// Covers both outcomes of asking the hub. A refusal must leave no model, no record and no expected
// digest, or a later install could rely on a value that was not verified. A success stores the
// file together with a record that makes the hub unnecessary next time.
TEST_P(DeclaredDigest, DecidesTheInstall) {
    const DeclaredCase& c = GetParam();
    const std::string body = model_host_test::pattern(40000, 3);
    const std::string digest = model_host_test::digest_of(c.body_matches ? body : body + "x");
    model_host::seams::pin_model_digest("9b", "");
    const std::string resolve =
        "/hub/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q3_K_M.gguf?download=true";
    fakes::Reply answer = fakes::status_reply(302);
    answer.headers.emplace_back("Location", server->origin() + "/cdn/blob");
    if (c.etag) {
        std::string value = *c.etag;
        // For the quoted case the placeholder is found at index 1, so its six characters are
        // replaced and the surrounding quotes stay.
        if (const std::size_t at = value.find("DIGEST"); at != std::string::npos) {
            value.replace(at, 6, digest);
        }
        answer.headers.emplace_back("X-Linked-Etag", value);
    }
    server->serve(resolve, answer);
    server->serve("/cdn/blob", fakes::ok(body));
    const std::filesystem::path record = models() / (NINE_B + ".sha256");
    if (!c.refusal.empty()) {
        EXPECT_THAT([] { model_host::install_model("9b"); },
                    testing::ThrowsMessage<core::RuntimeError>(testing::HasSubstr(c.refusal)));
        EXPECT_FALSE(std::filesystem::exists(models() / NINE_B));
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_EQ(model_host::expected_model_digest("9b"), std::nullopt);
        return;
    }
    EXPECT_EQ(read_file(model_host::install_model("9b")), body);
    // The digest is asked for with HEAD before any content is transferred.
    EXPECT_EQ(server->requests().front().method, "HEAD");
    EXPECT_EQ(read_file(record), digest + "\n");
    EXPECT_EQ(model_host::expected_model_digest("9b"), digest);

    // Taken after the first install, so the check does not depend on how many requests its
    // redirects needed.
    const std::size_t asked = server->request_count();
    model_host_test::Recorder recorder;
    model_host::install_model("9b", recorder.callback());
    EXPECT_EQ(server->request_count(), asked);
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"SHA-256 OK: Qwen3.5-9B-Q3_K_M.gguf "
                                                       "(повторная загрузка не нужна)"});
    // A pinned digest is the one that counts.
    model_host::seams::pin_model_digest("9b", std::string(64, 'b'));
    EXPECT_EQ(model_host::expected_model_digest("9b"), std::string(64, 'b'));
    model_host::seams::pin_model_digest("9b", "");
}

const char* const NO_DIGEST = "Сайт моделей не сообщил SHA-256 этого файла";

// A strong tag is accepted with or without quotes. A 40-digit value is too short for SHA-256,
// which has 64 hex digits, and a `W/` tag is refused even around the right digest. The generator
// turns `name` into the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Install, DeclaredDigest,
    testing::Values(DeclaredCase{"Quoted", "\"DIGEST\"", true, ""},
                    DeclaredCase{"Bare", "DIGEST", true, ""},
                    DeclaredCase{"Absent", std::nullopt, true, NO_DIGEST},
                    DeclaredCase{"GitBlobId", "\"0123456789abcdef0123456789abcdef01234567\"", true,
                                 NO_DIGEST},
                    DeclaredCase{"WeakTag", "W/\"DIGEST\"", true, NO_DIGEST},
                    DeclaredCase{"AnotherFile", "\"DIGEST\"", false, "SHA-256 не совпал"}),
    [](const auto& param) { return param.param.name; });

// `RENAMED` further down copies this string during static initialisation, so this definition has
// to stay above it.
const std::string RENAMED_TARGET =
    "/hub/renamed/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q3_K_M.gguf?download=true";

// A renamed repository answers the digest question with a redirect first, often to a
// relative address; the first answer that carries X-Linked-Etag names the digest.
struct RedirectCase {
    std::string name;
    std::vector<std::pair<int, std::string>> hops; // status and Location before the answer
    std::string refusal;                           // empty: installed
};

class HubRedirects : public Install, public testing::WithParamInterface<RedirectCase> {};

// Builds a chain of redirects in which each hop is served at the address the previous one named,
// then checks that the digest is found at its end and that the install asks the same addresses in
// the same order.
TEST_P(HubRedirects, AreFollowedToTheDigest) {
    const RedirectCase& c = GetParam();
    const std::string body = model_host_test::pattern(30000, 5);
    model_host::seams::pin_model_digest("9b", "");
    std::string target =
        "/hub/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q3_K_M.gguf?download=true";
    // Every address the HEAD requests should visit, the starting one included: two hops give three
    // entries.
    std::vector<std::string> asked = {target};
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
        const auto& [status, location] = c.hops[i];
        fakes::Reply hop = fakes::status_reply(status);
        hop.headers.emplace_back("Location", location);
        server->serve(target, hop);
        // The next target, as the Location names it from this one.
        target = location.starts_with("/") ? location : RENAMED_TARGET;
        asked.push_back(target);
    }
    // The answer with the digest is a redirect itself. The search has to stop here, because the
    // storage address behind it is served without the tag.
    fakes::Reply answer = fakes::status_reply(302);
    answer.headers.emplace_back("Location", "/cdn/blob");
    answer.headers.emplace_back("X-Linked-Etag", "\"" + model_host_test::digest_of(body) + "\"");
    server->serve(target, answer);
    server->serve("/cdn/blob", fakes::ok(body));
    if (!c.refusal.empty()) {
        EXPECT_THAT([] { model_host::install_model("9b"); },
                    testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(c.refusal)));
        EXPECT_FALSE(std::filesystem::exists(model_host::MODELS_DIR() / NINE_B));
        return;
    }
    const std::string url = server->origin() + asked.front();
    EXPECT_EQ(model_host::_hub_declared_digest(url), model_host_test::digest_of(body));
    if (c.hops.size() == model_host::MAX_HUB_REDIRECTS) {
        // The download itself takes one redirect more than that, to the file's storage.
        return;
    }
    // The direct call above has already sent one round of HEAD requests; left in place, they would
    // appear twice in `heads`.
    server->clear_requests();
    EXPECT_EQ(read_file(model_host::install_model("9b")), body);
    std::vector<std::string> heads;
    // The download passes through the same redirects, so its requests are filtered out to leave
    // just the digest question.
    for (const fakes::Request& request : server->requests()) {
        if (request.method == "HEAD") {
            heads.push_back(request.target);
        }
    }
    EXPECT_EQ(heads, asked);
    EXPECT_EQ(model_host::model_digest_record("9b")->source, model_host::DigestSource::hub);
}

const std::string RENAMED = RENAMED_TARGET;

// The query suffixes such as `&hop=1` keep the addresses in a chain distinct; with equal ones a
// later reply would be registered for an address already in use. Five hops still reach the digest
// and six are refused, which marks both sides of the limit. A redirect to a plain HTTP address is
// refused whatever its place in the chain would lead to.
INSTANTIATE_TEST_SUITE_P(
    Install, HubRedirects,
    testing::Values(
        RedirectCase{"None", {}, ""},
        RedirectCase{"TemporaryToARelativePath", {{307, RENAMED}}, ""},
        RedirectCase{"RelativeToTheFolder",
                     {{307, "../../../../renamed/Qwen3.5-9B-GGUF/resolve/main/"
                            "Qwen3.5-9B-Q3_K_M.gguf?download=true"}},
                     ""},
        RedirectCase{"PermanentThenTemporary", {{301, RENAMED + "&moved=1"}, {307, RENAMED}}, ""},
        RedirectCase{"FiveHops",
                     {{307, RENAMED + "&hop=1"},
                      {307, RENAMED + "&hop=2"},
                      {307, RENAMED + "&hop=3"},
                      {307, RENAMED + "&hop=4"},
                      {307, RENAMED}},
                     ""},
        RedirectCase{"SixHops",
                     {{307, RENAMED + "&hop=1"},
                      {307, RENAMED + "&hop=2"},
                      {307, RENAMED + "&hop=3"},
                      {307, RENAMED + "&hop=4"},
                      {307, RENAMED + "&hop=5"},
                      {307, RENAMED}},
                     "Не удалось загрузить Qwen3.5-9B-Q3_K_M.gguf: Слишком много перенаправлений."},
        RedirectCase{"ToPlainHttp",
                     {{307, "http://127.0.0.1:1/hub/renamed"}},
                     "Не удалось загрузить Qwen3.5-9B-Q3_K_M.gguf: Адрес без HTTPS запрещён."}),
    [](const auto& param) { return param.param.name; });

// A file that is already in the store but has no record is checked against the hub's declared
// digest. The one request is that question; the storage address is not served, so an attempted
// download would fail. The digest is then known for later calls.
TEST_F(Install, AStoreFileWithoutARecordIsVerifiedWithoutADownload) {
    const std::string body = model_host_test::pattern(20000, 9);
    model_host::seams::pin_model_digest("9b", "");
    write_file(models_dir() / NINE_B, body);
    fakes::Reply answer = fakes::status_reply(302);
    answer.headers.emplace_back("Location", "/cdn/blob");
    answer.headers.emplace_back("X-Linked-Etag", model_host_test::digest_of(body));
    server->serve("/hub/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q3_K_M.gguf?download=true",
                  answer);
    model_host_test::Recorder recorder;
    model_host::install_model("9b", recorder.callback());
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"SHA-256 OK: Qwen3.5-9B-Q3_K_M.gguf "
                                                       "(повторная загрузка не нужна)"});
    EXPECT_EQ(server->request_count(), 1u);
    EXPECT_EQ(model_host::expected_model_digest("9b"), model_host_test::digest_of(body));
}

// A file whose content no longer has its recorded digest: one installed from the hub is
// downloaded again; the user's own imported file is never downloaded over.
struct ChangedCase {
    std::string name;
    model_host::DigestSource source;
    std::string refusal; // empty: the catalogue's file is downloaded again
};

class ChangedFile : public Install, public testing::WithParamInterface<ChangedCase> {};

// The stored content, the recorded digest and the hub's file all differ here, so the record's
// source alone decides between replacing the file and refusing.
TEST_P(ChangedFile, IsDownloadedAgainOnlyWhenItCameFromTheHub) {
    const ChangedCase& c = GetParam();
    const std::string body = model_host_test::pattern(20000, 11);
    model_host::seams::pin_model_digest("9b", "");
    write_file(models_dir() / NINE_B, "the file as it is now");
    model_host::_record_model_digest("9b", model_host_test::digest_of("the file as it was"),
                                     c.source);
    // Kept as raw text to show later that a refusal did not rewrite the record.
    const std::string record = read_file(models_dir() / (NINE_B + ".sha256"));
    fakes::Reply answer = fakes::status_reply(302);
    answer.headers.emplace_back("Location", "/cdn/blob");
    answer.headers.emplace_back("X-Linked-Etag", model_host_test::digest_of(body));
    // Served for the imported case as well, so its zero requests prove a deliberate refusal and
    // not an unreachable hub.
    server->serve("/hub/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q3_K_M.gguf?download=true",
                  answer);
    server->serve("/cdn/blob", fakes::ok(body));
    if (c.refusal.empty()) {
        model_host::install_model("9b");
        EXPECT_EQ(read_file(models_dir() / NINE_B), body);
        // The new download also replaces the outdated digest in the record; otherwise the next
        // install would see a mismatch again.
        EXPECT_EQ(model_host::expected_model_digest("9b"), model_host_test::digest_of(body));
        return;
    }
    EXPECT_THAT([] { model_host::install_model("9b"); },
                testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(c.refusal)));
    EXPECT_EQ(server->request_count(), 0u);
    EXPECT_EQ(read_file(models_dir() / NINE_B), "the file as it is now");
    EXPECT_EQ(read_file(models_dir() / (NINE_B + ".sha256")), record);
    EXPECT_FALSE(std::filesystem::exists(models_dir() / (NINE_B + ".part")));
}

INSTANTIATE_TEST_SUITE_P(
    Install, ChangedFile,
    testing::Values(ChangedCase{"FromTheHub", model_host::DigestSource::hub, ""},
                    ChangedCase{"Imported", model_host::DigestSource::import,
                                "Файл модели изменился после добавления: его SHA-256 не совпадает "
                                "с записанным при добавлении. Это ваш собственный файл, его нельзя "
                                "переустановить из каталога: добавьте его снова кнопкой «Добавить "
                                "GGUF» на вкладке «Модели»."}),
    [](const auto& param) { return param.param.name; });

// Nothing is served, so the digest question gets a 404. The install stops after that one request
// and passes the reason on instead of trying the download without a digest.
TEST_F(Install, AHubThatCannotBeAskedIsARefusalWithItsReason) {
    model_host::seams::pin_model_digest("9b", "");
    EXPECT_THAT([] { model_host::install_model("9b"); },
                testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
                    "Не удалось загрузить Qwen3.5-9B-Q3_K_M.gguf: HTTP 404: не найдено.")));
    EXPECT_EQ(server->request_count(), 1u);
}

// Works on a copy of the catalogue entry and sets the hub address itself, as it has no fixture. In
// the file name the space becomes `%20` and `ё` its two UTF-8 bytes `%D1%91`, while `/`, `~` and
// `_` are kept. With no revision the address uses `main`, and the hub's trailing slash is not
// doubled.
TEST(ModelAddress, PercentEncodedFileNameAndTheSizeLimit) {
    model_host::ModelCatalogEntry entry = *model_host::model_info("9b");
    entry.repo = "owner/repo";
    entry.revision.reset();
    entry.filename = "a b/ё~_.gguf";
    ::setenv("ONDRIVEL_MODEL_HUB_URL", "https://hub.example/", 1);
    EXPECT_EQ(model_host::model_download_url(entry),
              "https://hub.example/owner/repo/resolve/main/a%20b/%D1%91~_.gguf?download=true");
    ::unsetenv("ONDRIVEL_MODEL_HUB_URL");
    // Checked before `bytes` is changed below, so this is the limit for the catalogue's own size.
    EXPECT_EQ(model_host::model_size_limit(entry), 6105935456u);
    entry.bytes = 3;
    // The limit leaves room above the listed size: 3 + 268435456 (256 MiB) = 268435459.
    EXPECT_EQ(model_host::model_size_limit(entry), 268435459u);
    EXPECT_EQ(model_host::model_size_limit(*model_host::model_info("27b")), 17143435456u);
}

} // namespace
