#include "line_source.hpp"
#include "engine_service/engine_service.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace engine_service {

bool LineSource::fill() {
    if (m_ended) {
        return false;
    }
    // Drop consumed bytes so the buffer never holds much more than one line.
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    for (;;) {
        pollfd watched[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
        const int ready = ::poll(watched, m_stop_fd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            core::throw_os_error(errno);
        }
        if (m_stop_fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            m_ended = true;
            return false;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            core::throw_os_error(errno);
        }
        if (got == 0) {
            m_ended = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> LineSource::read_line(std::size_t limit) {
    std::size_t searched = m_start;
    for (;;) {
        const std::size_t newline = m_buffer.find('\n', searched);
        if (newline != std::string::npos && newline - m_start + 1 <= limit) {
            std::string line = m_buffer.substr(m_start, newline + 1 - m_start);
            m_start = newline + 1;
            return line;
        }
        if (m_buffer.size() - m_start > limit) {
            // Oversized: hand back limit + 1 bytes; the rest of the line stays unread.
            std::string line = m_buffer.substr(m_start, limit + 1);
            m_start += limit + 1;
            return line;
        }
        searched = m_buffer.size();
        const std::size_t offset = m_start;
        if (!fill()) {
            if (m_buffer.size() > m_start) {
                std::string line = m_buffer.substr(m_start);
                m_start = m_buffer.size();
                return line;
            }
            return std::nullopt;
        }
        searched -= offset; // fill() moved the unread bytes to the front
    }
}

std::optional<core::Json> _load_line(LineSource& stream, core::LargeIntegers* large_integers) {
    std::optional<std::string> line = stream.read_line(MAX_LINE_BYTES);
    if (!line) {
        return std::nullopt;
    }
    if (line->size() > MAX_LINE_BYTES) {
        throw core::ValueError("Сообщение превышает допустимый размер.");
    }
    // Bounded nesting and linear time in the number of keys: a hostile line is refused or
    // read quickly, so cancel and shutdown behind it still get through.
    core::Json value = core::parse_json(*line, large_integers);
    if (!value.is_object()) {
        throw core::ValueError("Сообщение должно быть объектом JSON.");
    }
    return value;
}

} // namespace engine_service
