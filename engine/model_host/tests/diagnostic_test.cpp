/*
 * Builds the GPU report from fake engines and compares its whole text with stored golden files.
 * Each golden case first lays out engines, libraries and logs under ROOT, then calls
 * expect_golden, which writes the report, hides the machine's own path and compares. The fixture
 * pins the clock text, platform and version through the shared seams, so the same setup gives the
 * same text. Two further cases skip the golden files and check that a report is replaced and that
 * an unusable ROOT raises an error.
 */
#include "model_host/diagnostic.hpp"

#include "model_host/catalog.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using model_host_test::read_file;
using model_host_test::write_file;

// The reports are compared with files under tests/golden, the data folder's path written
// as "{ROOT}". ONDRIVEL_UPDATE_GOLDEN=1 rewrites them from what the code gives.
class Diagnostic : public model_host_test::ServerTest {
protected:
    // These values would otherwise differ between machines and runs and break the comparison. The
    // short child timeout keeps the hanging probe case quick.
    Diagnostic() {
        model_host::seams::Seams& seams = model_host::seams::current();
        seams.local_time_text = "2025-03-01T10:15:30";
        seams.platform = "linux";
        seams.host_version = "0.1.0";
        seams.child_timeout = 400ms;
    }

    // Writes the report itself, so a case must finish its setup before calling this.
    void expect_golden(const std::string& name) const {
        const std::filesystem::path written = model_host::write_gpu_diagnostic();
        EXPECT_EQ(written, model_host::ROOT() / "GPU_DIAGNOSTIC_R10.txt");
        std::string text = read_file(written);
        const std::string root = model_host::ROOT().string();
        // The search restarts from the beginning after each replacement. It ends because the
        // inserted "{ROOT}" does not contain the real path.
        for (std::size_t at; (at = text.find(root)) != std::string::npos;) {
            text.replace(at, root.size(), "{ROOT}");
        }
        const std::filesystem::path golden = std::filesystem::path(GOLDEN_DIR) / name;
        // A variable that is set but empty counts as unset. After a rewrite the comparison below
        // reads back the text just written, so it proves nothing in that mode.
        if (const char* update = std::getenv("ONDRIVEL_UPDATE_GOLDEN"); update && *update) {
            write_file(golden, text);
        }
        EXPECT_EQ(text, read_file(golden)) << name;
    }

    // The two canned outputs differ in content: the CUDA version stands in the table alone, the
    // card's name in the query alone.
    void nvidia() const {
        install_nvidia_smi(
            {{"query", {{"stdout", "NVIDIA GeForce RTX 3060, 546.33\n"}}},
             {"table",
              {{"stdout", "+-----+\n| NVIDIA-SMI 546.33     Driver Version: 546.33     CUDA "
                          "Version: 12.3 |\n+-----+\n"}}}});
    }
};

TEST_F(Diagnostic, NoEngineInstalled) {
    expect_golden("no_engine.txt");
}

TEST_F(Diagnostic, OnlyTheCpuEngine) {
    install_runtime_fake("cpu", core::Json::object());
    expect_golden("cpu_only.txt");
    // Checked on the file directly, so a golden rewrite cannot hide a lost final newline.
    EXPECT_THAT(read_file(model_host::ROOT() / "GPU_DIAGNOSTIC_R10.txt"), testing::EndsWith("\n"));
}

TEST_F(Diagnostic, EveryBackendWithLibrariesProbesAndLogs) {
    nvidia();
    const std::filesystem::path cuda = install_runtime_fake("cuda", {{"gpu", "device"}});
    // The libraries are empty files placed beside the installed engine, so their content cannot
    // matter.
    write_file(cuda.parent_path() / "libggml-cuda.so", "");
    write_file(cuda.parent_path() / "libcudart.so.12", "");
    install_runtime_fake("vulkan", {{"gpu", "no_device"}});
    install_runtime_fake("cpu", core::Json::object());
    write_file(model_host::ROOT() / "llama-27b-cuda.log",
               "I load_tensors: offloaded 65/65 layers to GPU\n"
               "I load_tensors:        CUDA0 model buffer size = 12200.50 MiB\n"
               "I load_tensors:   CPU_Mapped model buffer size =   545.25 MiB\n");
    // This log shows a GPU backend that found no GPU and kept its model in CPU memory.
    write_file(model_host::ROOT() / "llama-9b-vulkan.log",
               "warning: no usable GPU found, --gpu-layers option will be ignored\n"
               "I load_tensors:   CPU_Mapped model buffer size =  4400.00 MiB\n");
    // A log of the previous start and another backend's log are not this section's.
    write_file(model_host::ROOT() / "llama-9b-vulkan.previous.log", "older");
    write_file(model_host::ROOT() / "llama-4b-cpu.log", "cpu run");
    expect_golden("every_backend.txt");
}

TEST_F(Diagnostic, AProbeThatHangsAndAnAdapterFromTheSystemList) {
    // Follows the Linux sysfs layout, where a card's device folder holds its vendor and device ids
    // as hexadecimal text.
    write_file(folder / "drm" / "card0" / "device" / "vendor", "0x1002\n");
    write_file(folder / "drm" / "card0" / "device" / "device", "0x73ff\n");
    // The probe would take 10000 ms against a child timeout of 400 ms, so the report has to be
    // written without its answer.
    install_runtime_fake("vulkan", {{"gpu", "device"}, {"list_devices_ms", 10000}});
    expect_golden("hung_probe.txt");
}

TEST_F(Diagnostic, EveryCallReplacesTheReport) {
    install_runtime_fake("cpu", core::Json::object());
    model_host::write_gpu_diagnostic();
    model_host::seams::current().local_time_text = "2025-03-02T08:00:00";
    const std::filesystem::path report = model_host::write_gpu_diagnostic();
    EXPECT_THAT(read_file(report), testing::HasSubstr("Date: 2025-03-02T08:00:00\n"));
    // Counting by prefix also catches a second report saved under a longer or dated name.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(model_host::ROOT())) {
        files += entry.path().filename().string().starts_with("GPU_DIAGNOSTIC") ? 1u : 0u;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(Diagnostic, ARootThatCannotBeMadeIsTheCallersError) {
    // ROOT is fixed for the program; a file in its place stands for a folder that cannot
    // be made.
    std::filesystem::remove_all(model_host::ROOT());
    write_file(model_host::ROOT(), "not a folder");
    EXPECT_THROW(model_host::write_gpu_diagnostic(), core::OSError);
    // ROOT is shared by the whole program, so the blocking file must go before another case needs
    // the folder. EXPECT_THROW does not end the test on failure, so this line is still reached.
    std::filesystem::remove(model_host::ROOT());
}

} // namespace
