// A bound on the bytes one task may decode (inflate, decompress, hex-decode), shared by
// the layers below it without being passed through each of them: a small input that
// unpacks to gigabytes is stopped once its budget is spent, however many members or
// carriers it spreads them over.
#pragma once

#include "core/errors.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace core {

// The task's input holds more decoded data than its budget allows. Not a ValueError or a
// RuntimeError: no per-member or per-carrier rule takes it, the whole task ends.
ONDRIVEL_ERROR_KIND(WorkLimitError, Error);

class WorkBudget {
public:
    // `limit` bytes in all; `message` is the sentence of the WorkLimitError.
    WorkBudget(std::uint64_t limit, std::string message)
        : m_limit(limit), m_message(std::move(message)) {}

    // Counts `bytes` as decoded; raises WorkLimitError once the total passes the limit.
    // Safe from several threads.
    void charge(std::uint64_t bytes);
    std::uint64_t used() const noexcept { return m_used.load(); }

private:
    std::atomic<std::uint64_t> m_used{0};
    std::uint64_t m_limit;
    std::string m_message;
};

// Makes `budget` the one that charge_work() uses on this thread while the object lives;
// the previous one comes back after it.
class ScopedWorkBudget {
public:
    explicit ScopedWorkBudget(WorkBudget& budget) noexcept;
    ScopedWorkBudget(const ScopedWorkBudget&) = delete;
    ScopedWorkBudget& operator=(const ScopedWorkBudget&) = delete;
    ~ScopedWorkBudget();

private:
    WorkBudget* m_previous;
};

// Charges the budget installed on this thread; nothing happens without one. Raises
// WorkLimitError.
void charge_work(std::uint64_t bytes);

} // namespace core
