#include "model_host/runtime_install.hpp"

#include "model_host/release_assets.hpp"
#include "model_host/runtime_location.hpp"
#include "model_host_fixture.hpp"
#include "tar_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using Json = core::Json;
using model_host_test::Recorder;
using test_support::TarMember;

const std::string CPU_PACKAGE = "llama-b12100-bin-ubuntu-x64.tar.gz";

std::string linux_package(const std::string& top) {
    return test_support::gzip(test_support::build_tar(
        {TarMember{.name = top + "/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
         TarMember{.name = top + "/libggml-base.so.0", .data = "ggml"},
         TarMember{.name = top + "/libggml-base.so", .type = '2', .link = "libggml-base.so.0"}}));
}

class InstallRuntime : public model_host_test::RuntimeTest {
protected:
    void release_with_cpu_package() {
        m_package = linux_package("llama-b12100");
        publish("b12100", CPU_PACKAGE, m_package);
        serve_releases(Json::array(
            {Json{{"tag_name", "b12100"}, {"assets", {asset("b12100", CPU_PACKAGE, m_package)}}}}));
    }
    std::filesystem::path installed() const {
        return model_host::RUNTIME_DIR() / "cpu" / "llama-b12100" / "llama-server";
    }
    std::string m_package;
};

TEST_F(InstallRuntime, InstallsTheListedPackageAndRecordsWhereItCameFrom) {
    release_with_cpu_package();
    Recorder recorder;
    EXPECT_EQ(model_host::install_runtime(recorder.callback()), installed());
    ASSERT_GE(recorder.lines.size(), 3u);
    EXPECT_EQ(recorder.lines.front(), "Установка llama.cpp · CPU");
    EXPECT_THAT(recorder.lines, testing::Contains("Файл готов, SHA-256 OK: " + CPU_PACKAGE));
    EXPECT_EQ(recorder.lines.back(), "llama.cpp CPU готов: " + installed().string());
    EXPECT_EQ(model_host_test::read_file(model_host::DOWNLOAD_DIR() / CPU_PACKAGE), m_package);
    const std::optional<Json> record = model_host::installed_runtime_record("cpu");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["release"], "b12100");
    EXPECT_EQ((*record)["package"], CPU_PACKAGE);
    EXPECT_EQ((*record)["digest"], "sha256:" + model_host_test::digest_of(m_package));
    EXPECT_EQ((*record)["dependencies"], nullptr);
    EXPECT_EQ(model_host::installed_runtime_record("vulkan"), std::nullopt);

    // Found next time: no request at all.
    server->clear_requests();
    Recorder again;
    EXPECT_EQ(model_host::install_runtime(again.callback()), installed());
    EXPECT_EQ(again.lines,
              std::vector<std::string>{"llama.cpp CPU найден: " + installed().string()});
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, ARepairRebuildsTheFolderFromTheVerifiedDownload) {
    release_with_cpu_package();
    model_host::install_runtime();
    model_host_test::write_file(installed().parent_path() / "libggml-base.so.0", "damaged");
    server->clear_requests();
    Recorder recorder;
    EXPECT_EQ(
        model_host::install_runtime(recorder.callback(), "cpu", model_host::RuntimeRepair::force),
        installed());
    EXPECT_EQ(recorder.lines.front(), "Восстанавливаю файлы движка CPU без удаления GGUF…");
    EXPECT_THAT(recorder.lines,
                testing::Contains("SHA-256 OK: " + CPU_PACKAGE + " (повторная загрузка не нужна)"));
    EXPECT_EQ(model_host_test::read_file(installed().parent_path() / "libggml-base.so.0"), "ggml");
    // Only the release list was asked for; the package came from the download folder.
    EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(InstallRuntime, WithoutAReadableListTheFallbackPackageIsUsed) {
    const std::string fallback = linux_package("llama-b12017");
    publish("b12017", "llama-b12017-bin-ubuntu-x64.tar.gz", fallback);
    model_host::seams::pin_fallback_digest(model_host_test::digest_of(fallback));
    EXPECT_EQ(model_host::install_runtime(),
              model_host::RUNTIME_DIR() / "cpu" / "llama-b12017" / "llama-server");
    EXPECT_EQ((*model_host::installed_runtime_record("cpu"))["release"], "b12017");
}

TEST_F(InstallRuntime, AFallbackWithoutARecordedDigestIsNotTrusted) {
    EXPECT_THAT([] { model_host::install_runtime(); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("Недостоверный архив llama.cpp.")));
    EXPECT_FALSE(std::filesystem::exists(model_host::DOWNLOAD_DIR()));
}

TEST_F(InstallRuntime, GpuBackendsHaveNoFallback) {
    release_with_cpu_package();
    EXPECT_THAT([] { model_host::install_runtime({}, "vulkan"); },
                testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
                    "В релизах llama.cpp нет проверенного Linux x64 пакета vulkan.")));
    EXPECT_THAT([] { model_host::install_runtime({}, "cuda"); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("В релизах llama.cpp нет проверенного Linux x64 пакета cuda.")));
    EXPECT_THAT([] { model_host::install_runtime({}, "metal"); },
                testing::ThrowsMessage<core::ValueError>(testing::StrEq("Неизвестный движок.")));
}

TEST_F(InstallRuntime, OtherProcessorsAreRefusedBeforeAnyRequest) {
    model_host::seams::current().machine = "aarch64";
    EXPECT_THAT(
        [] { model_host::install_runtime(); },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq("Поддерживается Linux x64.")));
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, AProgramOnTheSearchPathIsReturnedWithoutInstalling) {
    model_host_test::write_file(folder / "empty-bin" / "llama-server", "#!/bin/sh\n");
    std::filesystem::permissions(folder / "empty-bin" / "llama-server",
                                 std::filesystem::perms::owner_all);
    EXPECT_EQ(model_host::install_runtime(), folder / "empty-bin" / "llama-server");
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InstallRuntime, AVariableProgramStillWinsOverTheInstalledOne) {
    release_with_cpu_package();
    const std::filesystem::path own = folder / "own-server";
    ::setenv("ONDRIVEL_LLAMA_EXE", own.c_str(), 1);
    // The named program does not exist yet, so an installation runs ...
    model_host::install_runtime();
    EXPECT_TRUE(std::filesystem::exists(installed()));
    // ... and once it exists, it is what the runtime answers.
    model_host_test::write_file(own, "mine");
    EXPECT_EQ(model_host::install_runtime(), own);
}

TEST_F(InstallRuntime, APackageWithoutTheProgramLeavesNothingBehind) {
    const std::string empty = test_support::gzip(
        test_support::build_tar({TarMember{.name = "llama-b12100/README", .data = "x"}}));
    publish("b12100", CPU_PACKAGE, empty);
    serve_releases(Json::array({Json{{"assets", {asset("b12100", CPU_PACKAGE, empty)}}}}));
    EXPECT_THAT([] { model_host::install_runtime(); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("Архив не содержит llama-server.")));
    EXPECT_FALSE(std::filesystem::exists(model_host::RUNTIME_DIR() / "cpu"));
    EXPECT_FALSE(std::filesystem::exists(model_host::RUNTIME_DIR() / "cpu-pending"));
    EXPECT_TRUE(std::filesystem::exists(model_host::DOWNLOAD_DIR() / CPU_PACKAGE));
}

} // namespace
