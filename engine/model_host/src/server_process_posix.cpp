// Child processes on POSIX: fork and exec with everything the child needs prepared
// before the fork, since only async-signal-safe calls are allowed between the two.
#include "model_host/server_process.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace model_host {

namespace {

// Builds the null-terminated array that execve expects. The entries point into `texts`, which must
// therefore outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Folds both ways of ending into one number: exit code 3 gives 3, death by SIGKILL (signal 9)
// gives -9.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

// Marks every descriptor from 3 up close-on-exec, so exec leaves the child only 0-2 (the
// pipe that reports a failed exec is already close-on-exec and stays usable until then).
void mark_close_on_exec_from_3(int highest) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
    // One call covers the whole range. It fails where the kernel lacks the call or the flag, and
    // then the loop below marks descriptors one by one up to `highest`, passing over numbers that
    // are not open.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd <= highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

void write_errno_and_exit(int pipe_fd) noexcept {
    // Saved before another call can change errno. The few bytes written are below the pipe's
    // atomic limit, so the parent reads the whole number or nothing. _exit skips the exit handlers
    // and stdio buffers copied from the parent, which must not run twice.
    const int code = errno;
    [[maybe_unused]] const ssize_t written = ::write(pipe_fd, &code, sizeof code);
    ::_exit(127);
}

} // namespace

// Returns once the child has got through exec, or throws the error that stopped it. The report
// pipe tells the two apart: a successful exec closes its write end and the parent reads end of
// file, while a failed step sends its errno first. Descriptors in `options` stay the caller's to
// close; the returned object owns the child and kills it when destroyed.
ServerProcess ServerProcess::spawn(const SpawnOptions& options) {
    std::vector<std::string> argument_texts;
    argument_texts.push_back(options.program.string());
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment_texts;
    // A given environment replaces the inherited one entirely; it is not merged with it.
    if (options.environment) {
        environment_texts = *options.environment;
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            environment_texts.emplace_back(*entry);
        }
    }
    // execve takes C strings, so an embedded null would silently cut the argument short.
    for (const std::string& text : argument_texts) {
        if (text.find('\0') != std::string::npos) {
            throw core::ValueError("Аргумент программы содержит нулевой символ.");
        }
    }
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);
    const std::string program = options.program.string();
    const std::string folder = options.working_directory.string();

    core::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) {
        core::throw_os_error(errno, "/dev/null");
    }
    core::UniqueFd null_output;
    int output = options.output_fd;
    if (output < 0) {
        null_output.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!null_output) {
            core::throw_os_error(errno, "/dev/null");
        }
        output = null_output.get();
    }
    // Without a descriptor of their own, error messages go wherever the output goes, /dev/null
    // included.
    const int errors = options.error_fd >= 0 ? options.error_fd : output;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        core::throw_os_error(errno);
    }
    core::UniqueFd report_read(report[0]);
    core::UniqueFd report_write(report[1]);
    struct rlimit limit {};
    int highest = 1024;
    // Only the fallback loop uses this bound. A soft limit of 1048576 is cut to 65536 to keep the
    // loop short; an unlimited or unreadable one leaves 1024.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    const pid_t parent = ::getpid();
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t previous_mask;
    // No signal handler of ours may run in the child between fork and exec.
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
    const pid_t child = ::fork();
    if (child == 0) {
#ifdef __linux__
        // Has the kernel kill the server when its parent ends. Linux ties this to the thread that
        // forked, so the thread calling spawn must live as long as the server should.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            write_errno_and_exit(report[1]);
        }
        // If the parent ended before the prctl took effect, no death signal will come; a changed
        // parent id reveals that.
        if (::getppid() != parent) {
            ::_exit(127); // the engine already ended
        }
#endif
        // exec resets caught signals but keeps ignored ones ignored, so each is set to default
        // here. It must precede the unmasking below, or a pending signal could run a handler
        // copied from the parent. The calls for SIGKILL and SIGSTOP fail, which does not matter.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &default_action, nullptr);
        }
        if (::dup2(null_input.get(), 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) {
            write_errno_and_exit(report[1]);
        }
        // Runs before exec, so a relative program path is resolved against this folder.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            write_errno_and_exit(report[1]);
        }
        mark_close_on_exec_from_3(highest);
        // The signal mask survives exec; left full, it would make the server deaf to the SIGTERM
        // of terminate().
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        write_errno_and_exit(report[1]);
    }
    // Kept before the mask is restored, since later calls may overwrite errno.
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (child < 0) {
        core::throw_os_error(fork_error, options.program);
    }
    // While the parent holds a write end, the read below would never see end of file and would
    // hang after a successful exec.
    report_write.reset();
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof code)) {
        // The child is already on its way out; reaping it here leaves no zombie, as no
        // ServerProcess will exist to do it.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        core::throw_os_error(code, options.program);
    }
    return ServerProcess(child);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_status(std::exchange(other.m_status, std::nullopt)) {
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended first, since overwriting m_pid would lose the only
        // handle to it.
        abandon();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

ServerProcess::~ServerProcess() {
    abandon();
}

// Kills and reaps a child that is still running, waiting at most 3 seconds so that a destructor
// cannot hang. With a stored status nothing is signalled: that pid is free again and may belong to
// another process.
void ServerProcess::abandon() noexcept {
    if (m_pid <= 0 || m_status) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

// Asks without blocking; nothing means still running, or no process held. The status is stored
// because the system hands it out only once, and later calls answer from the store.
std::optional<int> ServerProcess::poll() {
    if (m_status || m_pid <= 0) {
        return m_status;
    }
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(m_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid) {
        m_status = decode_status(status);
    } else if (result < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored): it has ended, its status is lost.
        m_status = -1;
    }
    return m_status;
}

void ServerProcess::terminate() {
    // Until it is reaped, an ended child keeps its pid, so after an empty poll() the signal cannot
    // reach a stranger. The signal is only a request; wait() collects the result.
    if (poll()) {
        return;
    }
    if (::kill(m_pid, SIGTERM) != 0) {
        core::throw_os_error(errno);
    }
}

void ServerProcess::kill() {
    if (poll()) {
        return;
    }
    if (::kill(m_pid, SIGKILL) != 0) {
        core::throw_os_error(errno);
    }
}

// Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms, the last one cut to the time left. The
// status is checked before the deadline, so a zero time-out still gets one look. TimeoutExpired
// leaves the process running and still owned.
int ServerProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (const std::optional<int> status = poll()) {
            return *status;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            throw core::TimeoutExpired("Процесс " + std::to_string(m_pid) + " не завершился за " +
                                       std::to_string(timeout.count()) + " мс.");
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace model_host
