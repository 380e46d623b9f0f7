// Clocks on the kernel's 32-bit tick counter.
#include "matter_glue/platform/zeph/SystemTimeSupport.h"

#include "vexo/core/kernel.h"

namespace chip::System::Clock {

ClockImpl gClockImpl;

namespace Internal {
ClockBase* gClockBase = &gClockImpl;
} // namespace Internal

namespace {

// Real time at boot, in microseconds since the Unix epoch; 0: never set.
uint64_t sBootTimeUS = 0;
// The tick counter's wraps seen so far, and the count it last showed.
uint32_t sNumOfOverflows = 0;
uint32_t sLastTick = 0;

// Every reader notices a wrap, in a thread or an interrupt, so the count stays right as long as
// something reads the clock once per wrap (49 days; the hourly operational-hours timer does).
TimeOutRecord ReadTimeOutState() {
    VexoCriticalSection critical;
    uint32_t tick = vexo_get_tick();
    if(tick < sLastTick) sNumOfOverflows++;
    sLastTick = tick;
    return TimeOutRecord{sNumOfOverflows, tick};
}

uint64_t Ticks(const TimeOutRecord& record) { return (uint64_t(record.overflows) << 32) | record.tick; }

} // namespace

void SetTimeOutState(TimeOutRecord& record) { record = ReadTimeOutState(); }

bool CheckForTimeOut(TimeOutRecord& record, uint32_t& ticksToWait) {
    TimeOutRecord now = ReadTimeOutState();
    uint64_t elapsed = Ticks(now) - Ticks(record);
    if(elapsed >= ticksToWait) {
        ticksToWait = 0;
        return true;
    }
    ticksToWait -= static_cast<uint32_t>(elapsed);
    record = now;
    return false;
}

uint64_t get_ticks_since_boot() { return Ticks(ReadTimeOutState()); }

uint64_t GetClock_Monotonic() { return get_ticks_since_boot() * 1000000 / vexo_kernel_get_tick_frequency(); }

uint64_t GetClock_MonotonicMS() { return get_ticks_since_boot() * 1000 / vexo_kernel_get_tick_frequency(); }

uint64_t GetClock_MonotonicHiRes() { return GetClock_Monotonic(); }

CHIP_ERROR InitClock_RealTime() {
    return gClockImpl.SetClock_RealTime(Microseconds64(kChipEpochSecondsSinceUnixEpoch));
}

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() { return Microseconds64(GetClock_Monotonic()); }

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() { return Milliseconds64(GetClock_MonotonicMS()); }

// Microsecond real time is not offered; callers use GetClock_RealTimeMS.
CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& aCurTime) {
    VerifyOrReturnError(sBootTimeUS != 0, CHIP_ERROR_REAL_TIME_NOT_SYNCED);
    aCurTime = Milliseconds64((GetClock_Monotonic() + sBootTimeUS) / 1000);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 aNewCurTime) {
    uint64_t now = GetClock_Monotonic();
    // A time before this boot began cannot be real time: it stays unknown.
    sBootTimeUS = aNewCurTime.count() > now ? aNewCurTime.count() - now : 0;
    return CHIP_NO_ERROR;
}

namespace Internal {
void ResetClockForTesting() {
    sBootTimeUS = 0;
    sNumOfOverflows = 0;
    sLastTick = 0;
    gClockBase = &gClockImpl;
}
} // namespace Internal

} // namespace chip::System::Clock
