// The platform's clocks: monotonic time from the kernel's tick counter (extended to 64 bits by
// counting its wrap-arounds) and real time kept as an offset from it.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip::System::Clock {

// A kernel time-out record: when a wait began, as tick-counter wraps and tick count.
struct TimeOutRecord {
    uint32_t overflows;
    uint32_t tick;
};

// Starts the record now.
void SetTimeOutState(TimeOutRecord& record);
// Whether ticksToWait have passed since the record; if not, reduces ticksToWait by the time
// that passed and restarts the record now.
bool CheckForTimeOut(TimeOutRecord& record, uint32_t& ticksToWait);

uint64_t get_ticks_since_boot();
uint64_t GetClock_Monotonic();      // microseconds
uint64_t GetClock_MonotonicMS();    // milliseconds
uint64_t GetClock_MonotonicHiRes(); // microseconds
// Real time starts at the Matter epoch (2000-01-01 00:00:00 UTC).
CHIP_ERROR InitClock_RealTime();

extern ClockImpl gClockImpl;

namespace Internal {
// Forgets the wrap count and real time (tests: a new boot).
void ResetClockForTesting();
} // namespace Internal

} // namespace chip::System::Clock
