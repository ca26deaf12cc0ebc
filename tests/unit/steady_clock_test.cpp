// Counter ticks to nanoseconds, where counter * 10^9 would overflow.
#include "app/steady_clock.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// Checks that counter_to_ns scales ticks to nanoseconds and drops the fraction, and that steady_ns
// advances at the rate of real time.
struct reading {
    std::int64_t frequency;
    std::int64_t counter;
    std::int64_t ns;
};

TEST(SteadyClock, ConvertsCounterToNanosecondsExactly)
{
    // At 3000000 Hz a tick lasts 333.33 ns, expected as 333; 2999999 ticks give 999999666, not
    // 999999667.
    const reading readings[] = {
        {10000000, 0, 0},
        {10000000, 1, 100},
        {10000000, 92233720368547758, 9223372036854775800},
        {3000000, 1, 333},
        {3000000, 2999999, 999999666},
        {3000000, 7000000000001, 2333333333333666},
        {1000000000, 1, 1},
        {1000000000, 9223372036854775807, 9223372036854775807},
        {2400000000, 7200000000123, 3000000000051},
    };
    for (const reading& r : readings)
        EXPECT_EQ(counter_to_ns(r.counter, r.frequency), r.ns) << r.counter << " ticks at " << r.frequency << " Hz";
}

TEST(SteadyClock, FollowsRealTime)
{
    std::int64_t before = steady_ns();
    Sleep(20);
    std::int64_t after = steady_ns();
    // Sleep may wake slightly early, so 15 ms is enough.
    EXPECT_GE(after - before, 15000000);
    EXPECT_LT(after - before, 2000000000);
}

}  // namespace
