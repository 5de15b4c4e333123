/*
 * Checks what is read out of a server's log: whether weights sit on a GPU, which last lines are
 * shown, and which lines explain a failed start. Table cases write a log into a temporary folder
 * and compare the result exactly, while separate tests cover missing files, start offsets and the
 * limits on how much is read. A buffer line of a matching device is the proof of offloading; a
 * layer count is reported but proves nothing by itself. The expected texts are the ones users see,
 * so a change of wording has to be made here too.
 */
#include "model_host/offload_evidence.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using test_support::PrintTo;

using model_host_test::write_file;

// Lines as the server writes them at --verbosity 4 (timestamps and levels included).
const std::string CPU_BUFFER = "0.00.121.659 I load_tensors:   CPU_Mapped model buffer size =   "
                               " 545.25 MiB\n";
// The digit after the kind marks a device. CUDA_Host, which has none, must not count, and this
// line itself counts for "cuda" but not for "vulkan" or "cpu".
const std::string CUDA_BUFFER = "0.00.121.660 I load_tensors:        CUDA0 model buffer size =  "
                                "4403.49 MiB\n";
// The number before the slash becomes `layers`: 33 here, and 0 for "offloaded 0/33".
const std::string LAYERS_33 = "0.00.120.002 I load_tensors: offloaded 33/33 layers to GPU\n";
// Claims 3/3 layers although its only buffer is the CPU's, so the expected report says 3 layers
// and still not verified.
const std::string NO_DEVICE = "I load_tensors: offloading output layer to GPU\n"
                              "I load_tensors: offloading 1 repeating layers to GPU\n"
                              "I load_tensors: offloaded 3/3 layers to GPU\n"
                              "I load_tensors:   CPU_Mapped model buffer size =    15.91 MiB\n";

// The reason expected whenever the log has text but no device buffer that counts. A log of white
// space alone has a different reason.
const char* const UNPROVEN = "Нет подтверждения размещения весов на GPU. Если в логе "
                             "присутствует только CPU model buffer, CUDA/Vulkan не загрузилась.";

// One log with the complete report expected from it. `layers` keeps its value when the proof
// fails, whereas `mib` is then 0.0. An empty `backend` text accepts a device of any kind.
struct EvidenceCase {
    std::string name;
    std::string log;
    std::optional<std::string> backend;
    bool verified;
    std::int64_t layers;
    double mib;
    std::string reason;
};

class Evidence : public testing::TestWithParam<EvidenceCase> {
protected:
    test_support::TempDir folder;
};

