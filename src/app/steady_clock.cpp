/*
 * Turns performance counter readings into nanoseconds, asking for the frequency on each call.
 */
#include "app/steady_clock.h"

#include <windows.h>

std::int64_t counter_to_ns(std::int64_t counter, std::int64_t frequency)
{
    const std::int64_t ns_per_second = 1000000000;
    // The usual frequency on current Windows: one tick is 100 ns exactly.
    if (frequency == 10000000)
        return counter * 100;
    // Whole seconds first, then the remainder: 7000000 ticks at 3000000 Hz give 2000000000 +
    // 333333333 ns, rounded down.
    return counter / frequency * ns_per_second + counter % frequency * ns_per_second / frequency;
}

std::int64_t steady_ns()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return counter_to_ns(counter.QuadPart, frequency.QuadPart);
}
