/*
 * Runs install_runtime against the fixture's web server and checks what it leaves on disk. A
 * typical test packs a small gzip tar in memory, publishes it under a release tag, serves a
 * release list that names it, and then compares the returned path, the status lines, the files and
 * the number of requests. Packages and lists have to be in place before the install call that
 * reads them. The runtime and download folders keep their contents between calls inside one test,
 * which is how a reused file is told from a fetched one. Refused installs are matched on their
 * whole message and then on what remains in those folders.
 */
#include "model_host/runtime_install.hpp"

#include "model_host/backends.hpp"
#include "model_host/release_assets.hpp"
#include "model_host/runtime_location.hpp"
#include "model_host_fixture.hpp"
#include "tar_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using Json = core::Json;
using model_host_test::Recorder;
using test_support::TarMember;

// The same name is the published asset, the file kept in the download folder and a part of the
// status lines, so the expectations are built from it.
const std::string CPU_PACKAGE = "llama-b12100-bin-ubuntu-x64.tar.gz";

// Packs one top folder holding a program with its execute bits, a library, and a symbolic link
// (tar type '2') to that library. The top folder survives installation, so `top` also decides the
// path the tests expect.
std::string linux_package(const std::string& top) {
    return test_support::gzip(test_support::build_tar(
        {TarMember{.name = top + "/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
         TarMember{.name = top + "/libggml-base.so.0", .data = "ggml"},
         TarMember{.name = top + "/libggml-base.so", .type = '2', .link = "libggml-base.so.0"}}));
}

// Adds one served CPU release to the runtime fixture and keeps its bytes, so a test can compare
// them with the download and with the recorded digest.
class InstallRuntime : public model_host_test::RuntimeTest {
protected:
    // The published file and the asset entry are made from the same bytes, so the listed digest
    // matches the download. Call it before install_runtime in a test that needs an installation.
    void release_with_cpu_package() {
        m_package = linux_package("llama-b12100");
        publish("b12100", CPU_PACKAGE, m_package);
        serve_releases(Json::array(
            {Json{{"tag_name", "b12100"}, {"assets", {asset("b12100", CPU_PACKAGE, m_package)}}}}));
    }
    // Only composes the path, backend folder first and then the archive's own top folder; it does
    // not tell whether the program is there.
    std::filesystem::path installed() const {
        return model_host::RUNTIME_DIR() / "cpu" / "llama-b12100" / "llama-server";
    }
    // Empty until release_with_cpu_package fills it.
    std::string m_package;
};

TEST_F(InstallRuntime, InstallsTheListedPackageAndRecordsWhereItCameFrom) {
    release_with_cpu_package();
    Recorder recorder;
    EXPECT_EQ(model_host::install_runtime(recorder.callback()), installed());
    // An assertion rather than an expectation, because front() and back() below need a list that
    // is not empty.
    ASSERT_GE(recorder.lines.size(), 3u);
    EXPECT_EQ(recorder.lines.front(), "Установка программы запуска модели · CPU");
    EXPECT_THAT(recorder.lines, testing::Contains("Файл готов, SHA-256 OK: " + CPU_PACKAGE));
    EXPECT_EQ(recorder.lines.back(),
              "Программа запуска модели (CPU) готова: " + installed().string());
    // The archive stays in the download folder after it is unpacked; the repair test depends on
    // that.
    EXPECT_EQ(model_host_test::read_file(model_host::DOWNLOAD_DIR() / CPU_PACKAGE), m_package);
    // Records are kept per backend: this install writes one for cpu, and the vulkan lookup below
    // still finds nothing.
    const std::optional<Json> record = model_host::installed_runtime_record("cpu");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["release"], "b12100");
    EXPECT_EQ((*record)["package"], CPU_PACKAGE);
    EXPECT_EQ((*record)["digest"], "sha256:" + model_host_test::digest_of(m_package));
    // Null here because the CPU package came without a second archive; the CUDA test finds an
    // object under this key.
    EXPECT_EQ((*record)["dependencies"], nullptr);
    EXPECT_EQ(model_host::installed_runtime_record("vulkan"), std::nullopt);

    // Found next time: no request at all.
    server->clear_requests();
    // A fresh recorder, so the comparison with a list of exactly one line is not disturbed by the
    // lines of the first install.
    Recorder again;
    EXPECT_EQ(model_host::install_runtime(again.callback()), installed());
    EXPECT_EQ(again.lines, std::vector<std::string>{"Программа запуска модели (CPU) найдена: " +
                                                    installed().string()});
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, ARepairRebuildsTheFolderFromTheVerifiedDownload) {
    release_with_cpu_package();
    model_host::install_runtime();
    // The damaged library keeps its name and changes only its content, so reading it back at the
    // end shows whether the folder was really rebuilt.
    model_host_test::write_file(installed().parent_path() / "libggml-base.so.0", "damaged");
    server->clear_requests();
    Recorder recorder;
    // `force` makes the install go on although the program is already in place, where the plain
    // second call in the test above stops at the found program.
    EXPECT_EQ(
        model_host::install_runtime(recorder.callback(), "cpu", model_host::RuntimeRepair::force),
        installed());
    EXPECT_EQ(recorder.lines.front(),
              "Восстанавливаю файлы программы запуска модели (CPU) без удаления GGUF…");
    // The kept archive is hashed again before it is reused, and the status line says so.
    EXPECT_THAT(recorder.lines,
                testing::Contains("SHA-256 OK: " + CPU_PACKAGE + " (повторная загрузка не нужна)"));
    // "ggml" is what linux_package stores for this library, so the damaged text was replaced from
    // the archive.
    EXPECT_EQ(model_host_test::read_file(installed().parent_path() / "libggml-base.so.0"), "ggml");
    // Only the release list was asked for; the package came from the download folder.
    EXPECT_EQ(server->request_count(), 1u);
}

