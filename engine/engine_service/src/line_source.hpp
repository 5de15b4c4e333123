// Reads request lines from a descriptor with a bound on the bytes held for one line,
// and wakes up when the engine is asked to stop.
#pragma once

#include "core/handles.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace engine_service {

class LineSource {
public:
    // Reads from `fd`; `stop_fd` (or -1) becoming readable counts as the end of input.
    LineSource(int fd, int stop_fd) noexcept : m_fd(fd), m_stop_fd(stop_fd) {}

    // The next line with its line feed (the last line may lack it), or nothing at the
    // end of input. More than `limit` bytes without a line feed: returns `limit + 1`
    // bytes and reads no further (the caller refuses the line).
    std::optional<std::string> read_line(std::size_t limit);

private:
    // Reads more bytes into the buffer; false at the end of input or on a stop request.
    bool fill();

    int m_fd;
    int m_stop_fd;
    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_ended = false;
};

} // namespace engine_service