TEST_P(Evidence, WeighsTheLog) {
    const EvidenceCase& c = GetParam();
    write_file(folder / "server.log", c.log);
    const model_host::GpuOffloadReport report =
        model_host::gpu_offload_report(folder / "server.log", 0, c.backend);
    EXPECT_EQ(report.verified, c.verified);
    // The backend comes back as it was asked for: "CUDA" stays in capitals although the log says
    // cuda0, and an absent one stays absent.
    EXPECT_EQ(report.backend, c.backend);
    EXPECT_EQ(report.layers, c.layers);
    EXPECT_DOUBLE_EQ(report.gpu_buffer_mib, c.mib);
    EXPECT_EQ(report.reason, c.reason);
    // The short form has to agree with the full report in each case.
    EXPECT_EQ(model_host::gpu_offload_verified(folder / "server.log", 0, c.backend), c.verified);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, Evidence,
    testing::Values(
        EvidenceCase{"DeviceBufferBesideTheCpuOne", CPU_BUFFER + CUDA_BUFFER, "cuda", true, 0,
                     4403.49, "GPU: 4403 МиБ весов на устройстве"},
        EvidenceCase{"LayersAndBuffer", LAYERS_33 + CUDA_BUFFER + CPU_BUFFER, "cuda", true, 33,
                     4403.49, "GPU: 33 слоёв, 4403 МиБ весов на устройстве"},
        EvidenceCase{"LargestDeviceNotTheSum",
                     "CUDA0 model buffer size = 3000.00 MiB\nCUDA1 model buffer size = 2000.00 MiB",
                     "cuda", true, 0, 3000.0, "GPU: 3000 МиБ весов на устройстве"},
        EvidenceCase{"AnotherKindsBuffersDoNotCount", LAYERS_33 + CUDA_BUFFER, "vulkan", false, 33,
                     0.0, UNPROVEN},
        // The layer line only echoes the requested count: alone it proves nothing.
        EvidenceCase{"LayersLineAlone", LAYERS_33, "cuda", false, 33, 0.0, UNPROVEN},
        EvidenceCase{"LayersLineAloneAnyBackend", LAYERS_33, std::nullopt, false, 33, 0.0,
                     UNPROVEN},
        EvidenceCase{"GpuCapableBuildWithoutADevice", NO_DEVICE, "vulkan", false, 3, 0.0, UNPROVEN},
        EvidenceCase{"NothingOffloaded",
                     "offloaded 0/33 layers to GPU\n" + CPU_BUFFER +
                         "CUDA_Host model buffer size = 500.00 MiB\n",
                     "cuda", false, 0, 0.0, UNPROVEN},
        EvidenceCase{"HostAndRemoteBuffersAreNoDevice",
                     "CUDA_Host model buffer size = 500.00 MiB\nVulkan_Host model buffer size = "
                     "12.00 MiB\nRPC0[127.0.0.1:50052] model buffer size = 8.10 MiB\n",
                     std::nullopt, false, 0, 0.0, UNPROVEN},
        EvidenceCase{"ColourSequencesInsideALine",
                     "\x1b[34m0.00.098\x1b[0m \x1b[32mI \x1b[0mload_tensors: Vulkan0 model buffer "
                     "size = \x1b[1m1536.25\x1b[0m MiB\n",
                     "vulkan", true, 0, 1536.25, "GPU: 1536 МиБ весов на устройстве"},
        EvidenceCase{"BackendInCapitals", "cuda0 MODEL buffer SIZE=12.5MiB", "CUDA", true, 0, 12.5,
                     "GPU: 12 МиБ весов на устройстве"},
        EvidenceCase{"AnyKindWithoutABackend", "Vulkan2 model buffer size = 7.5 MiB", "", true, 0,
                     7.5, "GPU: 8 МиБ весов на устройстве"},
        EvidenceCase{"CpuCountsNoBuffer", CUDA_BUFFER, "cpu", false, 0, 0.0, UNPROVEN},
        // Sizes that are not numbers are skipped, never a failure.
        EvidenceCase{"SizesThatAreNoNumbers",
                     "CUDA0 model buffer size = . MiB\nCUDA0 model buffer size = 1.2.3 MiB\n"
                     "CUDA1 model buffer size = 10.5 MiB\n",
                     "cuda", true, 0, 10.5, "GPU: 10 МиБ весов на устройстве"},
        EvidenceCase{"OnlySizesThatAreNoNumbers", "CUDA0 model buffer size = ... MiB\n", "cuda",
                     false, 0, 0.0, UNPROVEN},
        EvidenceCase{"TiesToEven", "CUDA0 model buffer size = 2.5 MiB", "cuda", true, 0, 2.5,
                     "GPU: 2 МиБ весов на устройстве"},
        EvidenceCase{"WhiteSpaceOnly", " \n\t\r\n", "cuda", false, 0, 0.0,
                     "Журнал сервера пуст или ещё не записан"},
        EvidenceCase{"BrokenUtf8", "\xff\xfe CUDA0 model buffer size = 1.0 MiB \xc3", "cuda", true,
                     0, 1.0, "GPU: 1 МиБ весов на устройстве"}),
    [](const auto& param) { return param.param.name; });

