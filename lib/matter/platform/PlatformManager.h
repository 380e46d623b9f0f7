// The platform manager: start of the stack, its event queue and loop, and the stack lock.
// The stack runs on one thread (the Matter thread, which runs the loop); any other thread
// that calls into it holds the stack lock, and anything may post events.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/system/SystemLayer.h"

namespace chip::DeviceLayer {

class PlatformManagerImpl;

using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

// The public face; the platform's PlatformManagerImpl does the work.
class PlatformManager {
public:
    CHIP_ERROR InitChipStack();
    void LockChipStack();
    void UnlockChipStack();
    bool IsChipStackLockedByCurrentThread() const;

    // Runs the loop on the calling thread (the one that initialised the stack); does not return.
    void RunEventLoop();

    CHIP_ERROR PostEvent(const ChipDeviceEvent* event);
    // For events the stack cannot do without: a failure stops the system.
    void PostEventOrDie(const ChipDeviceEvent* event);
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event);
    // Runs workFunct(arg) on the Matter thread, under the lock; a failure to queue it is logged.
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    template <class Lambda>
    CHIP_ERROR ScheduleLambda(const Lambda& lambda) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kChipLambdaEvent;
        event.LambdaEvent.Initialize(lambda);
        return PostEvent(&event);
    }

    // Handlers of public events, called on the Matter thread, newest first.
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);

    // What the loop does with each event (public for the loop and for tests).
    void DispatchEvent(const ChipDeviceEvent* event);

protected:
    PlatformManager() = default;
    ~PlatformManager() = default;
    PlatformManager(const PlatformManager&) = delete;
    PlatformManager& operator=(const PlatformManager&) = delete;

private:
    PlatformManagerImpl* Impl();
    const PlatformManagerImpl* Impl() const;
};

PlatformManager& PlatformMgr();
PlatformManagerImpl& PlatformMgrImpl();

// The stack's timer layer.
System::Layer& SystemLayer();

} // namespace chip::DeviceLayer
