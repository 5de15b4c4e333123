/*
 * Checks how compute backends are chosen, probed and given their environment, using described
 * adapters and scripted fake engines in place of real hardware. Two tables of cases drive the
 * parameterised fixtures, one for mode and vendor, the other for what an engine prints when asked
 * for its devices. The remaining scenarios share a plain fixture and build up their own files step
 * by step. Messages are compared word for word, so changing a text in the tested code means
 * changing it here too.
 */
#include "model_host/backends.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;
using model_host_test::write_file;

// An empty vendor stands for a machine without a usable adapter, so available becomes false and
// the name says that none was found.
model_host::GpuInfo adapter(const std::string& vendor) {
    model_host::GpuInfo gpu;
    gpu.available = !vendor.empty();
    gpu.vendor = vendor;
    gpu.name = vendor.empty() ? "GPU не обнаружен" : vendor + " adapter";
    return gpu;
}

// The expected list is compared in order, since the order is the order of preference.
struct CandidateCase {
    std::string mode;
    std::string vendor; // empty: no adapter
    std::vector<std::string> expected;
};

// Serves both as the test's name and as its printed form, giving names such as auto_nvidia or
// cpu_none. Each pair of mode and vendor may occur once in the table, because googletest refuses
// duplicate names.
std::string case_name(const CandidateCase& c) {
    return c.mode + "_" + (c.vendor.empty() ? "none" : c.vendor);
}

// googletest finds this by argument-dependent lookup, so a failing case is shown by name and not
// as raw bytes.
void PrintTo(const CandidateCase& c, std::ostream* out) {
    *out << case_name(c);
}

class Candidates : public model_host_test::ServerTest,
                   public testing::WithParamInterface<CandidateCase> {};

// With installed_only off, the result depends only on mode and adapter, so no engine has to be
// installed. The second check ignores the mode: the case of cpu with nvidia expects two GPU
// backends although its only candidate is cpu.
TEST_P(Candidates, FollowTheModeAndTheAdapter) {
    const CandidateCase& c = GetParam();
    EXPECT_EQ(model_host::select_backend_candidates(
                  c.mode, {.installed_only = false, .gpu = adapter(c.vendor)}),
              c.expected);
    EXPECT_EQ(model_host::_gpu_backends(adapter(c.vendor)).size(),
              c.vendor.empty() ? 0u : (c.vendor == "nvidia" ? 2u : 1u));
}

// In auto mode cpu closes each list as the last resort; in gpu mode it is left out, so a GPU
// failure cannot fall back to it. Only nvidia gets cuda, placed ahead of vulkan.
INSTANTIATE_TEST_SUITE_P(Modes, Candidates,
                         testing::Values(CandidateCase{"auto", "nvidia", {"cuda", "vulkan", "cpu"}},
                                         CandidateCase{"auto", "amd", {"vulkan", "cpu"}},
                                         CandidateCase{"auto", "intel", {"vulkan", "cpu"}},
                                         CandidateCase{"auto", "", {"cpu"}},
                                         CandidateCase{"gpu", "nvidia", {"cuda", "vulkan"}},
                                         CandidateCase{"gpu", "intel", {"vulkan"}},
                                         CandidateCase{"cpu", "nvidia", {"cpu"}},
                                         CandidateCase{"cpu", "", {"cpu"}}),
                         [](const auto& param) { return case_name(param.param); });

class BackendChoice : public model_host_test::ServerTest {};

