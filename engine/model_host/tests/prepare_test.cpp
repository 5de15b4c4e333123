/*
 * Runs the preparation of a local model from start to end against fake server programs and
 * compares what a user would see: the status lines in order, then the alias or the refusal. Most
 * situations are rows of one table. A single test body sets up the adapter, programs, model file
 * and earlier servers a row asks for, makes the call and then checks processes, command line and
 * report. The remaining tests cover refused arguments, failures thrown from the progress callback,
 * the recorded digest and the question whether a download is needed. The servers owned by this
 * process and the settings under seams are shared state, so a server left over from one call
 * changes what the next call does.
 */
#include "model_host/prepare.hpp"

#include "case_name.hpp"
#include "fake_llama_server.hpp"
#include "model_host/catalog.hpp"
#include "model_host/diagnostic.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <map>
#include <thread>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;
using model_host_test::write_file;

// The engine's cancellation as the runtime sees it: a runtime error raised by the
// progress callback on every call once the cancel flag is set.
ONDRIVEL_ERROR_KIND(Cancelled, core::RuntimeError);
// Expected in two forms: alone when the cancellation itself leaves the preparation, and behind
// "CPU: " when mode "cpu" wraps it in its final message.
const char* const CANCELLED = "Операция отменена. Проект не изменён.";

// What this process runs before the tested call. "dead" is a CPU server that was started normally
// and then killed, so it is still on record when the call begins.
enum class Owned { none, cpu_running, cuda_running, dead };
// With "other_content" the model is installed first and then overwritten, which leads to the
// refusal about SHA-256 and not to the one about a missing model.
enum class ModelFile { present, missing, other_content };

// One row of the table. Fields left out keep their defaults, so a row names only what differs from
// a machine with a good model file, no adapter, no programs and mode "auto".
struct PrepareCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    std::string mode = "auto";
    std::string adapter{};                        // "nvidia", "amd" or none
    std::map<std::string, core::Json> runtimes{}; // installed fake programs by backend
    Owned owned = Owned::none;
    std::optional<std::string> outside_alias{}; // another process serves this on the port
    bool downloads = false;
    ModelFile model = ModelFile::present;
    // The status that matches is not recorded, so the expected statuses end just before it.
    std::string cancel_at{}; // cancel from the status that starts so
    // The statuses in order; an entry ending in "*" matches as a prefix. "{cuda}" and the
    // like stand for the installed program's path.
    std::vector<std::string> statuses{};
    // Read only when failure_kind is set; a successful row is compared with ALIAS instead.
    std::string result{};                     // the alias, or the refusal ("*": prefix)
    // Compared with the kind() of the caught error, such as "Cancelled" or "RuntimeError".
    std::string failure_kind{};               // empty: success
    // When empty, the test also demands that this process owns no server at all.
    std::string running_after{};              // the backend running afterwards
    bool report = false;                      // a GPU diagnostic report was written
    // Must appear next to each other and in this order. Looked at only when running_after is set.
    std::vector<std::string> command_holds{}; // arguments of the running server
};

const core::Json CPU_OK = core::Json::object();
const core::Json CUDA_OK = {{"gpu", "device"}};
const core::Json VULKAN_OK = {
    {"gpu", "device"}, {"devices", {{{"name", "Vulkan0"}, {"description", "AMD Radeon RX 6600"}}}}};
// With this script the check before the start finds no device. The server is then started all the
// same, and that attempt fails because the GPU is not confirmed.
const core::Json NO_DEVICE = {{"gpu", "no_device"}};
// The server ends with code 5, which the expected failure sentence repeats.
const core::Json EXITS = {{"exit_after_ms", 0}, {"exit_code", 5}};

// Serves two purposes: the value returned on success, and the name under which an outside server
// counts as another instance of this program.
const std::string ALIAS = "ondrivel-qwen35-27b";
// Marks the point where the digest is compared. Rows refused earlier, and rows that reuse a
// running server, do not have it; with downloads on, a different line takes its place.
const std::string SHA_CHECK = "Проверяю SHA-256 установленной модели...";