TEST(EvidenceWindow, AMissingLogAndOffsetsBeyondTheEnd) {
    test_support::TempDir folder;
    const model_host::GpuOffloadReport missing =
        model_host::gpu_offload_report(folder / "absent.log", 0, "cuda");
    EXPECT_FALSE(missing.verified);
    EXPECT_EQ(missing.reason, "Файл журнала недоступен");
    // Comparing the dumped text also fixes the order of the keys and the form 0.0, which a
    // comparison of values would let slip.
    EXPECT_EQ(missing.to_json().dump(),
              R"({"verified":false,"backend":"cuda","layers":0,"gpu_buffer_mib":0.0,)"
              R"("reason":"Файл журнала недоступен"})");

    // The proof stands in the first line only. Reading from 0 finds it; reading from
    // CUDA_BUFFER.size() starts at "second launch" and must not.
    write_file(folder / "server.log", CUDA_BUFFER + "second launch\n");
    EXPECT_TRUE(model_host::gpu_offload_verified(folder / "server.log", 0, "cuda"));
    // Only this launch's part of the log counts.
    EXPECT_FALSE(
        model_host::gpu_offload_verified(folder / "server.log", CUDA_BUFFER.size(), "cuda"));
    // An offset past the end leaves nothing to read and counts as an empty log, not as an error.
    EXPECT_EQ(model_host::gpu_offload_report(folder / "server.log", 1000000, "cuda").reason,
              "Журнал сервера пуст или ещё не записан");
}

TEST(EvidenceWindow, OnlyTheLast24MiBAreRead) {
    test_support::TempDir folder;
    // Exactly as long as the window, so in early.log the buffer line in front of it falls wholly
    // outside. In late.log the same line is the newest text, and only filler is cut off.
    const std::string filler(model_host::EVIDENCE_WINDOW_BYTES, 'x');
    write_file(folder / "early.log", CUDA_BUFFER + filler);
    EXPECT_FALSE(model_host::gpu_offload_verified(folder / "early.log", 0, "cuda"));
    write_file(folder / "late.log", filler + "\n" + CUDA_BUFFER);
    EXPECT_TRUE(model_host::gpu_offload_verified(folder / "late.log", 0, "cuda"));
}

// Empty `options` mean the defaults of log_tail, and a zero in either field lifts that limit.
struct TailCase {
    std::string name;
    std::string log;
    model_host::LogTailOptions options;
    std::string expected;
};

class Tail : public testing::TestWithParam<TailCase> {};

std::string numbered_lines(int count, const std::string& end = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i) + end;
    }
    return text;
}

std::string joined_range(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        // The std::string is needed because two character pointers cannot be added.
        text += (i == first ? "" : "\n") + std::string("line ") + std::to_string(i);
    }
    return text;
}

TEST_P(Tail, CutsTheEnd) {
    test_support::TempDir folder;
    write_file(folder / "server.log", GetParam().log);
    EXPECT_EQ(model_host::log_tail(folder / "server.log", GetParam().options), GetParam().expected);
}

// The default keeps 24 lines, so 100 lines leave 77 to 100. max_bytes counts characters: with 5,
// "aa\nёё" stays whole, being five characters but seven bytes. "\r\n" is one boundary, not two.
// The literals in EveryLineBoundary are split because a hex escape swallows all hex digits after
// it: "\x0bd" would be read as one character, while "\x85g" needs no split since g is no hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Logs, Tail,
    testing::Values(
        TailCase{"LastLinesByDefault", numbered_lines(100), {}, joined_range(77, 100)},
        TailCase{"CharacterLimit",
                 std::string(3000, 'a') + "\n" + "ёё",
                 {.max_lines = 24, .max_bytes = 5},
                 "aa\nёё"},
        TailCase{"AllLinesWithZero",
                 numbered_lines(30),
                 {.max_lines = 0, .max_bytes = 0},
                 joined_range(1, 30)},
        TailCase{"EveryLineBoundary",
                 "a\rb\r\nc\x0b"
                 "d\x0c"
                 "e\x1c"
                 "f\xc2\x85g\xe2\x80\xa8h\n",
                 {},
                 "a\nb\nc\nd\ne\nf\ng\nh"},
        TailCase{"BrokenBytesReplaced", "ok \xff\n", {}, "ok \xef\xbf\xbd"},
        // A last empty line joins as a final line end, as the host's line split gives it.
        TailCase{"ALastEmptyLine", "a\n\n", {}, "a\n"}),
    [](const auto& param) { return param.param.name; });

