/*
 * Starts real child processes and checks how they are spawned, stopped and tracked: the
 * descriptors a child receives, the step from SIGTERM to SIGKILL, the registry of servers by model
 * key, and that no server outlives the engine. Registering moves the process handle away, so a
 * test that needs the pid later must read it first. Registry and seams are shared by the whole
 * program, hence the cleanup around each OwnedServers test. The end of the engine itself is
 * watched from outside, through a separate host program.
 */
#include "model_host/owned_servers.hpp"

#include "case_name.hpp"
#include "child_process.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;

bool gone(int pid) {
    return model_host_test::process_gone(pid);
}

// Looks before it checks the clock, so even a limit of zero gets one look. Polling works for
// processes that are not children of this one and so cannot be waited for.
bool gone_within(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class OwnedServers : public testing::Test {
protected:
    OwnedServers() { model_host::seams::reset(); }
    ~OwnedServers() override {
        // Set before the stop so that a leftover which ignores SIGTERM costs 100 ms and not the
        // usual time; the reset below drops the value again.
        model_host::seams::current().terminate_timeout = 100ms;
        try {
            model_host::stop_owned_ai();
        } catch (const core::Error&) {
            // A leftover that outlived the kill is reaped by the handle.
        }
        model_host::seams::reset();
    }

    // Without arguments the child runs until a signal ends it, which the tests of running servers
    // rely on.
    model_host::ServerProcess child(std::vector<std::string> arguments = {}) {
        return model_host::ServerProcess::spawn(
            {.program = FAKE_SERVER_CHILD, .arguments = std::move(arguments)});
    }

    // Starts a child that ignores SIGTERM and waits until it does.
    model_host::ServerProcess stubborn_child() {
        // Each call needs a report name of its own. An older child's report would end the wait at
        // once, and a SIGTERM could then arrive before the new child ignores it.
        const std::filesystem::path report = folder / ("ready-" + std::to_string(m_counter++));
        model_host::ServerProcess process = child({"--ignore-term", "--report", report.string()});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return process;
    }

    test_support::TempDir folder;

private:
    int m_counter = 0;
};

TEST_F(OwnedServers, AChildGetsOnlyTheStandardDescriptorsAndTheNullDeviceAsInput) {
    // A descriptor this process leaks on purpose (no close-on-exec).
    const int leaked = ::open("/dev/null", O_RDONLY);
    // open returns the lowest free number, so 3 or more shows that 0 to 2 are taken and the leaked
    // one can be told from them in the report.
    ASSERT_GE(leaked, 3);
    const std::filesystem::path report = folder / "fds";
    model_host::ServerProcess process = child({"--report", report.string()});
    ::close(leaked);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(model_host_test::read_file(report), "0\n1\n2\n");
    // The link under /proc can be read only while the child lives, so this comes before the
    // terminate.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/fd/0"),
              "/dev/null");
    model_host::_terminate(process);
    // An end by signal is reported as the negative signal number, an ordinary exit as its code,
    // such as the 3 in the tests below.
    EXPECT_EQ(process.poll(), -SIGTERM);
}

TEST_F(OwnedServers, AMissingProgramIsAFileError) {
    EXPECT_THROW(model_host::ServerProcess::spawn({.program = folder / "no-such-server"}),
                 core::FileNotFoundError);
}

TEST_F(OwnedServers, TerminateOfAnEndedProcessReturnsAtOnce) {
    model_host::ServerProcess process = child({"--exit-after-ms", "0"});
    EXPECT_EQ(process.wait(10s), 3);
    const auto started = std::chrono::steady_clock::now();
    model_host::_terminate(process, {.timeout = 5s});
    // One second lies far under the 5 s timeout, so a terminate that waited it out would be
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(process.poll(), 3);
}

TEST_F(OwnedServers, AServerThatIgnoresTerminateIsKilledAfterTheTimeout) {
    model_host::ServerProcess process = stubborn_child();
    const auto started = std::chrono::steady_clock::now();
    model_host::_terminate(process, {.timeout = 300ms});
    // Shows that the child had its full time after SIGTERM; the result -SIGKILL then shows that
    // only the kill ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(process.poll(), -SIGKILL);
}

TEST_F(OwnedServers, EndpointsComeFromTheCatalogueAlone) {
    // This fixture pins no ports, so the catalogue's own ones appear.
    EXPECT_EQ(model_host::endpoint_for("9b"), "http://127.0.0.1:18193");
    EXPECT_EQ(model_host::endpoint_for("4b"), "http://127.0.0.1:18192");
    // Keys must match exactly: "9B" is refused although the message itself writes the names in
    // capitals.
    for (const char* key : {"2b", "9B", ""}) {
        try {
            model_host::endpoint_for(key);
            ADD_FAILURE() << key;
        } catch (const core::ValueError& failure) {
            EXPECT_STREQ(failure.what(), "Поддерживаются модели Qwen3.5: 4B, 9B, 27B.");
        }
    }
}