// Without a readable release list the fallback package is installed, and only with the
// digest that the release of its own tag lists for it.
struct FallbackInstallCase {
    // Becomes the last part of the test's name, so it has to be unique and hold only characters
    // that GoogleTest accepts there.
    const char* name;
    // False points both release hosts at a closed port after the package has been published.
    bool hosts_reachable;
    // False lists the digest of other bytes, while the published package itself stays intact.
    bool digest_right;
    std::string refusal; // empty: installed
};

// Takes WithParamInterface instead of TestWithParam because InstallRuntime already brings in
// testing::Test, which must not be inherited twice.
class FallbackInstall : public InstallRuntime,
                        public testing::WithParamInterface<FallbackInstallCase> {};

// Carries the tag b12017, which the test below repeats in the publish call, the top folder and the
// record; they have to change together.
const std::string FALLBACK_PACKAGE = "llama-b12017-bin-ubuntu-x64.tar.gz";

TEST_P(FallbackInstall, OnlyAVerifiedPackageIsInstalled) {
    // No general release list is served in this test, so the install has only the release of the
    // tag b12017 to go by.
    const FallbackInstallCase& c = GetParam();
    const std::string fallback = linux_package("llama-b12017");
    publish("b12017", FALLBACK_PACKAGE, fallback);
    serve_tag_release("b12017", Json::array({asset("b12017", FALLBACK_PACKAGE,
                                                   c.digest_right ? fallback : "other bytes")}));
    // The final 1 in each call overwrites a value already set. The package stays published, so
    // only the unreachable hosts can explain the refusal.
    if (!c.hosts_reachable) {
        // A closed port on this machine: no network at all.
        ::setenv("ONDRIVEL_RELEASES_API_HOST", "127.0.0.1:1", 1);
        ::setenv("ONDRIVEL_RELEASES_WEB_HOST", "127.0.0.1:1", 1);
    }
    const std::filesystem::path program =
        model_host::RUNTIME_DIR() / "cpu" / "llama-b12017" / "llama-server";
    // The installed case ends inside this branch; everything after it describes a refusal.
    if (c.refusal.empty()) {
        EXPECT_EQ(model_host::install_runtime(), program);
        const Json record = *model_host::installed_runtime_record("cpu");
        EXPECT_EQ(record["release"], "b12017");
        EXPECT_EQ(record["digest"], "sha256:" + model_host_test::digest_of(fallback));
        return;
    }
    EXPECT_THAT([] { model_host::install_runtime(); },
                testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(c.refusal)));
    // A refusal leaves neither a backend folder nor a download, whether under its final name or as
    // a ".part" file.
    EXPECT_FALSE(std::filesystem::exists(model_host::RUNTIME_DIR() / "cpu"));
    EXPECT_FALSE(std::filesystem::exists(model_host::DOWNLOAD_DIR() / FALLBACK_PACKAGE));
    EXPECT_FALSE(
        std::filesystem::exists(model_host::DOWNLOAD_DIR() / (FALLBACK_PACKAGE + ".part")));
}