// The lines of a start that succeeds: three for "CUDA" or "VULKAN", two for "CPU", which has no
// GPU to confirm. They carry no "*", so the layer count and size in the GPU line must match
// exactly.
std::vector<std::string> started(const std::string& upper) {
    std::vector<std::string> lines = {"Запускаю локальную модель · " + upper + "…"};
    if (upper != "CPU") {
        lines.push_back(
            "Подтверждено CUDA/Vulkan ускорение: GPU: 3 слоёв, 16 МиБ весов на устройстве");
    }
    lines.push_back("ИИ 27B запущен · " + upper + " · локально");
    return lines;
}

// The four lines shown when the check before a start does not confirm the GPU. The second is the
// repair outcome as a whole sentence, while report is only the end of the third. The last one
// announces a real start, so a failed check alone does not rule a backend out.
std::vector<std::string> prechecked(const std::string& upper, const std::string& repair,
                                    const std::string& report) {
    return {upper + ": предварительная проверка GPU не дала подтверждения. Проверяю программу "
                    "запуска модели и пробую восстановить её библиотеки…",
            repair, upper + ": диагностика устройств: " + report,
            upper + ": пробую настоящий запуск модели; GPU будет подтверждён по журналу "
                    "загрузки."};
}

// The repair outcome when the libraries are all there: a device list without a GPU is no reason to
// install the program again.
std::string no_repair(const std::string& upper) {
    return upper + ": библиотеки на месте. Программу запуска модели не переустанавливаю только "
                   "из-за её списка устройств.";
}

// Joins groups of lines, so a single line needs braces of its own: concat({{SHA_CHECK},
// started("CPU")}) gives three lines.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class Prepare : public model_host_test::ServerTest,
                public testing::WithParamInterface<PrepareCase> {
protected:
    // Puts the real program paths into an expected text, turning "{vulkan}" into the path of
    // llama-server under RUNTIME_DIR()/vulkan. This has to wait until the test runs, because the
    // table is built before any fixture has set up its folders.
    std::string expand(std::string text) const {
        for (const char* backend : {"cuda", "vulkan", "cpu"}) {
            const std::string marker = std::string("{") + backend + "}";
            const std::string path =
                (model_host::RUNTIME_DIR() / backend / "llama-server").string();
            // Searches from the start after each replacement until no marker is left. It ends only
            // because the inserted path does not contain the marker itself.
            for (std::size_t at; (at = text.find(marker)) != std::string::npos;) {
                text.replace(at, marker.size(), path);
            }
        }
        return text;
    }
    // Only a "*" in the last place makes the text a prefix. In "(libggml-vulkan*.so*), ..." the
    // stars stand inside the sentence and are compared as they are.
    void expect_text(const std::string& actual, const std::string& expected) const {
        const std::string wanted = expand(expected);
        if (!wanted.empty() && wanted.back() == '*') {
            EXPECT_THAT(actual, testing::StartsWith(wanted.substr(0, wanted.size() - 1)));
        } else {
            EXPECT_EQ(actual, wanted);
        }
    }
};

