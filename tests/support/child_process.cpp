/*
 * Starts a child program on three pipes with posix_spawn and lets a test talk to it from one
 * thread. Input is written straight to its pipe, while standard output collects in a buffer from
 * which read_line and read_rest take their text. Standard error is drained on the side during each
 * wait for output or for the exit, so a talkative child does not block on a full error pipe.
 * Output larger than its pipe holds has to be read before wait, which drains only standard error.
 */
#include "child_process.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

// Returns the read end first, as pipe2 does. Both ends are close-on-exec: if the child inherited
// the write end of its own input, it would never see that input end.
std::pair<core::UniqueFd, core::UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        core::throw_os_error(errno);
    }
    return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();

    // Keyed by name, so an entry of `environment` replaces the inherited one instead of standing
    // beside it.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables) {
        env_texts.push_back(name + "=" + value);
    }
    // Pointers are taken only once env_texts is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. The same holds for argv below.
    std::vector<char*> env_pointers;
    for (auto& text : env_texts) {
        env_pointers.push_back(text.data());
    }
    env_pointers.push_back(nullptr);
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0 to 2 survive the exec
    // while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // posix_spawn returns the error number itself rather than setting errno, and does not search
    // PATH for `program`.
    const int failed =
        ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        core::throw_os_error(failed, program);
    }
    // Only the parent's ends are kept. The child's ends go with the locals, so reading reaches the
    // end of output once the child's own copies are closed.
    m_input = std::move(in_write);
    m_output = std::move(out_read);
    m_errors = std::move(err_read);
    ::fcntl(m_errors.get(), F_SETFL, O_NONBLOCK);
}

// Closing the input first lets a child that reads to the end of its input finish by itself. After
// 3 seconds it is killed, and the second wait reaps it. With a status already known the pid is no
// longer ours and must not be signalled.
ChildProcess::~ChildProcess() {
    m_input.reset();
    if (!m_status) {
        if (!wait(std::chrono::milliseconds(3000))) {
            ::kill(m_pid, SIGKILL);
            wait(std::chrono::milliseconds(3000));
        }
    }
}

bool ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the bytes, so the rest is offered again, blocking while the
        // pipe is full. After a false result some bytes may already have gone out.
        const ssize_t wrote = ::write(m_input.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void ChildProcess::close_input() {
    m_input.reset();
}

// Appends at most one chunk to the output buffer. False means either that the deadline passed or
// that the output ended; m_output_ended records the second case and makes later calls return at
// once.
bool ChildProcess::fill_output(std::chrono::steady_clock::time_point deadline) {
    if (m_output_ended) {
        return false;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{m_output.get(), POLLIN, 0};
        // Waits in slices of at most 200 ms so that standard error is drained even while standard
        // output is silent. A slice without data goes back to the deadline check.
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        drain_errors();
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::read(m_output.get(), chunk, sizeof chunk);
        if (got <= 0) {
            m_output_ended = true;
            return false;
        }
        m_output_buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the pipe, so complete lines already received are returned
        // even after the output ended. An unfinished last line stays for read_rest: "a\nb" yields
        // "a", then nothing, with "b" left over.
        const auto newline = m_output_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_output_buffer.substr(0, newline);
            m_output_buffer.erase(0, newline + 1);
            return line;
        }
        if (!fill_output(deadline)) {
            return std::nullopt;
        }
    }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill_output(deadline)) {
    }
    // A timeout also returns what has arrived so far, and the exchange leaves the buffer empty for
    // later calls.
    return std::exchange(m_output_buffer, {});
}

void ChildProcess::drain_errors() {
    char chunk[65536];
    for (;;) {
        // The constructor made this descriptor non-blocking, so an empty pipe gives -1 here
        // instead of holding up the caller.
        const ssize_t got = ::read(m_errors.get(), chunk, sizeof chunk);
        if (got <= 0) {
            return;
        }
        m_error_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string ChildProcess::error_text() {
    drain_errors();
    return m_error_buffer;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so its status is kept and later calls answer from it.
    if (m_status) {
        return m_status;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const int result = ::waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid) {
            // An exit code of 3 is stored as 3, an end by SIGKILL as -9.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            drain_errors();
            return m_status;
        }
        // Checked after waitpid, so even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        drain_errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::send_signal(int signal) {
    ::kill(m_pid, signal);
}

} // namespace test_support