TEST_F(OwnedServers, RunningBackendWhileItRunsAndAnInertEntryAfterACrash) {
    model_host::stop_model("4b"); // no entry: nothing happens
    model_host::register_owned_server("9b", child(), "cuda");
    model_host::register_owned_server("27b", child({"--exit-after-ms", "0"}), "vulkan");
    EXPECT_EQ(model_host::running_backend("9b"), "CUDA");
    // The handle has moved into the registry, so the wait goes through the entry. Afterwards no
    // backend is running, yet the entry stays until stop_model removes it.
    model_host::owned_server("27b")->process.wait(10s);
    EXPECT_EQ(model_host::running_backend("27b"), std::nullopt);
    // Not alphabetical order, which would put "27b" first.
    EXPECT_EQ(model_host::owned_model_keys(), (std::vector<std::string>{"9b", "27b"}));
    EXPECT_TRUE(model_host::is_owned("27b"));
    model_host::stop_model("27b");
    EXPECT_FALSE(model_host::is_owned("27b"));
    EXPECT_EQ(model_host::running_backend("4b"), std::nullopt);
}

TEST_F(OwnedServers, StopOwnedAiStopsEveryServerAndEmptiesTheRegistry) {
    model_host::seams::current().terminate_timeout = 300ms;
    model_host::ServerProcess first = stubborn_child();
    model_host::ServerProcess second = child();
    const int first_pid = first.pid();
    const int second_pid = second.pid();
    model_host::register_owned_server("9b", std::move(first), "cpu");
    model_host::register_owned_server("27b", std::move(second), "cpu");
    model_host::stop_owned_ai();
    EXPECT_TRUE(model_host::owned_model_keys().empty());
    // Asked without any waiting: both processes must have ended by the time stop_owned_ai returns.
    EXPECT_TRUE(gone(first_pid));
    EXPECT_TRUE(gone(second_pid));
    model_host::stop_owned_ai(); // empty: nothing to do
}

TEST_F(OwnedServers, AStopThatTimesOutDoesNotLeaveTheOthersRunning) {
    // Nothing may wait after the kill, so the stubborn server's stop runs out of time
    // (unless the kernel ends it within the same instant: then the round is repeated).
    model_host::seams::current().terminate_timeout = 50ms;
    model_host::seams::current().kill_wait = 0ms;
    for (int round = 0; round < 20; ++round) {
        // The same keys can be registered in every round because the stop before has emptied the
        // registry.
        model_host::register_owned_server("9b", stubborn_child(), "cpu");
        model_host::ServerProcess polite = child();
        const int polite_pid = polite.pid();
        model_host::register_owned_server("27b", std::move(polite), "cpu");
        try {
            model_host::stop_owned_ai();
        } catch (const core::TimeoutExpired&) {
            // The time-out of one server may surface only after the other was dealt with too: no
            // entry is left and the polite child ends.
            EXPECT_TRUE(model_host::owned_model_keys().empty());
            EXPECT_TRUE(gone_within(polite_pid, 5s));
            return;
        }
    }
    // Skipped and not failed, because the time-out under test did not occur in any round.
    GTEST_SKIP() << "every killed server ended before the first look";
}

struct ExitCase {
    const char* name;
    bool kill_engine;
};

class EngineExit : public testing::TestWithParam<ExitCase> {};

TEST_P(EngineExit, NoOwnedServerOutlivesTheEngine) {
    test_support::ChildProcess host(
        EXIT_HOST, {FAKE_SERVER_CHILD, GetParam().kill_engine ? "wait" : "return"});
    const std::optional<std::string> line = host.read_line(20s);
    ASSERT_TRUE(line) << host.error_text();
    std::istringstream pids(*line);
    int stubborn = 0;
    int polite = 0;
    pids >> stubborn >> polite;
    // A pid that cannot be parsed leaves zero, which is caught here before it is used for a
    // lookup.
    ASSERT_GT(stubborn, 0);
    ASSERT_GT(polite, 0);
    // The server must be alive at this point, or its absence at the end would prove nothing.
    EXPECT_FALSE(gone(stubborn));
    if (GetParam().kill_engine) {
        // SIGKILL cannot be caught, so the host runs no destructors or exit handlers and its
        // servers must end without its help.
        host.send_signal(SIGKILL);
        EXPECT_EQ(host.wait(10s), -SIGKILL);
    } else {
        // Taken before the line that lets the host go on, so the measured time includes the whole
        // stop.
        const auto started = std::chrono::steady_clock::now();
        host.write("\n");
        EXPECT_EQ(host.wait(20s), 0) << host.error_text();
        // The stubborn server was asked, waited for (300 ms here) and then killed.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    // These are the host's children, so their end can only be polled for, and it may come slightly
    // after the host's own.
    EXPECT_TRUE(gone_within(stubborn, 5s));
    EXPECT_TRUE(gone_within(polite, 5s));
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineExit,
                         testing::Values(ExitCase{"OrderlyReturnFromMain", false},
                                         ExitCase{"EngineKilled", true}),
                         [](const auto& row) { return row.param.name; });

} // namespace
