/*
 * Tests a work counter that throws once its limit is passed, used directly or through
 * charge_work(), which charges the budget installed on the calling thread by the innermost live
 * ScopedWorkBudget.
 */
#include "core/work_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(WorkBudget, RefusesOnlyWhatPassesTheLimit) {
    core::WorkBudget budget(100, "too much");
    budget.charge(60);
    budget.charge(40); // exactly the limit
    EXPECT_EQ(budget.used(), 100u);
    try {
        budget.charge(1);
        FAIL() << "accepted";
    } catch (const core::WorkLimitError& failure) {
        EXPECT_STREQ(failure.what(), "too much");
        EXPECT_EQ(failure.kind(), "WorkLimitError");
    }
    // Once spent it stays spent, and no charge wraps around.
    EXPECT_THROW(budget.charge(0), core::WorkLimitError);
    core::WorkBudget small(10, "x");
    EXPECT_THROW(small.charge(~std::uint64_t{0}), core::WorkLimitError);
}

TEST(WorkBudget, ChargesTheBudgetOfThisThreadOnly) {
    core::charge_work(1u << 30); // none installed: nothing happens
    core::WorkBudget outer(10, "outer");
    core::WorkBudget inner(1000, "inner");
    {
        const core::ScopedWorkBudget scoped(outer);
        {
            const core::ScopedWorkBudget nested(inner);
            core::charge_work(500);
            // The new thread has no budget installed, so this charge neither throws nor reaches
            // `inner`.
            std::thread([] { core::charge_work(1u << 30); }).join();
        }
        // Leaving the inner block makes `outer` current again.
        EXPECT_THROW(core::charge_work(11), core::WorkLimitError);
    }
    EXPECT_EQ(inner.used(), 500u);
    // A refused charge is still counted: 0 + 11, although the limit is 10.
    EXPECT_EQ(outer.used(), 11u);
    core::charge_work(1u << 30);
}

} // namespace
