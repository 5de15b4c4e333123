/*
 * Charges work to the budget installed on the current thread, if there is one; scopes nest, each
 * restoring the previous budget when it ends.
 */
#include "core/work_budget.hpp"

namespace core {

namespace {

thread_local WorkBudget* t_budget = nullptr;

} // namespace

void WorkBudget::charge(std::uint64_t bytes) {
    const std::uint64_t before = m_used.fetch_add(bytes);
    // Subtracting from the limit, once bytes is known to fit, avoids overflow in a sum.
    if (bytes > m_limit || before > m_limit - bytes) {
        throw WorkLimitError(m_message);
    }
}

ScopedWorkBudget::ScopedWorkBudget(WorkBudget& budget) noexcept : m_previous(t_budget) {
    t_budget = &budget;
}

ScopedWorkBudget::~ScopedWorkBudget() {
    t_budget = m_previous;
}

void charge_work(std::uint64_t bytes) {
    if (t_budget != nullptr) {
        t_budget->charge(bytes);
    }
}

} // namespace core