TEST_P(Prepare, Scenario) {
    const PrepareCase& c = GetParam();
    // Set before anything is started, so it holds for the earlier server as well as for the tested
    // call.
    model_host::seams::current().readiness_deadline = 3s;
    // The two adapters are found in different ways: NVIDIA through the output of a fake
    // nvidia-smi, AMD through vendor and device files under the test's own drm folder.
    if (c.adapter == "nvidia") {
        install_nvidia_smi({{"query", {{"stdout", "NVIDIA GeForce RTX 4070, 551.23\n"}}}});
    } else if (c.adapter == "amd") {
        write_file(folder / "drm" / "card0" / "device" / "vendor", "0x1002\n");
        write_file(folder / "drm" / "card0" / "device" / "device", "0x73ff\n");
    }
    for (const auto& [backend, script] : c.runtimes) {
        install_runtime_fake(backend, script);
    }
    if (c.model != ModelFile::missing) {
        install_model_file("27b");
    }
    // Has to follow the install, which would otherwise put the proper content back.
    if (c.model == ModelFile::other_content) {
        write_file(model_host::_safe_model_path("27b"), "GGUF other content");
    }

    // What this process already runs for the model.
    int previous_pid = -1;
    // The earlier server comes from a real preparation, so it is recorded just as in use. Its
    // callback discards the statuses to keep them out of the comparison below. The row must
    // provide the program for that backend, and for CUDA the adapter too.
    if (c.owned != Owned::none) {
        const std::string backend = c.owned == Owned::cuda_running ? "cuda" : "cpu";
        model_host::prepare_local_ai("27b", [](const std::string&) {},
                                     {.downloads = model_host::Downloads::forbidden,
                                      .backend_mode = backend == "cpu" ? "cpu" : "gpu"});
        // Taken now because the tested call may replace the record, and the old process is looked
        // up by this number at the end.
        previous_pid = model_host::owned_server("27b")->process.pid();
        if (c.owned == Owned::dead) {
            ::kill(previous_pid, SIGKILL);
            // Waits until the exit can be seen through the process handle. Without this the tested
            // call could still meet a server that looks alive.
            while (!model_host::owned_server("27b")->process.poll()) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }
    std::unique_ptr<test_support::FakeLlamaServer> outside;
    // The alias decides which refusal is expected. A server under ALIAS is reported as another
    // instance before the digest is compared; one under "someone-else" only fails the attempt,
    // with a message about the port. The object lives until the test ends, so it holds the port
    // throughout the call.
    if (c.outside_alias) {
        test_support::FakeLlamaServer::Options options;
        options.alias = *c.outside_alias;
        // Relies on the port starting right after the first 17 characters of the endpoint; a
        // scheme or host of another length would break this. stoi stops at the first character
        // that is not a digit, so a path after the port does not matter.
        options.port = std::stoi(model_host::endpoint_for("27b").substr(17));
        outside = std::make_unique<test_support::FakeLlamaServer>(FAKE_LLAMA_SERVER,
                                                                  core::Json::object(), options);
    }

    std::vector<std::string> statuses;
    bool cancelled = false;
    const model_host::ProgressCallback progress = [&](const std::string& line) {
        if (!c.cancel_at.empty() && line.starts_with(c.cancel_at)) {
            cancelled = true;
        }
        // The flag stays set, so reporting the failed attempt throws again. In "auto" and "gpu"
        // that second throw leaves the preparation as Cancelled. Mode "cpu" reports no such
        // status, so there the cancellation ends up inside an ordinary RuntimeError.
        if (cancelled) {
            throw Cancelled(CANCELLED);
        }
        statuses.push_back(line);
    };
    std::string result;
    std::string kind;
    // The result and the message of a failure share one variable, and kind stays empty on success.
    // An exception that is not a core::Error is not caught here and fails the test.
    try {
        result = model_host::prepare_local_ai("27b", progress,
                                              {.downloads = c.downloads
                                                                ? model_host::Downloads::allowed
                                                                : model_host::Downloads::forbidden,
                                               .backend_mode = c.mode});
    } catch (const core::Error& failure) {
        result = failure.what();
        kind = failure.kind();
    }

    EXPECT_EQ(kind, c.failure_kind);
    expect_text(result, c.failure_kind.empty() ? ALIAS : c.result);
    // Stops the test when the counts differ, as the loop below would otherwise read past the end
    // of the shorter list. The statuses received are printed to show where the two part.
    ASSERT_EQ(statuses.size(), c.statuses.size()) << testing::PrintToString(statuses);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        expect_text(statuses[i], c.statuses[i]);
    }
    // No running server counts as the empty string, the same as a row that leaves running_after
    // out.
    EXPECT_EQ(model_host::running_backend("27b").value_or(""), c.running_after);
    if (c.running_after.empty()) {
        // Whatever an attempt started is stopped again.
        EXPECT_TRUE(model_host::owned_model_keys().empty());
    } else if (!c.command_holds.empty()) {
        // The system keeps the arguments of a process as one text with a zero byte after each.
        const std::string cmdline = model_host_test::read_file_or_empty(
            "/proc/" + std::to_string(model_host::owned_server("27b")->process.pid()) + "/cmdline");
        std::string wanted;
        // Ending each word with a zero byte makes it match to its end: "99" becomes "99\0" and is
        // not found in "999\0". The byte is built as a string of length one because appending the
        // literal "\0" would add nothing.
        for (const std::string& word : c.command_holds) {
            wanted += word + std::string(1, '\0');
        }
        EXPECT_THAT(cmdline, testing::HasSubstr(wanted));
    }
    // The old process must be alive exactly when the first status says it was reused. In every
    // other row it must be gone, which also catches an old server left running beside the new one.
    if (previous_pid > 0) {
        const bool reused =
            !statuses.empty() && statuses[0] == "27B уже запущена в выбранном режиме.";
        EXPECT_EQ(model_host_test::process_gone(previous_pid), !reused);
    }
    // Compared in both directions, so a report that no row asked for fails as well. Among the rows
    // only the "auto" one in which every attempt fails expects it; the failure in mode "cpu"
    // leaves none.
    std::error_code code;
    EXPECT_EQ(std::filesystem::exists(model_host::ROOT() / model_host::GPU_DIAGNOSTIC_NAME, code),
              c.report);
    // The message has to end with the full path of the report, so that the user can find it.
    if (c.report) {
        EXPECT_THAT(result, testing::EndsWith(
                                " Диагностика: " +
                                (model_host::ROOT() / model_host::GPU_DIAGNOSTIC_NAME).string()));
    }
}

