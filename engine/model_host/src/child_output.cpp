/*
 * Runs a short-lived program and collects what it prints, within a time limit and a memory limit.
 * run_child resolves a bare name through find_on_path, starts the process with one pipe for each
 * output stream, and reads both pipes in turn until they end or the deadline passes. KeptBytes
 * bounds what is held of each stream, and as_text makes it valid text at the very end. One
 * deadline covers both the reading and the wait for the exit code.
 */
#include "child_output.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/utf8.hpp"
#include "model_host/server_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace model_host::detail {

namespace {

using Clock = std::chrono::steady_clock;

// 4194304 is 4 * 1024 * 1024, the 4 MiB promised in the header.
constexpr std::size_t KEPT_HEAD = 4194304;
constexpr std::size_t KEPT_TAIL = 4194304;

// One stream's bytes: the first KEPT_HEAD and the last KEPT_TAIL of them.
class KeptBytes {
public:
    // The first chunk that does not fit whole goes to the tail, and m_cut sends all later ones
    // there too, even if they would fit the head. This keeps the bytes in order, at the price of a
    // head that may end slightly short of its limit.
    void append(const char* data, std::size_t size) {
        if (!m_cut && m_head.size() + size <= KEPT_HEAD) {
            m_head.append(data, size);
            return;
        }
        m_cut = true;
        m_tail.append(data, size);
        // Trimming waits until the tail exceeds 8 MiB and then cuts it to 4 MiB, so the costly
        // move of the remaining bytes happens rarely and not on every chunk.
        if (m_tail.size() > 2 * KEPT_TAIL) {
            m_tail.erase(0, m_tail.size() - KEPT_TAIL);
        }
    }
    std::string text() const {
        std::string bytes = m_head;
        if (m_cut) {
            // The parts are joined without a mark for dropped bytes. A stream of 5 MiB still comes
            // back whole, since its tail was never trimmed.
            bytes += m_tail.size() > KEPT_TAIL ? m_tail.substr(m_tail.size() - KEPT_TAIL) : m_tail;
        }
        return bytes;
    }

private:
    std::string m_head;
    std::string m_tail;
    bool m_cut = false;
};

// UTF-8 with replacement and universal line ends, as the host's text mode reads them.
std::string as_text(const std::string& bytes) {
    // Replacement comes after the joining, so a character split between two reads is whole again,
    // and one cut by trimming becomes a replacement character.
    const std::string text = core::utf8_replace_invalid(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" gives "a\nb\nc".
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::pair<core::UniqueFd, core::UniqueFd> make_pipe() {
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs started elsewhere in the process; a stray copy of
    // a write end would hold back the end of the stream. The read end comes first in the pair.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        core::throw_os_error(errno);
    }
    return {core::UniqueFd(ends[0]), core::UniqueFd(ends[1])};
}

} // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest = path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        // Without a colon the count is npos and the whole rest is the last folder. "/a::/b" tries
        // "/a", skips the empty entry and tries "/b".
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            std::error_code code;
            // A folder, or a file without execute permission, does not stop the search; later
            // entries are still tried.
            if (std::filesystem::is_regular_file(candidate, code) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(colon + 1);
    }
}

// Arguments are joined by spaces without quoting, so the text is for reading and cannot be split
// back reliably.
std::string command_text(const ChildRequest& request) {
    std::string text = request.program.string();
    for (const std::string& argument : request.arguments) {
        text += " " + argument;
    }
    return text;
}

ChildOutput run_child(const ChildRequest& request) {
    std::filesystem::path program = request.program;
    // A name with a folder part, such as "./tool", is used as it stands. Only a bare name is
    // searched for, in this process's PATH and not in the one given for the child.
    if (!program.has_parent_path()) {
        const std::optional<std::filesystem::path> found = find_on_path(program.string());
        if (!found) {
            throw core::FileNotFoundError(core::os_error_text(ENOENT, program), ENOENT);
        }
        program = *found;
    }
    auto [output_read, output_write] = make_pipe();
    auto [error_read, error_write] = make_pipe();
    ServerProcess process = ServerProcess::spawn({.program = program,
                                                  .arguments = request.arguments,
                                                  .environment = request.environment,
                                                  .output_fd = output_write.get(),
                                                  .error_fd = error_write.get(),
                                                  .working_directory = request.working_directory});
    // The parent must drop its copies of the write ends after the start. While it held them, the
    // reads would never report the end of the stream.
    output_write.reset();
    error_write.reset();

    KeptBytes kept[2];
    core::UniqueFd* streams[2] = {&output_read, &error_read};
    const Clock::time_point deadline = Clock::now() + request.timeout;
    char buffer[65536];
    while (*streams[0] || *streams[1]) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        // Open streams are packed to the front of the poll list, so this maps a slot back to its
        // stream: once standard output has ended, slot 0 stands for stream 1.
        int which[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (*streams[i]) {
                watched[count] = pollfd{streams[i]->get(), POLLIN, 0};
                which[count] = i;
                ++count;
            }
        }
        const int ready =
            ::poll(watched, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            core::throw_os_error(errno);
        }
        // After an interrupted poll ready is -1 and revents means nothing, so the slots are
        // skipped and the loop polls again.
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // A closed pipe can report POLLHUP without POLLIN. It has to be read as well, because
            // the read returning 0 is what closes the stream here.
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                kept[which[i]].append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[which[i]]->reset();
            }
        }
    }
    // Stays empty if a stream is still open at the deadline, and that counts as a time-out.
    std::optional<int> status;
    if (!*streams[0] && !*streams[1]) {
        // The streams ended: the program has ended or is about to.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        try {
            // The last reads may have used up the time; the max turns a negative rest into a zero
            // wait.
            status = process.wait(std::max(left, std::chrono::milliseconds(0)));
        } catch (const core::TimeoutExpired&) {
            status.reset();
        }
    }
    if (!status) {
        process.kill();
        // Waiting after the kill collects the ended process, so it does not remain as a zombie.
        process.wait(std::chrono::seconds(3));
        // Adding 999 rounds up to whole seconds: 1500 ms is reported as 2, and 25000 ms as 25.
        throw core::TimeoutExpired("Команда «" + command_text(request) + "» не завершилась за " +
                                   std::to_string((request.timeout.count() + 999) / 1000) + " с.");
    }
    return ChildOutput{*status, as_text(kept[0].text()), as_text(kept[1].text())};
}

} // namespace model_host::detail
