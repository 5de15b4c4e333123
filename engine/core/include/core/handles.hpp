// Owning wrappers of C handles. Each type owns exactly one handle and closes it once.
#pragma once

#include <utility>

namespace core {

// A POSIX file descriptor; -1 is "none".
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes and reports the result of close(2); raises OSError on failure.
    void close();

private:
    int m_fd = -1;
};

// A generic owner for handles released by a free function (minizip, CURL, zstd, ...).
template <typename T, auto Release> class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(T handle) noexcept : m_handle(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, T{})) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.m_handle, T{}));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    T get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != T{}; }
    T release() noexcept { return std::exchange(m_handle, T{}); }
    void reset(T handle = T{}) noexcept {
        if (m_handle != T{}) {
            Release(m_handle);
        }
        m_handle = handle;
    }

private:
    T m_handle{};
};

} // namespace core