// Opens the final message once the attempts have failed. The backend's name and its reason follow,
// as in "CPU: ...".
const std::string START_FAILED = "Не удалось запустить локальную модель. ";
// The reason when the server did start but gave no proof of using the GPU. The rows add "*"
// because more text follows it.
const std::string NO_GPU = "Сервер запустился, но GPU не подтверждён. ";

// The rows also pin the order of the checks. "GpuModeWithoutAnAdapter" lacks the model file too,
// yet the adapter is what gets reported, and "GpuModeWithOnlyTheCpuEngine" is refused before any
// digest status. On NVIDIA, "auto" tries CUDA, then Vulkan, then the CPU; without an adapter it
// goes to the CPU even though Vulkan is installed. The arguments differ by mode: "auto" passes 99
// layers with "--fit on", "gpu" passes 999 with "--fit off".
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Prepare,
    testing::Values(
        PrepareCase{.name = "AutoOnNvidiaStartsCuda",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"vulkan", VULKAN_OK}, {"cpu", CPU_OK}},
                    .statuses = concat({{SHA_CHECK}, started("CUDA")}),
                    .running_after = "CUDA",
                    .command_holds = {"-ngl", "99", "--fit", "on"}},
        PrepareCase{.name = "AutoFallsFromCudaToVulkan",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", NO_DEVICE}, {"vulkan", VULKAN_OK}, {"cpu", CPU_OK}},
                    .statuses = concat({{SHA_CHECK},
                                        prechecked("CUDA", no_repair("CUDA"),
                                                   "код=0, устройство=не перечислено"),
                                        {"Запускаю локальную модель · CUDA…",
                                         "Не удалось использовать CUDA: " + NO_GPU + "*"},
                                        started("VULKAN")}),
                    .running_after = "VULKAN"},
        PrepareCase{.name = "AutoWithoutAnAdapterRunsTheCpu",
                    .runtimes = {{"vulkan", VULKAN_OK}, {"cpu", CPU_OK}},
                    .statuses = concat({{SHA_CHECK}, started("CPU")}),
                    .running_after = "CPU"},
        PrepareCase{.name = "AutoEveryAttemptFails",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", NO_DEVICE}, {"vulkan", NO_DEVICE}, {"cpu", EXITS}},
                    .statuses = concat({{SHA_CHECK},
                                        prechecked("CUDA", no_repair("CUDA"),
                                                   "код=0, устройство=не перечислено"),
                                        {"Запускаю локальную модель · CUDA…",
                                         "Не удалось использовать CUDA: " + NO_GPU + "*"},
                                        prechecked("VULKAN", no_repair("VULKAN"),
                                                   "код=0, устройство=не перечислено"),
                                        {"Запускаю локальную модель · VULKAN…",
                                         "Не удалось использовать VULKAN: " + NO_GPU + "*",
                                         "Запускаю локальную модель · CPU…",
                                         "Не удалось использовать CPU: Сервер модели (CPU) "
                                         "завершился с кодом 5.*"}}),
                    .result = START_FAILED + "CUDA: " + NO_GPU + "*",
                    .failure_kind = "RuntimeError",
                    .report = true},
        PrepareCase{.name = "CpuModeFailsWithoutStatusOrReport",
                    .mode = "cpu",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"cpu", EXITS}},
                    .statuses = {SHA_CHECK, "Запускаю локальную модель · CPU…"},
                    .result = START_FAILED +
                              "CPU: Сервер модели (CPU) завершился с кодом 5. Лог: *",
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "GpuModeWithoutAnAdapter",
                    .mode = "gpu",
                    .runtimes = {{"cpu", CPU_OK}},
                    .model = ModelFile::missing,
                    .result = "Режим «Только GPU»: совместимая видеокарта не обнаружена.",
                    .failure_kind = "RuntimeError"},
        PrepareCase{
            .name = "GpuModeWithOnlyTheCpuEngine",
            .mode = "gpu",
            .adapter = "nvidia",
            .runtimes = {{"cpu", CPU_OK}},
            .result =
                "Подходящая программа запуска модели не установлена. Откройте вкладку «Модели».",
            .failure_kind = "RuntimeError"},
        PrepareCase{.name = "GpuModeStartsStrict",
                    .mode = "gpu",
                    .adapter = "amd",
                    .runtimes = {{"vulkan", VULKAN_OK}, {"cpu", CPU_OK}},
                    .statuses = concat({{SHA_CHECK}, started("VULKAN")}),
                    .running_after = "VULKAN",
                    .command_holds = {"-ngl", "999", "--fit", "off"}},
        PrepareCase{.name = "ModelMissing",
                    .runtimes = {{"cpu", CPU_OK}},
                    .model = ModelFile::missing,
                    .result = "Модель отсутствует. Установите её на вкладке «Модели».",
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "ModelWithOtherContent",
                    .runtimes = {{"cpu", CPU_OK}},
                    .model = ModelFile::other_content,
                    .statuses = {SHA_CHECK},
                    .result = "SHA-256 модели не совпал. Переустановите её на вкладке «Модели».",
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "ReusesItsOwnFittingServer",
                    .runtimes = {{"cpu", CPU_OK}},
                    .owned = Owned::cpu_running,
                    .statuses = {"27B уже запущена в выбранном режиме."},
                    .running_after = "CPU"},
        PrepareCase{.name = "OwnCpuServerAndGpuModeStartsAnew",
                    .mode = "gpu",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"cpu", CPU_OK}},
                    .owned = Owned::cpu_running,
                    .statuses = concat({{SHA_CHECK}, started("CUDA")}),
                    .running_after = "CUDA"},
        PrepareCase{.name = "OwnCudaServerReusedInAuto",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"cpu", CPU_OK}},
                    .owned = Owned::cuda_running,
                    .statuses = {"27B уже запущена в выбранном режиме."},
                    .running_after = "CUDA"},
        PrepareCase{.name = "OwnCudaServerAndCpuMode",
                    .mode = "cpu",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"cpu", CPU_OK}},
                    .owned = Owned::cuda_running,
                    .statuses = concat({{SHA_CHECK}, started("CPU")}),
                    .running_after = "CPU"},
        PrepareCase{.name = "OwnServerThatDied",
                    .mode = "cpu",
                    .runtimes = {{"cpu", CPU_OK}},
                    .owned = Owned::dead,
                    .statuses = concat({{SHA_CHECK}, started("CPU")}),
                    .running_after = "CPU"},
        PrepareCase{.name = "AnotherInstanceServesTheModel",
                    .runtimes = {{"cpu", CPU_OK}},
                    .outside_alias = ALIAS,
                    .result = "Модель уже запущена в другом экземпляре Ондривела. Закройте его.",
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "AnotherModelOnThePort",
                    .mode = "cpu",
                    .runtimes = {{"cpu", CPU_OK}},
                    .outside_alias = "someone-else",
                    .statuses = {SHA_CHECK},
                    .result = START_FAILED + "CPU: Порт *",
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "CancelInAutoLeavesAtTheFailureStatus",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"vulkan", VULKAN_OK}, {"cpu", CPU_OK}},
                    .cancel_at = "Подтверждено",
                    .statuses = {SHA_CHECK, "Запускаю локальную модель · CUDA…"},
                    .result = CANCELLED,
                    .failure_kind = "Cancelled"},
        PrepareCase{.name = "CancelInGpuLeavesAtTheFailureStatus",
                    .mode = "gpu",
                    .adapter = "nvidia",
                    .runtimes = {{"cuda", CUDA_OK}, {"vulkan", VULKAN_OK}},
                    .cancel_at = "ИИ 27B запущен",
                    .statuses = {SHA_CHECK, "Запускаю локальную модель · CUDA…",
                                 "Подтверждено CUDA/Vulkan ускорение: *"},
                    .result = CANCELLED,
                    .failure_kind = "Cancelled"},
        PrepareCase{.name = "CancelInCpuEndsWithTheFinalMessage",
                    .mode = "cpu",
                    .runtimes = {{"cpu", CPU_OK}},
                    .cancel_at = "ИИ 27B запущен",
                    .statuses = {SHA_CHECK, "Запускаю локальную модель · CPU…"},
                    .result = START_FAILED + "CPU: " + CANCELLED,
                    .failure_kind = "RuntimeError"},
        PrepareCase{.name = "CancelBeforeTheAttemptsLeavesUnchanged",
                    .runtimes = {{"cpu", CPU_OK}},
                    .cancel_at = "Проверяю SHA-256",
                    .result = CANCELLED,
                    .failure_kind = "Cancelled"},
        PrepareCase{.name = "DownloadsOnWithAFailedRepairStillStarts",
                    .mode = "gpu",
                    .adapter = "amd",
                    .runtimes = {{"vulkan",
                                  {{"gpu", "device"},
                                   {"list_devices_exit", 1},
                                   {"devices", {{{"name", "Vulkan0"}, {"description", "RX"}}}}}}},
                    .downloads = true,
                    .statuses = concat(
                        {{"SHA-256 OK: Qwen3.5-27B-Q3_K_M.gguf (повторная загрузка не нужна)",
                          "Программа запуска модели (VULKAN) найдена: {vulkan}"},
                         {"VULKAN: предварительная проверка GPU не дала подтверждения. Проверяю "
                          "программу запуска модели и пробую восстановить её библиотеки…",
                          "VULKAN: отсутствуют библиотеки (libggml-vulkan*.so*), восстанавливаю "
                          "программу запуска модели без повторной загрузки самой модели…",
                          "Восстанавливаю файлы программы запуска модели (VULKAN) без удаления "
                          "GGUF…",
                          "Автовосстановление VULKAN не удалось: *",
                          "VULKAN: диагностика устройств: код=1, устройство=Vulkan0",
                          "VULKAN: пробую настоящий запуск модели; GPU будет подтверждён по "
                          "журналу загрузки."},
                         started("VULKAN")}),
                    .running_after = "VULKAN"}),
    [](const auto& param) { return param.param.name; });

