// PartPool: a few threads kept for running the parts of one piece of work side by side
// with the thread that asks, for work whose parts are independent and short (a few
// milliseconds): the threads wait between jobs instead of being started for each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine_service {

class PartPool {
public:
    // Starts up to `threads` threads; fewer when the system gives fewer (none at worst:
    // then every part runs on the asking thread).
    explicit PartPool(std::size_t threads);
    PartPool(const PartPool&) = delete;
    PartPool& operator=(const PartPool&) = delete;
    // Stops and joins the threads.
    ~PartPool();

    // Runs `work(part)` for every part in [0, parts), on the pool's threads and on this
    // one, and returns when all have ended; then raises the failure of the first part (by
    // number) that failed. One job at a time.
    void run(std::size_t parts, const std::function<void(std::size_t)>& work);

private:
    void serve();
    // Takes and runs parts of the current job until none is left; `lock` is held on entry
    // and on return.
    void take_parts(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_started;
    std::condition_variable m_ended;
    const std::function<void(std::size_t)>* m_work = nullptr;
    std::size_t m_parts = 0;
    std::size_t m_next = 0;
    std::size_t m_running = 0;
    std::uint64_t m_job = 0;
    bool m_stopping = false;
    std::vector<std::exception_ptr> m_failures;
    std::vector<std::thread> m_threads;
};

} // namespace engine_service
