// A child program with pipes on its standard input, output and error, for tests that
// drive the built programs over real pipes.
#pragma once

#include "core/handles.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    // Starts `program` with `arguments`; `environment` entries are added to (or, with an
    // empty value, removed from) the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments = {},
                 const std::map<std::string, std::string>& environment = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const noexcept { return m_pid; }

    // Writes bytes to the child's standard input; false when the pipe is closed.
    bool write(const std::string& bytes);
    void close_input();

    // The next line of standard output without its line feed, or nothing when the
    // output ended or `timeout` passed.
    std::optional<std::string>
    read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything the child wrote to standard output after the lines already read, up to
    // its end (waits at most `timeout`).
    std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything the child wrote to standard error so far (and up to its end once exited).
    std::string error_text();

    // Waits for the child to end; its exit status, or nothing on timeout (or a signal:
    // then -signal).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void send_signal(int signal);

private:
    bool fill_output(std::chrono::steady_clock::time_point deadline);
    void drain_errors();

    int m_pid = -1;
    core::UniqueFd m_input;
    core::UniqueFd m_output;
    core::UniqueFd m_errors;
    std::string m_output_buffer;
    std::string m_error_buffer;
    bool m_output_ended = false;
    std::optional<int> m_status;
};

} // namespace test_support