// A fixture of its own, since GoogleTest does not let plain tests share one with parameterized
// tests.
class PrepareRefusals : public model_host_test::ServerTest {};

// Nothing is installed here, so these messages can only appear if the arguments are checked before
// the files. The mode is compared as written: "GPU" in capitals is refused.
TEST_F(PrepareRefusals, UnknownKeysAndModesChangeNothing) {
    EXPECT_THAT([] { model_host::prepare_local_ai("2b"); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Для проверки доступны только 4B, 9B и 27B.")));
    EXPECT_THAT([] { model_host::prepare_local_ai("27b", {}, {.backend_mode = "GPU"}); },
                testing::ThrowsMessage<core::ValueError>(
                    testing::StrEq("Допустимые режимы: auto, cpu, gpu.")));
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

// An attempt that ends in a failure of any kind, not only the engine's own, still stops
// the server it started, and the next backend is tried.
TEST_F(PrepareRefusals, AnyFailureOfAnAttemptStopsItsServerAndTheNextBackendIsTried) {
    // Only CUDA and the CPU get a program, so the CPU is the next backend after CUDA fails.
    install_nvidia_smi({{"query", {{"stdout", "NVIDIA GeForce RTX 4070, 551.23\n"}}}});
    install_runtime_fake("cuda", CUDA_OK);
    install_runtime_fake("cpu", CPU_OK);
    install_model_file("27b");
    std::vector<std::string> statuses;
    std::optional<int> cuda_pid;
    const model_host::ProgressCallback progress = [&](const std::string& line) {
        statuses.push_back(line);
        if (line.starts_with("Подтверждено CUDA/Vulkan ускорение")) {
            // Read inside the callback, while the server is still owned; once the attempt has
            // failed, the record no longer leads to this process.
            cuda_pid = model_host::owned_server("27b")->process.pid();
            throw std::logic_error("a failure of no kind of ours");
        }
    };
    EXPECT_EQ(model_host::prepare_local_ai("27b", progress,
                                           {.downloads = model_host::Downloads::forbidden}),
              ALIAS);
    // The text of the foreign exception is not shown to the user; a general sentence takes its
    // place.
    EXPECT_THAT(statuses, testing::Contains("Не удалось использовать CUDA: Непредвиденная ошибка "
                                            "при запуске сервера модели."));
    EXPECT_EQ(model_host::running_backend("27b"), "CPU");
    // Guards the dereference below in case the confirming status did not arrive.
    ASSERT_TRUE(cuda_pid);
    EXPECT_TRUE(model_host_test::process_gone(*cuda_pid));

    // In mode "cpu" the one attempt's failure ends the preparation with its sentence.
    model_host::stop_owned_ai();
    // The server from the first half had to be stopped beforehand: it would be reused, and the
    // status this callback waits for would not come. That status is sent when the server is
    // already up, so the failure has a process to clean up. Running out of memory has a sentence
    // of its own.
    const model_host::ProgressCallback failing = [](const std::string& line) {
        if (line.starts_with("ИИ 27B запущен")) {
            throw std::bad_alloc();
        }
    };
    EXPECT_THAT(
        [&] {
            model_host::prepare_local_ai(
                "27b", failing,
                {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"});
        },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
            "Не удалось запустить локальную модель. CPU: Недостаточно памяти для этой операции.")));
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

// Walks through the states of the digest record in turn: no record refuses the start, a matching
// one allows it whatever its source, and one that does not match refuses with a text that depends
// on the source. Each new record replaces the one before.
TEST_F(PrepareRefusals, AFileThatWasNeverVerifiedIsNotStarted) {
    install_runtime_fake("cpu", CPU_OK);
    install_model_file("27b");
    model_host::seams::pin_model_digest("27b", "");
    EXPECT_THAT(
        [] {
            model_host::prepare_local_ai(
                "27b", {}, {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"});
        },
        testing::ThrowsMessage<core::RuntimeError>(
            testing::StrEq("Файл модели лежит в папке моделей без записи о проверке. На вкладке "
                           "«Модели» нажмите «Подготовить / запустить»: файл будет сверен с "
                           "контрольной суммой сайта моделей без повторной загрузки. Без "
                           "интернета добавьте его кнопкой «Добавить GGUF».")));
    // The digest recorded by an install from the hub, or by the user's import, is the one
    // compared.
    const std::string digest = model_host::sha256(model_host::_safe_model_path("27b"));
    for (const auto source : {model_host::DigestSource::hub, model_host::DigestSource::import}) {
        model_host::_record_model_digest("27b", digest, source);
        EXPECT_EQ(model_host::prepare_local_ai(
                      "27b", [](const std::string&) {},
                      {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"}),
                  ALIAS);
        // A server still running would be reused in the next round without comparing the digest,
        // and the second source would go untested.
        model_host::stop_model("27b");
    }
    // A file that no longer has its digest: one from the hub can be installed again, the
    // user's own file only imported again.
    const auto refusal = [] {
        // Returns "started" when nothing is thrown, so an unexpected success shows up as a
        // readable difference in the comparison.
        try {
            model_host::prepare_local_ai(
                "27b", {}, {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"});
        } catch (const core::RuntimeError& failure) {
            return std::string(failure.what());
        }
        return std::string("started");
    };
    // As long as a real SHA-256 in hexadecimal but not that of the file, so it is the comparison
    // that fails and not the form of the record.
    model_host::_record_model_digest("27b", std::string(64, 'a'), model_host::DigestSource::hub);
    EXPECT_EQ(refusal(), "SHA-256 модели не совпал. Переустановите её на вкладке «Модели».");
    model_host::_record_model_digest("27b", std::string(64, 'a'), model_host::DigestSource::import);
    EXPECT_EQ(refusal(), model_host::CHANGED_IMPORT);
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

// One row: the mode asked for, whether the model file exists, the backends with a program, and
// whether something still has to be downloaded.
struct NeedsCase {
    std::string mode;
    bool model;
    std::vector<std::string> installed;
    bool expected;
};

// Gives names such as "cpu_model_vulkan", used for the test and for printing. The expected answer
// is not part of it, so two rows that differ only there would clash.
std::string case_name(const NeedsCase& c) {
    std::string name = c.mode;
    name += c.model ? "_model" : "_nomodel";
    for (const std::string& backend : c.installed) {
        name += "_" + backend;
    }
    return name;
}

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes.
void PrintTo(const NeedsCase& c, std::ostream* out) {
    *out << case_name(c);
}

class NeedsDownload : public model_host_test::ServerTest,
                      public testing::WithParamInterface<NeedsCase> {};

TEST_P(NeedsDownload, SaysWhatIsMissing) {
    // The adapter is there for every row, so the answers differ only by mode, model file and
    // installed programs.
    install_nvidia_smi({{"query", {{"stdout", "NVIDIA GeForce RTX 4070, 551.23\n"}}}});
    for (const std::string& backend : GetParam().installed) {
        install_runtime_fake(backend, CPU_OK);
    }
    if (GetParam().model) {
        // The content is arbitrary: the rows that expect false show that the file only has to
        // exist, and its digest plays no part in this answer.
        write_file(model_host::_safe_model_path("9b"), "not even checked");
    }
    EXPECT_EQ(model_host::needs_download("9b", GetParam().mode), GetParam().expected);
    EXPECT_TRUE(model_host::owned_model_keys().empty());
}

// In "auto" the CPU program is enough even with an adapter present. "gpu" accepts Vulkan on an
// NVIDIA card but not the CPU program, and "cpu" does not accept Vulkan. The unknown mode "other"
// is answered with true, where the preparation itself would throw.
INSTANTIATE_TEST_SUITE_P(Modes, NeedsDownload,
                         testing::Values(NeedsCase{"auto", false, {"cpu"}, true},
                                         NeedsCase{"gpu", true, {"cpu"}, true},
                                         NeedsCase{"auto", true, {"cpu"}, false},
                                         NeedsCase{"gpu", true, {"vulkan"}, false},
                                         NeedsCase{"cpu", true, {"vulkan"}, true},
                                         NeedsCase{"cpu", true, {"cpu"}, false},
                                         NeedsCase{"other", true, {}, true}),
                         [](const auto& param) { return case_name(param.param); });

} // namespace
