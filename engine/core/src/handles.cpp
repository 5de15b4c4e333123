/*
 * Closes owned descriptors: reset() ignores a failure, close() raises it.
 */
#include "core/handles.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

void UniqueFd::close() {
    // Ownership ends before the call, so a throw cannot lead to a second close.
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        throw_os_error(errno);
    }
}

} // namespace core