TEST(TailWindow, OnlyTheLast16000BytesAndAMissingFile) {
    test_support::TempDir folder;
    // The file has 20005 bytes and "\nlast" takes five of them, so the last 16000 hold 15995 times
    // z. Zero options lift the line and character limits but not this one.
    write_file(folder / "big.log", std::string(20000, 'z') + "\nlast");
    const std::string tail =
        model_host::log_tail(folder / "big.log", {.max_lines = 0, .max_bytes = 0});
    EXPECT_EQ(tail, std::string(15995, 'z') + "\nlast");
    EXPECT_EQ(model_host::log_tail(folder / "absent.log"), "(лог не найден)");
}

// The lines that say why a start failed: a model file that cannot be opened, as the server
// logs it (the fitting step's trial load repeats the error), among start-up boilerplate.
TEST(DecisiveLines, TheErrorsOnceThenTheEnd) {
    const test_support::TempDir folder;
    std::string log = "warning: no usable GPU found, --gpu-layers option will be ignored\n"
                      "0.00.014.538 I cmn  common_param: verbosity = 3\n";
    // Warnings are no errors: neither these thirty lines nor the one about the missing GPU may
    // turn up in the result.
    for (int i = 0; i < 30; ++i) {
        log += "0.00.014.734 W srv  llama_server: CORS is set to allow all origins\n";
    }
    log += "0.00.016.066 I srv    load_model: loading model '/m.gguf'\n"
           "0.00.016.100 E gguf_init_from_file: failed to open GGUF file '/m.gguf'\n"
           "0.00.016.110 E common_fit_params: encountered an error while trying to fit params\n"
           "0.00.016.120 I cmn  common_param: trying again without fitting\n"
           "0.00.016.200 E gguf_init_from_file: failed to open GGUF file '/m.gguf'\n"
           "0.00.016.300 E srv    load_model: failed to load model, '/m.gguf'\n"
           "0.00.016.400 E srv  llama_server: exiting due to model loading error\n";
    write_file(folder / "server.log", log);
    // The error at .200 repeats the one at .100 under another time stamp, so it is dropped and "…"
    // marks the gap. The line at .120 is no error, but it is among the last four lines, as many as
    // the quiet log below yields.
    EXPECT_EQ(model_host::log_decisive_lines(folder / "server.log"),
              "0.00.016.100 E gguf_init_from_file: failed to open GGUF file '/m.gguf'\n"
              "0.00.016.110 E common_fit_params: encountered an error while trying to fit params\n"
              "0.00.016.120 I cmn  common_param: trying again without fitting\n"
              "…\n"
              "0.00.016.300 E srv    load_model: failed to load model, '/m.gguf'\n"
              "0.00.016.400 E srv  llama_server: exiting due to model loading error");

    // Nothing went wrong in the log (a server that never answered): its last lines.
    std::string quiet;
    for (int i = 0; i < 40; ++i) {
        quiet += "0.00.1" + std::to_string(10 + i) + ".000 I load_tensors: line " +
                 std::to_string(i) + "\n";
    }
    write_file(folder / "quiet.log", quiet);
    EXPECT_EQ(model_host::log_decisive_lines(folder / "quiet.log"),
              "0.00.146.000 I load_tensors: line 36\n0.00.147.000 I load_tensors: line 37\n"
              "0.00.148.000 I load_tensors: line 38\n0.00.149.000 I load_tensors: line 39");

    // Long lines are cut, and so is the whole; a missing log says so.
    write_file(folder / "long.log", "error: " + std::string(5000, 'x') + "\n");
    // "error: " has 7 characters and 293 more make 300, after which the line is cut and "…" added.
    EXPECT_EQ(model_host::log_decisive_lines(folder / "long.log"),
              "error: " + std::string(293, 'x') + "…");
    EXPECT_EQ(model_host::log_decisive_lines(folder / "missing.log"), "(лог не найден)");
}

} // namespace
