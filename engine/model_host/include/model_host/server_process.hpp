// A model server's child process: started from an argument vector (never a shell), tied
// to the engine's life and owned by one handle.
//
// Entry points:
//   ServerProcess::spawn()  starts a program with standard input from the null device
//   poll(), terminate(), kill(), wait()
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace model_host {

struct SpawnOptions {
    std::filesystem::path program{};                       // the program file; no search on PATH
    std::vector<std::string> arguments{};                  // after the program's own name
    std::optional<std::vector<std::string>> environment{}; // "NAME=value"; absent: ours
    int output_fd = -1;                        // standard output and error; -1: null device
    int error_fd = -1;                         // standard error apart; -1: as output_fd
    std::filesystem::path working_directory{}; // empty: ours
};

// One child process. On Linux the child is killed when the thread that started it ends
// (so an engine that is killed takes its servers with it), it inherits no descriptor
// beyond 0-2, and it starts with default signal handling and an empty signal mask.
class ServerProcess {
public:
    // Starts the program. Raises the OSError kind of a failed start (FileNotFoundError
    // for a missing program, PermissionError for one that may not be run).
    static ServerProcess spawn(const SpawnOptions& options);

    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // A child still running is killed and reaped (the wait is bounded).
    ~ServerProcess();

    int pid() const noexcept { return m_pid; }

    // The exit status once the process has ended (a signal's end as minus its number),
    // else nothing. Reaps the process.
    std::optional<int> poll();
    // Asks the process to end (SIGTERM) / ends it (SIGKILL). Nothing once it has been
    // reaped; raises OSError kinds when the signal is refused.
    void terminate();
    void kill();
    // Waits up to `timeout` for the end; returns the exit status. Raises TimeoutExpired.
    int wait(std::chrono::milliseconds timeout);

private:
    explicit ServerProcess(int pid) noexcept : m_pid(pid) {}
    void abandon() noexcept;

    int m_pid = -1;
    std::optional<int> m_status;
};

} // namespace model_host
