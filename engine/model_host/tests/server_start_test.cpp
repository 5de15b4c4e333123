/*
 * Covers the start of a model server from its parts to the whole: the argument list, the thread
 * count, the rotation of the log, a full start against a fake server, and the pauses between
 * readiness questions. The small tests call the helper functions directly. The Start cases go
 * through _start_server with a script that tells the fake how to behave, and with time limits
 * shortened through the seams, which must be set before the start reads them. Those cases also
 * keep a second owned server, and some put an outside listener on the port, to show what a refused
 * start leaves untouched.
 */
#include "model_host/server_start.hpp"

#include "case_name.hpp"
#include "core/handles.hpp"
#include "core/py.hpp"
#include "fake_llama_server.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;
using model_host_test::read_file;
using model_host_test::write_file;
using testing::HasSubstr;
using testing::StartsWith;

// One row per way of building the command: the inputs that vary, and the full argument list they
// must give.
struct CommandCase {
    std::string name;
    std::string backend;
    // True puts the word "serve" in front of all other arguments.
    bool unified;
    // For a GPU backend, fitted gives "-ngl 99 --fit on" and strict gives "-ngl 999 --fit off".
    // The cpu row is strict and still gets "-ngl 0" with no --fit.
    model_host::GpuStrictness strictness;
    std::vector<std::string> expected; // after the program path
};

// Needs no fixture with folders or servers, because the command is computed from the values passed
// in.
class Command : public testing::TestWithParam<CommandCase> {};

TEST_P(Command, IsBuiltInItsFixedOrder) {
    const CommandCase& c = GetParam();
    // The final 8 is the thread count, which comes back as "-t 8" at the end of TAIL. The paths
    // are only copied into the arguments, so they need not exist.
    const std::vector<std::string> command = model_host::_server_command(
        "27b", "/m/Qwen.gguf", c.backend, "/r/llama-server", c.unified, c.strictness, 8);
    // Stops the test here when the list is empty, since front() and begin() + 1 would then be
    // invalid.
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command.front(), "/r/llama-server");
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()), c.expected);
}

// Port and alias are not passed in by the test: both follow from the model key "27b".
const std::vector<std::string> HEAD = {"-m",     "/m/Qwen.gguf", "--host",  "127.0.0.1",
                                       "--port", "18194",        "--alias", "ondrivel-qwen35-27b",
                                       "-c",     "4096"};

// Joins the parts in the order given, so each row below reads like the command line it expects. No
// parts give an empty list.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Shared by every row; its last value has to equal the thread count passed to _server_command
// above.
const std::vector<std::string> TAIL = {"--parallel", "1",  "--jinja", "--reasoning",
                                       "off",        "-t", "8"};
// Expected for cuda and vulkan but not for cpu: a GPU start is confirmed from the server's log,
// which has to be detailed enough and free of colour codes.
const std::vector<std::string> VERBOSE = {"--verbosity", "4", "--log-colors", "off"};

// The rows compare whole lists, so a flag that is added, dropped or moved in the command fails
// here until the expected parts are changed too.
INSTANTIATE_TEST_SUITE_P(
    Backends, Command,
    testing::Values(CommandCase{"Cpu", "cpu", false, model_host::GpuStrictness::strict,
                                concat({HEAD, {"-ngl", "0"}, TAIL})},
                    CommandCase{"CudaFitted", "cuda", false, model_host::GpuStrictness::fitted,
                                concat({HEAD, {"-ngl", "99", "--fit", "on"}, TAIL, VERBOSE})},
                    CommandCase{"CudaStrict", "cuda", false, model_host::GpuStrictness::strict,
                                concat({HEAD, {"-ngl", "999", "--fit", "off"}, TAIL, VERBOSE})},
                    CommandCase{
                        "UnifiedVulkan", "vulkan", true, model_host::GpuStrictness::fitted,
                        concat({{"serve"}, HEAD, {"-ngl", "99", "--fit", "on"}, TAIL, VERBOSE})}),
    [](const auto& param) { return param.param.name; });

