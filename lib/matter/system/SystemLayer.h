// The stack's timers and deferred work: one-shot timers identified by their (callback,
// argument) pair, multiplexed by the platform onto one platform timer. Every call is made on
// the Matter thread or under the stack lock.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip::System {

class Layer;

using TimerCompleteCallback = void (*)(Layer* aLayer, void* appState);

class Layer {
public:
    Layer() = default;
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;

    // Starting a pair that is already pending restarts it with the new delay.
    virtual CHIP_ERROR StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    // Restarts the pair with aDelay only when less than aDelay remains (or it is not pending).
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual void CancelTimer(TimerCompleteCallback aComplete, void* aAppState) = 0;
    // Runs aComplete(this, aAppState) on the Matter thread as soon as it gets to it.
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) = 0;
};

} // namespace chip::System
