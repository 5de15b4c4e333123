// A thread-safe flag: set by the reader thread, tested by the session's progress calls.
#pragma once

#include <atomic>

namespace engine_service {

class CancelEvent {
public:
    void set() noexcept { m_set.store(true, std::memory_order_release); }
    void clear() noexcept { m_set.store(false, std::memory_order_release); }
    bool is_set() const noexcept { return m_set.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_set{false};
};

} // namespace engine_service
