// The system layer on the platform manager: a fixed pool of timer nodes, pending timers kept
// sorted by expiry, and one platform timer (the event loop's wait) armed for the earliest.
#pragma once

#include <cstdint>

#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/system/SystemLayer.h"

namespace chip::System {

class LayerImplVexo final : public Layer {
public:
    LayerImplVexo();

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mLayerState == LayerState::kInitialized; }
    CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) override;
    bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) override;
    void CancelTimer(TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) override;

    // Runs the timers that are due (within 1 ms), at most kMaxExpiriesPerPass of them, and
    // arms the platform timer for the rest. Called by the event loop when the platform timer
    // expires.
    CHIP_ERROR HandlePlatformTimer();
    CHIP_ERROR StartPlatformTimer(Clock::Timeout delay);

    static constexpr unsigned kMaxExpiriesPerPass = 32;

    // Forgets every timer (tests: a new boot).
    void ResetForTesting();

private:
    struct TimerNode {
        Clock::Timestamp expiry; // milliseconds since boot
        TimerCompleteCallback onComplete;
        void* appState;
        Layer* layer;
        TimerNode* next;
    };
    enum class LayerState : uint8_t {
        kUninitialized = 0,
        kInitializing = 1,
        kInitialized = 2,
    };

    TimerNode* TakeNode(Clock::Timestamp expiry, TimerCompleteCallback onComplete, void* appState);
    void ReturnNode(TimerNode* node);
    TimerNode* Find(TimerCompleteCallback onComplete, void* appState);
    TimerNode* Remove(TimerCompleteCallback onComplete, void* appState);

    // The pool: a node is in use when it is in the timer list or carried by a scheduled work.
    TimerNode mTimerPool[DeviceLayer::DeviceConfig::kTimerPoolSize] = {};
    TimerNode* mFreeNodes = nullptr;
    TimerNode* mTimerList = nullptr; // sorted by expiry, earliest first
    bool mHandlingTimerComplete = false;
    LayerState mLayerState = LayerState::kUninitialized;
};

// The platform's system layer (chip::DeviceLayer::SystemLayer() returns it).
LayerImplVexo& SystemLayerImpl();

} // namespace chip::System