TEST(ThreadCount, HalfTheProcessorsBetweenTwoAndEight) {
    // The half is rounded down and then held between 2 and 8: 5 gives 2, 12 gives 6, 64 would give
    // 32 and is cut to 8, and 1 would give 0 and is raised to 2. An unknown processor count also
    // gives 2.
    const std::vector<std::pair<std::optional<unsigned>, unsigned>> table = {
        {1, 2}, {2, 2}, {4, 2}, {5, 2}, {12, 6}, {16, 8}, {64, 8}, {std::nullopt, 2}};
    for (const auto& [logical, expected] : table) {
        EXPECT_EQ(model_host::_thread_count(logical), expected);
    }
}

// ---- log rotation

class LogRotation : public model_host_test::ServerTest {};

TEST_F(LogRotation, KeepsOnePreviousLogAndDropsStaleFallbacks) {
    std::filesystem::create_directories(model_host::ROOT());
    const std::filesystem::path current = model_host::server_log_path("27b", "cuda");
    const std::filesystem::path previous = model_host::previous_server_log_path("27b", "cuda");
    EXPECT_EQ(current, model_host::ROOT() / "llama-27b-cuda.log");
    EXPECT_EQ(previous, model_host::ROOT() / "llama-27b-cuda.previous.log");
    write_file(current, "second start");
    write_file(previous, "first start");
    // A fallback log has a run of digits where this one has 1700000000. The next two files differ
    // in one respect each, the model in one and a word in place of the digits in the other, and so
    // must survive.
    const std::filesystem::path stale = model_host::ROOT() / "llama-27b-cuda-1700000000.log";
    const std::filesystem::path other = model_host::ROOT() / "llama-9b-cuda-1700000000.log";
    const std::filesystem::path unrelated = model_host::ROOT() / "llama-27b-cuda-notes.log";
    write_file(stale, "old fallback");
    write_file(other, "another model's");
    write_file(unrelated, "not a fallback name");

    // The returned path is the usual log name, now free for the next server to write.
    EXPECT_EQ(model_host::_rotate_server_log("27b", "cuda"), current);
    EXPECT_FALSE(std::filesystem::exists(current));
    // The text "first start" is gone: the move replaces the older previous log, so one earlier run
    // is kept and no more.
    EXPECT_EQ(read_file(previous), "second start");
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST_F(LogRotation, ARefusedMoveUsesATimedNameAndLeavesBothLogs) {
    std::filesystem::create_directories(model_host::ROOT());
    const std::filesystem::path current = model_host::server_log_path("27b", "cuda");
    const std::filesystem::path previous = model_host::previous_server_log_path("27b", "cuda");
    write_file(current, "held open elsewhere");
    write_file(previous, "older");
    // Makes every move fail with a permission error, as when the log may not be renamed, without
    // depending on the rights of the user who runs the tests.
    model_host::seams::current().rename = [](const std::filesystem::path& from,
                                             const std::filesystem::path&) {
        throw core::PermissionError(core::os_error_text(EACCES, from), EACCES);
    };
    // Taken before the call, so the time in the new name must lie between this value and the one
    // read afterwards.
    const auto before = std::time(nullptr);
    const std::filesystem::path used = model_host::_rotate_server_log("27b", "cuda");
    const std::string name = used.filename().string();
    // Must hold before the name is cut up, because the offsets below count on this prefix.
    ASSERT_THAT(name, StartsWith("llama-27b-cuda-"));
    // The prefix "llama-27b-cuda-" is 15 characters long and ".log" is 4, which makes 19. For a
    // 29-character name, 10 digits are left as the time in seconds.
    const long long stamp = std::stoll(name.substr(15, name.size() - 19));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    // The refused move must not cost either log its content.
    EXPECT_EQ(read_file(current), "held open elsewhere");
    EXPECT_EQ(read_file(previous), "older");
}

// ---- the start against the fake server

struct StartCase {
    // The rows name their fields, and C++ requires such initializers to follow the order of
    // declaration, so moving a field here means reordering the rows as well.
    std::string name;
    // Decides how the fake behaves; an empty object is a server that starts normally.
    core::Json script;
    std::string backend = "cpu";
    std::string refusal{};               // empty: the start succeeds
    std::vector<std::string> statuses{}; // exact, in order, when it succeeds
    std::string log_tail_holds{};        // a text of the log quoted in the refusal
    // Copied into the seam of the same name. The short default keeps GPU cases quick, and one case
    // raises it to 500 ms.
    std::chrono::milliseconds evidence_interval = 20ms;
    std::chrono::milliseconds within = 4s;            // the whole start ends within this
    bool another_server = false;                      // an outside server already holds the port
    std::string outside_alias = "ondrivel-qwen35-4b"; // the model it serves; empty: no model
                                                      // server at all, a listener that says 404
    bool silent = false; // with no alias: a listener that takes connections and never answers
};

// A socket that listens on 127.0.0.1:`port` and never accepts: the system completes each
// connection and keeps what is sent, and no answer ever comes.
class SilentListener {
public:
    // Returns only when the port is held. Any failing step throws, and the socket is then closed
    // by m_fd, which is already constructed at that point.
    explicit SilentListener(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address must be in network byte order, whatever the order of the machine.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Lets bind succeed while closed connections from an earlier case still linger on the same
        // port.
        const int reuse = 1;
        // The steps run left to right and stop at the first failure. The option has to be set
        // before bind to have an effect.
        if (!m_fd ||
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd.get(), 16) != 0) {
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        }
    }

private:
    // Owns the socket, so the port is released when the listener is destroyed.
    core::UniqueFd m_fd;
};