// The steps build on each other: the engines installed along the way stay for the later
// expectations, so their order matters. The first one also shows that the mode is case-sensitive,
// as "GPU" is refused.
TEST_F(BackendChoice, RefusalsAndTheInstalledFilter) {
    EXPECT_THAT([] { model_host::select_backend_candidates("GPU", {}); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Режим вычислений: auto, cpu или gpu.")));
    EXPECT_THAT([] { model_host::select_backend_candidates("gpu", {.gpu = adapter("")}); },
                testing::ThrowsMessage<core::RuntimeError>(
                    testing::StrEq("Режим «Только GPU»: совместимая видеокарта не обнаружена.")));
    // Without a record the adapter is detected: here there is none.
    EXPECT_THROW(model_host::select_backend_candidates("gpu", {}), core::RuntimeError);

    // With only the cpu engine installed, auto shrinks to cpu and gpu yields an empty list. That
    // differs from a missing adapter, which throws.
    install_runtime_fake("cpu", core::Json::object());
    EXPECT_EQ(model_host::select_backend_candidates(
                  "auto", {.installed_only = true, .gpu = adapter("nvidia")}),
              std::vector<std::string>{"cpu"});
    EXPECT_EQ(model_host::select_backend_candidates(
                  "gpu", {.installed_only = true, .gpu = adapter("nvidia")}),
              std::vector<std::string>{});
    // Now vulkan passes the filter while cuda, which this adapter would prefer, is still dropped
    // as not installed.
    install_runtime_fake("vulkan", core::Json::object());
    EXPECT_EQ(model_host::select_backend_candidates(
                  "gpu", {.installed_only = true, .gpu = adapter("nvidia")}),
              std::vector<std::string>{"vulkan"});
}

// Changes the environment of the whole test process, so the variables are removed and PATH is put
// back before the end.
TEST_F(BackendChoice, TheEnvironmentDropsBackendPathsAndPutsTheProgramFirst) {
    ::setenv("GGML_BACKEND_PATH", "/elsewhere/libggml-cuda.so", 1);
    ::setenv("OLLAMA_LIBRARY_PATH", "/elsewhere", 1);
    ::setenv("ONDRIVEL_KEPT", "yes", 1);
    // Copied into a string because the pointer from getenv may no longer be valid once PATH is
    // unset below.
    const std::string path = std::getenv("PATH");
    const std::vector<std::string> environment = model_host::_backend_env("/r/cuda/llama-server");
    EXPECT_THAT(environment, testing::Contains("PATH=/r/cuda:" + path));
    EXPECT_THAT(environment, testing::Contains("ONDRIVEL_KEPT=yes"));
    // The equals sign is part of the prefix, so a variable whose name merely begins the same way
    // would not be mistaken for these.
    for (const std::string& entry : environment) {
        EXPECT_FALSE(entry.starts_with("GGML_BACKEND_PATH=")) << entry;
        EXPECT_FALSE(entry.starts_with("OLLAMA_LIBRARY_PATH=")) << entry;
    }
    ::unsetenv("GGML_BACKEND_PATH");
    ::unsetenv("OLLAMA_LIBRARY_PATH");
    ::unsetenv("ONDRIVEL_KEPT");
    ::unsetenv("PATH");
    // With no PATH set, the program's folder still comes first, followed by the separator and
    // nothing else.
    EXPECT_THAT(model_host::_backend_env("/r/cpu/llama-server"), testing::Contains("PATH=/r/cpu:"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(std::string(std::getenv("PATH")), path); // the engine's own is untouched
}

// One scripted engine and the probe result it must give. The script goes to the fake program, and
// program chooses the file name it is installed under. A returncode of nullopt means the program
// gave no exit status, while a device of "" means that none was recognised.
struct ProbeCase {
    std::string name;
    core::Json script;
    std::string backend;
    std::string program = "llama-server";
    bool available;
    std::optional<std::string> device;
    std::optional<int> returncode;
    std::string reason;
    std::string output_starts{};
};

class Probe : public model_host_test::ServerTest, public testing::WithParamInterface<ProbeCase> {};

// Installs the fake under the case's name, probes it once and compares each field of the result.
// The time limit on the probe is what the hanging case tests.
TEST_P(Probe, ListsTheProgramsDevices) {
    const ProbeCase& c = GetParam();
    // The hanging case sleeps for 10000 ms, so finishing within 3 s shows that this shorter
    // timeout took effect.
    model_host::seams::current().child_timeout = 400ms;
    const std::filesystem::path program = install_fake(folder / "engine", c.script, c.program);
    const auto started = std::chrono::steady_clock::now();
    const model_host::GpuProbe probe = model_host::probe_gpu(program, c.backend);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(probe.available, c.available);
    EXPECT_EQ(probe.device, c.device);
    EXPECT_EQ(probe.returncode, c.returncode);
    EXPECT_EQ(probe.reason, c.reason);
    std::vector<std::string> command = {program.string()};
    // The unified program needs a subcommand first, so its command reads "llama cli
    // --list-devices", while llama-server takes the option directly.
    if (c.program == "llama") {
        command.emplace_back("cli");
    }
    command.emplace_back("--list-devices");
    EXPECT_EQ(probe.command, command);
    EXPECT_THAT(probe.output, testing::StartsWith(c.output_starts));
    // The plain yes-or-no answer must agree with the detailed probe.
    EXPECT_EQ(model_host::_supports_gpu(program, c.backend), c.available);
}

// A script that names no devices makes the fake list CUDA0, as the first case's output shows.
const core::Json CUDA_DEVICE = {{"gpu", "device"}};
// This reason speaks only of the listing, not of success: it also goes with an unavailable GPU
// when the program lists the device and then exits with 1.
const char* const LISTED = "GPU есть в списке";
// For a program that ran to its end but listed no device of the wanted backend.
const char* const NOT_LISTED =
    "Программа запуска модели не показала GPU: см. её вывод и файлы библиотек";
// For a program that gave no result at all, because it was missing or ran out of time.
const char* const NOT_RUN = "Не удалось проверить устройства программой запуска модели";

// Being available takes both a matching device and exit status 0, so ListedButFailed keeps its
// device but is refused. Matching ignores case (cuda0 counts for cuda) and looks at the wanted
// backend only: a listing with just CUDA0 gives a vulkan probe nothing. The killed program has no
// exit status, and its output holds the timeout error instead.
INSTANTIATE_TEST_SUITE_P(
    Listings, Probe,
    testing::Values(ProbeCase{"CudaDevice", CUDA_DEVICE, "cuda", "llama-server", true, "CUDA0", 0,
                              LISTED, "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4070"},
                    ProbeCase{"ListedButFailed",
                              {{"gpu", "device"}, {"list_devices_exit", 1}},
                              "cuda",
                              "llama-server",
                              false,
                              "CUDA0",
                              1,
                              LISTED},
                    ProbeCase{"LowerCaseDevice",
                              {{"gpu", "device"},
                               {"devices", {{{"name", "cuda0"}, {"description", "x"}}}}},
                              "cuda",
                              "llama-server",
                              true,
                              "cuda0",
                              0,
                              LISTED},
                    ProbeCase{"VulkanProbeSeesOnlyCuda", CUDA_DEVICE, "vulkan", "llama-server",
                              false, "", 0, NOT_LISTED},
                    ProbeCase{"NoDevice",
                              {{"gpu", "no_device"}},
                              "vulkan",
                              "llama-server",
                              false,
                              "",
                              0,
                              NOT_LISTED,
                              "Available devices:"},
                    ProbeCase{"UnifiedProgram",
                              {{"gpu", "device"},
                               {"devices", {{{"name", "Vulkan1"}, {"description", "Intel Arc"}}}}},
                              "vulkan",
                              "llama",
                              true,
                              "Vulkan1",
                              0,
                              LISTED},
                    ProbeCase{"HangsAndIsKilled",
                              {{"gpu", "device"}, {"list_devices_ms", 10000}},
                              "cuda",
                              "llama-server",
                              false,
                              "",
                              std::nullopt,
                              NOT_RUN,
                              "TimeoutExpired: "}),
    [](const auto& param) { return param.param.name; });

// A program that cannot be started gives a result, not an exception, with the error text as its
// output. The cpu backend is answered without running anything, which is why a path that does not
// exist still succeeds with an empty command.
TEST_F(BackendChoice, AProbeOfAMissingProgramOrOfTheCpu) {
    const model_host::GpuProbe missing =
        model_host::probe_gpu(folder / "absent" / "llama-server", "cuda");
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.returncode, std::nullopt);
    EXPECT_THAT(missing.output, testing::StartsWith("FileNotFoundError: [Errno 2]"));
    EXPECT_EQ(missing.reason, NOT_RUN);
    // Comparing the dumped text fixes the key order too. A device of "" is written out and a
    // missing returncode becomes null, whereas the cpu result below has no device key at all.
    EXPECT_EQ(
        missing.to_json().dump(),
        core::Json({{"available", false},
                    {"device", ""},
                    {"returncode", nullptr},
                    {"output", missing.output},
                    {"reason", NOT_RUN},
                    {"command", {(folder / "absent" / "llama-server").string(), "--list-devices"}}})
            .dump());
    EXPECT_EQ(model_host::probe_gpu("/nowhere/llama-server", "cpu").to_json().dump(),
              R"({"available":false,"returncode":0,"output":"CPU выбран явно","reason":"CPU",)"
              R"("command":[]})");
}

// The description alone is longer than the kept output, so the start of the line, where the device
// name stands, is cut off. CUDA0 is still found, which shows that the device is looked up in the
// whole text before it is shortened.
TEST_F(BackendChoice, ALongListingKeepsItsLastTenThousandCharacters) {
    const std::string description(25000, 'd');
    const std::filesystem::path program = install_fake(
        folder / "engine",
        {{"gpu", "device"}, {"devices", {{{"name", "CUDA0"}, {"description", description}}}}});
    const model_host::GpuProbe probe = model_host::probe_gpu(program, "cuda");
    EXPECT_EQ(probe.device, "CUDA0");
    EXPECT_EQ(probe.output.size(), model_host::PROBE_OUTPUT_CHARACTERS);
    EXPECT_THAT(probe.output, testing::EndsWith("MiB free)"));
}

// The check goes by file names in the program's own folder, so empty files will do. It returns the
// patterns nothing matched, not concrete names: libcublas.so.12 in the subfolder does not count,
// and libcublas.so* is reported until the file lies beside the program.
TEST_F(BackendChoice, MissingLibrariesOfAGpuEngine) {
    const std::filesystem::path cuda = folder / "cuda" / "llama-server";
    write_file(cuda, "program");
    write_file(folder / "cuda" / "libggml-cuda.so", "");
    write_file(folder / "cuda" / "libcudart.so.12", "");
    write_file(folder / "cuda" / "sub" / "libcublas.so.12", ""); // not in the folder itself
    EXPECT_EQ(model_host::_missing_runtime_components(cuda, "cuda"),
              std::vector<std::string>{"libcublas.so*"});
    write_file(folder / "cuda" / "libcublas.so.12", "");
    EXPECT_TRUE(model_host::_missing_runtime_components(cuda, "cuda").empty());
    const std::filesystem::path vulkan = folder / "vulkan" / "llama-server";
    write_file(vulkan, "program");
    EXPECT_EQ(model_host::_missing_runtime_components(vulkan, "vulkan"),
              std::vector<std::string>{"libggml-vulkan*.so*"});
    // The same folder still lacks the vulkan library, but the cpu backend requires none of these
    // files.
    EXPECT_TRUE(model_host::_missing_runtime_components(vulkan, "cpu").empty());
}

} // namespace
