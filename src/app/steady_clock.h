// Nanoseconds of the performance counter, the monotonic clock the window
// watch measures its time limit with.
#pragma once

#include <cstdint>

// The time `counter` ticks of a counter running at `frequency` ticks per
// second stand for, without overflowing where counter * 10^9 would.
std::int64_t counter_to_ns(std::int64_t counter, std::int64_t frequency);

std::int64_t steady_ns();