// Combines the server fixture with the table of cases; one test body covers both successful and
// refused starts.
class Start : public model_host_test::ServerTest, public testing::WithParamInterface<StartCase> {};

TEST_P(Start, AgainstTheFakeServer) {
    const StartCase& c = GetParam();
    // These limits have to be in place before _start_server runs. With 1500 ms for readiness, a
    // server that never gets ready fails within its 3-second bound.
    model_host::seams::current().evidence_interval = c.evidence_interval;
    model_host::seams::current().readiness_deadline = 1500ms;
    model_host::seams::current().http_timeout = 300ms;
    const std::filesystem::path program = install_fake(folder / "bin", c.script);
    const std::filesystem::path model = install_model_file("4b");
    // Asked for before the start, because the cases with an occupied port first write a log of
    // their own there.
    const std::filesystem::path log = model_host::server_log_path("4b", c.backend);

    // A server this process owns for another model: every start stops it, except one
    // refused at the port.
    model_host::register_owned_server(
        "9b", model_host::ServerProcess::spawn({.program = FAKE_SERVER_CHILD}), "cpu");
    // Declared outside the branch below so that whichever one is created holds the port until the
    // test ends. At most one of the three is set.
    std::unique_ptr<test_support::FakeLlamaServer> outside;
    std::unique_ptr<fakes::WebServer> listener;
    std::unique_ptr<SilentListener> silent;
    const std::string port = model_host::endpoint_for("4b").substr(17);
    if (c.another_server) {
        // A marker text: if the refused start rotated or reopened the log, it would no longer be
        // read back below.
        write_file(log, "the last start's log");
        // Asked first because the silent case has an empty alias too and would otherwise get the
        // listener that answers 404.
        if (c.silent) {
            silent = std::make_unique<SilentListener>(std::stoi(port));
        } else if (c.outside_alias.empty()) {
            listener = std::make_unique<fakes::WebServer>(
                nullptr, static_cast<std::uint16_t>(std::stoi(port)));
        } else {
            test_support::FakeLlamaServer::Options options;
            // The same fake as in the normal start, but run outside the set of owned servers and
            // under the alias of the case.
            options.alias = c.outside_alias;
            options.port = std::stoi(port);
            outside = std::make_unique<test_support::FakeLlamaServer>(
                FAKE_LLAMA_SERVER, core::Json::object(), options);
        }
    }

    model_host_test::Recorder recorder;
    // A steady clock, so a change of the system time cannot spoil the measured duration.
    const auto started = std::chrono::steady_clock::now();
    std::string alias;
    std::string failure;
    // Only core::RuntimeError counts as a refusal; another exception type escapes and fails the
    // test.
    try {
        alias =
            model_host::_start_server("4b", model, c.backend, program, false, recorder.callback());
    } catch (const core::RuntimeError& error) {
        failure = error.what();
    }
    // Placed after the try block so that the bound holds for successful and refused starts alike.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);

    // The success branch returns at its end, so everything further down deals with a refusal.
    if (c.refusal.empty()) {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(alias, "ondrivel-qwen35-4b");
        // The exact list in order: a GPU start has one line more than a CPU start, for the
        // confirmed acceleration.
        EXPECT_EQ(recorder.lines, c.statuses);
        // The answer is the label shown to the user, in capitals, and not the key that was passed
        // in.
        EXPECT_EQ(model_host::running_backend("4b"), core::ascii_lower(c.backend) == "cpu" ? "CPU"
                                                     : c.backend == "cuda"                 ? "CUDA"
                                                                           : "VULKAN");
        EXPECT_FALSE(model_host::is_owned("9b"));
        EXPECT_TRUE(model_host::ready("4b"));
        // The log holds this run's model path, so the fake's output went to the expected file.
        EXPECT_THAT(read_file(log), HasSubstr("load_model: loading model '" + model.string()));
        return;
    }
    // Only the beginning is compared, because the message may go on with the log's path and its
    // last lines, which differ from run to run.
    EXPECT_THAT(failure, StartsWith(c.refusal));
    EXPECT_FALSE(model_host::running_backend("4b"));
    if (c.another_server) {
        // Only a server of the catalogue's models is another Ondrivel.
        EXPECT_EQ(failure, c.outside_alias.starts_with("ondrivel-")
                               ? "Порт " + port + " занят сервером (" + c.outside_alias +
                                     "). Закройте другой экземпляр Ондривела."
                               : "Порт " + port +
                                     " занят другой программой, не сервером модели Ондривела. "
                                     "Закройте эту программу или освободите порт " +
                                     port + ".");
        EXPECT_TRUE(model_host::is_owned("9b"));
        // The port is examined before anything is announced or rotated, so there is no status line
        // and the old log is intact.
        EXPECT_TRUE(recorder.lines.empty());
        EXPECT_EQ(read_file(log), "the last start's log");
        return;
    }
    // A server that was spawned and then failed must not remain registered as owned.
    EXPECT_FALSE(model_host::is_owned("4b"));
    EXPECT_FALSE(model_host::is_owned("9b"));
    // The user is told where the whole log lies, and the next check looks for the part of it
    // quoted in the message.
    EXPECT_THAT(failure, HasSubstr(log.string()));
    EXPECT_THAT(failure, HasSubstr(c.log_tail_holds));
    EXPECT_FALSE(model_host::ready("4b"));
}