// The lambda turns each row into a readable suffix, for example
// Cases/FallbackInstall.OnlyAVerifiedPackageIsInstalled/NoNetwork.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackInstall,
    testing::Values(FallbackInstallCase{"TheTagsDigest", true, true, ""},
                    FallbackInstallCase{
                        "NoNetwork", false, true,
                        "Не удалось получить список релизов программы запуска модели: Нет "
                        "соединения с сервером. Можно указать готовый llama-server в переменной "
                        "ONDRIVEL_LLAMA_EXE."},
                    FallbackInstallCase{"AWrongDigest", true, false,
                                        "SHA-256 не совпал: " + FALLBACK_PACKAGE +
                                            ". Файл отброшен."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(InstallRuntime, GpuBackendsHaveNoFallback) {
    // The served list holds a CPU package only, so vulkan and cuda are valid names with nothing to
    // install, and the message names the backend asked for.
    release_with_cpu_package();
    EXPECT_THAT(
        [] { model_host::install_runtime({}, "vulkan"); },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
            "В релизах программы запуска модели нет проверенного пакета vulkan для Linux x64.")));
    EXPECT_THAT(
        [] { model_host::install_runtime({}, "cuda"); },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
            "В релизах программы запуска модели нет проверенного пакета cuda для Linux x64.")));
    // An unknown name is a ValueError, a different type from the RuntimeError for a known backend
    // without a package.
    EXPECT_THAT([] { model_host::install_runtime({}, "metal"); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Неизвестный вариант программы запуска модели.")));
}

TEST_F(InstallRuntime, ALinuxCudaPackageGetsItsRuntimeLibrariesBesideTheProgram) {
    const std::string package = "llama-b12100-bin-ubuntu-cuda-12.4-x64.tar.gz";
    // Carries no build tag; what it shares with the program package is the CUDA version and the
    // platform, "ubuntu-cuda-12.4-x64".
    const std::string runtime = "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz";
    const std::string program_bytes = test_support::gzip(test_support::build_tar(
        {TarMember{.name = "llama-b12100/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
         TarMember{.name = "llama-b12100/libggml-cuda.so", .data = "cuda backend"}}));
    // The libraries lie in a lib folder together with a text file, so the test sees both the
    // change of folder and the choice of files.
    const std::string runtime_bytes = test_support::gzip(
        test_support::build_tar({TarMember{.name = "lib/libcudart.so.12", .data = "cudart"},
                                 TarMember{.name = "lib/libcublas.so.12", .data = "cublas"},
                                 TarMember{.name = "lib/README.txt", .data = "not a library"}}));
    publish("b12100", package, program_bytes);
    publish("b12100", runtime, runtime_bytes);
    serve_releases(Json::array({Json{
        {"assets",
         {asset("b12100", package, program_bytes), asset("b12100", runtime, runtime_bytes)}}}}));
    // This local path hides the fixture's installed(), which points at the CPU program.
    const std::filesystem::path installed = model_host::RUNTIME_DIR() / "cuda" / "llama-b12100";
    EXPECT_EQ(model_host::install_runtime({}, "cuda"), installed / "llama-server");
    // Both libraries land directly beside llama-server without their lib folder, while README.txt
    // is left out.
    EXPECT_EQ(model_host_test::read_file(installed / "libcudart.so.12"), "cudart");
    EXPECT_EQ(model_host_test::read_file(installed / "libcublas.so.12"), "cublas");
    EXPECT_FALSE(std::filesystem::exists(installed / "README.txt"));
    // The folder used for the second archive must be gone once its libraries have been moved
    // beside the program.
    EXPECT_FALSE(
        std::filesystem::exists(model_host::RUNTIME_DIR() / "cuda" / "_cuda_dependencies"));
    // The component check agrees with the files on disk: with both libraries there, nothing is
    // reported missing for cuda.
    EXPECT_TRUE(
        model_host::_missing_runtime_components(installed / "llama-server", "cuda").empty());
    const Json record = *model_host::installed_runtime_record("cuda");
    EXPECT_EQ(record["dependencies"]["name"], runtime);
}

TEST_F(InstallRuntime, OtherProcessorsAreRefusedBeforeAnyRequest) {
    // The processor name comes from a seam, so it has to be replaced before the call.
    model_host::seams::current().machine = "aarch64";
    EXPECT_THAT(
        [] { model_host::install_runtime(); },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq("Поддерживается Linux x64.")));
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, AProgramOnTheSearchPathIsReturnedWithoutInstalling) {
    model_host_test::write_file(folder / "empty-bin" / "llama-server", "#!/bin/sh\n");
    // Gives the written file its execute bit, so that it counts as a program on the search path.
    std::filesystem::permissions(folder / "empty-bin" / "llama-server",
                                 std::filesystem::perms::owner_all);
    EXPECT_EQ(model_host::install_runtime(), folder / "empty-bin" / "llama-server");
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, AVariableProgramStillWinsOverTheInstalledOne) {
    // The first call below really installs, so it needs a release to install from.
    release_with_cpu_package();
    const std::filesystem::path own = folder / "own-server";
    ::setenv("ONDRIVEL_LLAMA_EXE", own.c_str(), 1);
    // The named program does not exist yet, so an installation runs ...
    model_host::install_runtime();
    EXPECT_TRUE(std::filesystem::exists(installed()));
    // ... and once it exists, it is what the runtime answers.
    model_host_test::write_file(own, "mine");
    // Both programs exist by now, so this answer shows precedence and not a lack of choice.
    EXPECT_EQ(model_host::install_runtime(), own);
}

TEST_F(InstallRuntime, APackageWithoutTheProgramLeavesNothingBehind) {
    // A well-formed archive whose digest will match, so the install gets past the download and
    // fails only on the missing program.
    const std::string empty = test_support::gzip(
        test_support::build_tar({TarMember{.name = "llama-b12100/README", .data = "x"}}));
    publish("b12100", CPU_PACKAGE, empty);
    serve_releases(Json::array({Json{{"assets", {asset("b12100", CPU_PACKAGE, empty)}}}}));
    EXPECT_THAT([] { model_host::install_runtime(); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("Архив не содержит llama-server.")));
    // Neither the final folder nor the pending one survives the failure.
    EXPECT_FALSE(std::filesystem::exists(model_host::RUNTIME_DIR() / "cpu"));
    EXPECT_FALSE(std::filesystem::exists(model_host::RUNTIME_DIR() / "cpu-pending"));
    // The download stays because its digest was right; in the wrong-digest case above the file is
    // thrown away.
    EXPECT_TRUE(std::filesystem::exists(model_host::DOWNLOAD_DIR() / CPU_PACKAGE));
}

} // namespace
