/*
 * Splits a job into numbered parts that pool threads and the asking thread claim from one counter
 * under a mutex, released while a part runs. run() publishes the job, takes parts itself, then
 * waits for those still running. Failures are kept per part and rethrown only after that wait.
 */
#include "part_pool.hpp"

#include <system_error>

namespace engine_service {

PartPool::PartPool(std::size_t threads) {
    m_threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { serve(); });
        }
    } catch (const std::system_error&) {
        // The threads started so far serve; the asking thread does the rest.
    }
}

PartPool::~PartPool() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_started.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void PartPool::run(std::size_t parts, const std::function<void(std::size_t)>& work) {
    std::unique_lock lock(m_mutex);
    m_work = &work;
    m_parts = parts;
    m_next = 0;
    m_failures.assign(parts, nullptr);
    ++m_job;
    // With one part the asking thread can take it itself, so no thread is woken.
    if (parts > 1) {
        m_started.notify_all();
    }
    take_parts(lock);
    // No part is left to claim here, so zero running means nothing still uses the caller's `work`.
    m_ended.wait(lock, [&] { return m_running == 0; });
    m_work = nullptr;
    for (const std::exception_ptr& failure : m_failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void PartPool::serve() {
    std::unique_lock lock(m_mutex);
    std::uint64_t seen = 0;
    for (;;) {
        m_started.wait(lock, [&] { return m_stopping || (m_job != seen && m_next < m_parts); });
        if (m_stopping) {
            return;
        }
        seen = m_job;
        take_parts(lock);
    }
}

void PartPool::take_parts(std::unique_lock<std::mutex>& lock) {
    while (m_work != nullptr && m_next < m_parts) {
        const std::size_t part = m_next++;
        ++m_running;
        const std::function<void(std::size_t)>& work = *m_work;
        lock.unlock();
        try {
            work(part);
        } catch (...) {
            // Each part writes only its own slot, so this needs no lock.
            m_failures[part] = std::current_exception();
        }
        lock.lock();
        if (--m_running == 0 && m_next >= m_parts) {
            m_ended.notify_all();
        }
    }
}

} // namespace engine_service