// Used with the cuda backend, where the buffers it reports count as proof.
const core::Json DEVICE_CUDA = {{"gpu", "device"}};
// Names its device Vulkan0. The case AnotherKindsDevice starts it as cuda and expects a refusal,
// because a buffer on a Vulkan device proves nothing about CUDA.
const core::Json DEVICE_VULKAN = {
    {"gpu", "device"}, {"devices", {{{"name", "Vulkan0"}, {"description", "AMD Radeon RX 6600"}}}}};

// The delays in the rows are chosen against the limits. Evidence that comes after 150 ms is still
// accepted. Evidence set for 60 seconds cannot arrive before the server exits at 300 ms, so that
// case ends within 2.5 seconds only if the wait is cut short. Rows that leave out `refusal` are
// expected to succeed and have to list their statuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, Start,
    testing::Values(
        StartCase{
            .name = "CpuReady",
            .script = core::Json::object(),
            .statuses = {"Запускаю локальную модель · CPU…", "ИИ 4B запущен · CPU · локально"}},
        StartCase{.name = "NeverReadyEndsAtTheDeadline",
                  .script = {{"never_ready", true}},
                  .refusal = "Истекло время запуска CPU. Лог: ",
                  .log_tail_holds = "load_model: initializing",
                  .within = 3s},
        StartCase{.name = "AListenerThatNeverAnswers",
                  .script = {{"never_answer", true}},
                  .refusal = "Истекло время запуска CPU. Лог: ",
                  .log_tail_holds = "listening on http://127.0.0.1:",
                  // One question waits out its 5-second time-out; the deadline ends the rest.
                  .within = 8s},
        StartCase{.name = "ExitsAtOnceWithCode3",
                  .script = {{"exit_after_ms", 0}, {"exit_code", 3}, {"exit_lines", {"boom"}}},
                  .refusal = "Сервер модели (CPU) завершился с кодом 3. Лог: ",
                  .log_tail_holds = " E boom"},
        StartCase{.name = "AnOlderBuildRefusesAFlag",
                  .script = {{"refuse_flags", {"--reasoning"}}},
                  .refusal = "Сервер модели (CPU) завершился с кодом 1. Лог: ",
                  .log_tail_holds = "Из журнала: error: invalid argument: --reasoning"},
        StartCase{.name = "PortAlreadyServesOurAlias",
                  .script = core::Json::object(),
                  .refusal = "Порт ",
                  .another_server = true},
        StartCase{.name = "PortServesAnotherAlias",
                  .script = core::Json::object(),
                  .refusal = "Порт ",
                  .another_server = true,
                  .outside_alias = "someone-else"},
        StartCase{.name = "PortHeldByAnotherProgram",
                  .script = core::Json::object(),
                  .refusal = "Порт ",
                  .another_server = true,
                  .outside_alias = ""},
        // How soon the sentence comes is measured by bench/model_host_port.
        StartCase{.name = "PortHeldByASilentListener",
                  .script = core::Json::object(),
                  .refusal = "Порт ",
                  .within = 30s,
                  .another_server = true,
                  .outside_alias = "",
                  .silent = true},
        StartCase{.name = "VulkanRunWithDeviceBuffers",
                  .script = DEVICE_VULKAN,
                  .backend = "vulkan",
                  .statuses = {"Запускаю локальную модель · VULKAN…",
                               "Подтверждено CUDA/Vulkan ускорение: GPU: 3 слоёв, 16 МиБ весов "
                               "на устройстве",
                               "ИИ 4B запущен · VULKAN · локально"}},
        StartCase{.name = "CudaRunWithDeviceBuffers",
                  .script = DEVICE_CUDA,
                  .backend = "cuda",
                  .statuses = {"Запускаю локальную модель · CUDA…",
                               "Подтверждено CUDA/Vulkan ускорение: GPU: 3 слоёв, 16 МиБ весов "
                               "на устройстве",
                               "ИИ 4B запущен · CUDA · локально"}},
        StartCase{.name = "GpuCapableBackendWithoutADevice",
                  .script = {{"gpu", "no_device"}},
                  .backend = "vulkan",
                  .refusal = "Сервер запустился, но GPU не подтверждён. Нет подтверждения "
                             "размещения весов на GPU.",
                  .log_tail_holds = "Последние строки подробного журнала сервера модели: "},
        StartCase{.name = "AnotherKindsDevice",
                  .script = DEVICE_VULKAN,
                  .backend = "cuda",
                  .refusal = "Сервер запустился, но GPU не подтверждён.",
                  .log_tail_holds = "Vulkan0 model buffer size"},
        StartCase{.name = "EvidenceArrivingLate",
                  .script = {{"gpu", "device"}, {"evidence_delay_ms", 150}},
                  .backend = "cuda",
                  .statuses = {"Запускаю локальную модель · CUDA…",
                               "Подтверждено CUDA/Vulkan ускорение: GPU: 3 слоёв, 16 МиБ весов "
                               "на устройстве",
                               "ИИ 4B запущен · CUDA · локально"}},
        StartCase{.name = "DiesDuringTheEvidenceWait",
                  .script = {{"gpu", "device"},
                             {"evidence_delay_ms", 60000},
                             {"exit_after_ms", 300},
                             {"exit_code", 0}},
                  .backend = "cuda",
                  .refusal = "Сервер запустился, но GPU не подтверждён.",
                  .log_tail_holds = "listening on",
                  .evidence_interval = 500ms,
                  .within = 2500ms}),
    [](const auto& param) { return param.param.name; });

TEST(ReadinessPause, ShortQuestionsFirstThenOnceASecond) {
    // This test has no fixture to prepare the seams, so it clears values that an earlier test may
    // have left.
    model_host::seams::reset();
    std::vector<long long> pauses;
    for (int round = 0; round < 8; ++round) {
        // The pause doubles from 50 ms and is capped at one second: round 4 gives 800, and round 5
        // would give 1600 but gives 1000.
        pauses.push_back(model_host::_readiness_pause(round).count());
    }
    EXPECT_EQ(pauses, (std::vector<long long>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
    // A late round must still give the cap; doubling 239 times would overflow any integer type
    // used here.
    EXPECT_EQ(model_host::_readiness_pause(239).count(), 1000);
    // A set interval replaces the whole schedule, so round 7 gives 20 and not 1000.
    model_host::seams::current().readiness_interval = 20ms;
    EXPECT_EQ(model_host::_readiness_pause(7).count(), 20);
    // Puts the seams back, so the 20 ms interval does not reach tests that run later in the same
    // process.
    model_host::seams::reset();
}

} // namespace
