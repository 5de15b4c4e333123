// Work over the members of an archive on a bounded pool of threads, handed back in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace drp_edits::detail {

// The threads a piece of archive work uses: `requested`, or for 0 the hardware's, at most
// `most`; never more than there are items, never fewer than one.
inline std::size_t work_threads(std::size_t requested, std::size_t items, std::size_t most) {
    std::size_t threads = requested;
    if (threads == 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        threads = std::min<std::size_t>(hardware == 0 ? 1 : hardware, most);
    }
    return std::max<std::size_t>(1, std::min(threads, items));
}

// Runs a task for positions 0 to count - 1 on `threads` threads, each position once, at
// most `window` positions ahead of the last one handed over; take() hands the results over
// in position order. Each thread makes its task once (`make_task`, in that thread), so a
// task may own what its thread reads with. After a task fails no further position starts;
// its failure comes out of take() for its position.
template <typename Result> class OrderedWork {
public:
    using Task = std::function<Result(std::size_t position)>;

    OrderedWork(std::size_t count, std::size_t threads, std::size_t window,
                std::function<Task()> make_task)
        : m_results(count), m_failures(count), m_done(count, false), m_window(window),
          m_make_task(std::move(make_task)) {
        m_threads.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { run(); });
        }
    }
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;
    ~OrderedWork() { stop(); }

    // Waits for position `position` and hands its result over, or raises its failure (or,
    // when it never ran because an earlier one failed, that one's).
    Result take(std::size_t position) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done[position] || (m_failed && m_next <= position); });
        m_taken = position + 1;
        if (!m_done[position]) {
            std::rethrow_exception(m_first_failure);
        }
        if (m_failures[position]) {
            std::rethrow_exception(m_failures[position]);
        }
        Result result = std::move(*m_results[position]);
        m_results[position].reset();
        lock.unlock();
        m_changed.notify_all();
        return result;
    }

    // Stops handing out positions and joins the threads (each finishes its task in hand).
    void stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void run() {
        std::optional<Task> task;
        while (true) {
            std::size_t position = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    return m_stopped || m_failed || m_next == m_results.size() ||
                           m_next < m_taken + m_window;
                });
                if (m_stopped || m_failed || m_next == m_results.size()) {
                    return;
                }
                position = m_next++;
            }
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                if (!task) {
                    task.emplace(m_make_task());
                }
                result.emplace((*task)(position));
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(m_mutex);
                m_results[position] = std::move(result);
                m_failures[position] = failure;
                m_done[position] = true;
                if (failure && !m_failed) {
                    m_failed = true;
                    m_first_failure = failure;
                }
            }
            m_changed.notify_all();
        }
    }

    std::vector<std::optional<Result>> m_results;
    std::vector<std::exception_ptr> m_failures;
    std::vector<bool> m_done;
    const std::size_t m_window;
    std::function<Task()> m_make_task;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    std::size_t m_taken = 0;
    bool m_failed = false;
    bool m_stopped = false;
    std::exception_ptr m_first_failure;
    std::vector<std::thread> m_threads;
};

} // namespace drp_edits::detail
