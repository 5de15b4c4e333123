/*
 * Checks the order in which locate_runtime looks for a program: the backend's variable, then the
 * runtime folder, and for cpu also the search path. Each test lays out small executable files,
 * sometimes sets a variable, and compares the path found and the flag for a unified program.
 * Nothing is installed or started here. The files have to exist before the lookup, and several
 * tests change them between two lookups to show which one wins.
 */
#include "model_host/runtime_location.hpp"

#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using model_host_test::write_file;

class RuntimeLocation : public model_host_test::RuntimeTest {
protected:
    // Writes a script with its execute bit set and hands the path back, so a test can compare it
    // with the lookup's answer.
    std::filesystem::path program(const std::filesystem::path& path) {
        write_file(path, "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::filesystem::path runtime() const { return model_host::RUNTIME_DIR(); }
};

TEST_F(RuntimeLocation, OnlyTheThreeBackendNamesInLowerCase) {
    // The match is exact: a capitalised name, an unknown one and an empty one are all refused.
    for (const char* backend : {"CPU", "rocm", ""}) {
        EXPECT_THAT([&] { model_host::locate_runtime(backend); },
                    testing::ThrowsMessage<core::ValueError>(
                        testing::StrEq("Неизвестный вариант программы запуска модели.")));
    }
    // A known backend with no program is an empty answer, not an exception.
    EXPECT_EQ(model_host::locate_runtime("cpu"), std::nullopt);
    EXPECT_EQ(model_host::locate_runtime("cuda"), std::nullopt);
}

TEST_F(RuntimeLocation, TheVariableOfTheBackendWins) {
    const auto own = program(folder / "own" / "my-server");
    program(runtime() / "cpu" / "llama-b1" / "llama-server");
    ::setenv("ONDRIVEL_LLAMA_EXE", own.c_str(), 1);
    const auto found = model_host::locate_runtime("cpu");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, own);
    // A program named my-server is treated as a plain server, not as the unified one.
    EXPECT_FALSE(found->unified_cli);
    EXPECT_EQ(model_host::_custom_exe("vulkan"), std::nullopt);
    ::setenv("ONDRIVEL_LLAMA_VULKAN_EXE", "/no/such/llama", 1);
    // _custom_exe returns the variable's path although no such file exists; falling back is left
    // to locate_runtime.
    EXPECT_EQ(model_host::_custom_exe("vulkan"), std::filesystem::path("/no/such/llama"));
}

TEST_F(RuntimeLocation, AMissingVariableProgramFallsBackToTheInstalledOne) {
    ::setenv("ONDRIVEL_LLAMA_CUDA_EXE", (folder / "missing").c_str(), 1);
    EXPECT_EQ(model_host::locate_runtime("cuda"), std::nullopt);
    const auto installed = program(runtime() / "cuda" / "bin" / "llama-server");
    EXPECT_EQ(model_host::locate_runtime("cuda")->path, installed);
}

TEST_F(RuntimeLocation, TheServerProgramBeforeTheUnifiedOneInPathOrder) {
    // "a/llama" sorts first, yet "b/llama-server" is found: the kind of program counts before the
    // path, and the path then decides between b and c.
    program(runtime() / "vulkan" / "a" / "llama");
    const auto server_b = program(runtime() / "vulkan" / "b" / "llama-server");
    program(runtime() / "vulkan" / "c" / "llama-server");
    EXPECT_EQ(model_host::locate_runtime("vulkan")->path, server_b);
    std::filesystem::remove_all(runtime() / "vulkan");
    const auto unified = program(runtime() / "vulkan" / "a" / "llama");
    const auto found = model_host::locate_runtime("vulkan");
    EXPECT_EQ(found->path, unified);
    EXPECT_TRUE(found->unified_cli);
}

TEST_F(RuntimeLocation, CpuNeverRunsAGpuOrTransientFolder) {
    program(runtime() / "cuda" / "llama-server");
    program(runtime() / "vulkan" / "x" / "llama-server");
    program(runtime() / "cpu-pending" / "llama-server");
    program(runtime() / "cpu-previous" / "llama-server");
    program(runtime() / "cuda-previous" / "llama-server");
    ::setenv("ONDRIVEL_LLAMA_EXE", (runtime() / "cuda" / "llama-server").c_str(), 1);
    // Even the variable is passed over here, because it points into the cuda folder.
    EXPECT_EQ(model_host::locate_runtime("cpu"), std::nullopt);
    // A program directly in the runtime folder, or in any other subfolder, is accepted.
    const auto loose = program(runtime() / "other" / "llama-server");
    EXPECT_EQ(model_host::locate_runtime("cpu")->path, loose);
    // A GPU backend searches only its own folder.
    std::filesystem::remove_all(runtime() / "cuda");
    // With the cuda folder removed, a CPU program is the only candidate in these two folders, and
    // cuda must not take it.
    program(runtime() / "cpu" / "llama-server");
    EXPECT_EQ(model_host::locate_runtime("cuda"), std::nullopt);
}

TEST_F(RuntimeLocation, CpuFindsAProgramOnTheSearchPathLast) {
    const auto on_path = program(folder / "empty-bin" / "llama");
    const auto found = model_host::locate_runtime("cpu");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, on_path);
    EXPECT_TRUE(found->unified_cli);
    // The search path serves cpu only.
    EXPECT_EQ(model_host::locate_runtime("vulkan"), std::nullopt);
    // An installed program takes over from the one on the search path as soon as it exists.
    const auto installed = program(runtime() / "cpu" / "llama-server");
    EXPECT_EQ(model_host::locate_runtime("cpu")->path, installed);
}

} // namespace
