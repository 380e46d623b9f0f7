// The stack's clocks: monotonic time since boot and real (calendar) time, as durations.
// The platform supplies ClockImpl; code reaches the clock in use through SystemClock().
#pragma once

#include <chrono>
#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip::System::Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Seconds64 = std::chrono::duration<uint64_t>;

// A point on the monotonic clock (milliseconds since boot) and a delay of a timer.
using Timestamp = Milliseconds64;
using Timeout = Milliseconds32;

constexpr Timeout kZero{0};

// Unix time of 2000-01-01 00:00:00 UTC, the start of the Matter epoch.
constexpr Seconds64 kChipEpochSecondsSinceUnixEpoch{946684800};

class ClockBase {
public:
    virtual ~ClockBase() = default;

    Timestamp GetMonotonicTimestamp() { return GetMonotonicMilliseconds64(); }
    virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
    virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;

    // Real time since the Unix epoch.
    virtual CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) = 0;
    virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) = 0;
    virtual CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) = 0;
};

// The platform's clock (defined by the platform layer).
class ClockImpl : public ClockBase {
public:
    Microseconds64 GetMonotonicMicroseconds64() override;
    Milliseconds64 GetMonotonicMilliseconds64() override;
    CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) override;
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) override;
    CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) override;
};

namespace Internal {
// The clock in use; the platform's ClockImpl unless a test installed another.
extern ClockBase* gClockBase;
inline void SetSystemClockForTesting(ClockBase* clock) { gClockBase = clock; }
} // namespace Internal

inline ClockBase& SystemClock() { return *Internal::gClockBase; }

} // namespace chip::System::Clock
