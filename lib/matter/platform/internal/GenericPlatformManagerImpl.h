// The platform manager's generic part: the stack's start after the platform's own steps, the
// list of event handlers, event dispatch and work scheduling. A platform layer derives its
// manager from it (through its own runtime layer) and instantiates the definitions in
// GenericPlatformManagerImpl.ipp.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/platform/PlatformManager.h"

namespace chip::DeviceLayer::Internal {

// Supplied by the platform: the random source is usable (the stack does not start without).
CHIP_ERROR InitEntropy();

template <class ImplClass>
class GenericPlatformManagerImpl {
protected:
    struct AppEventHandler {
        AppEventHandler* Next;
        EventHandlerFunct Handler; // null once removed while handlers were being called
        intptr_t Arg;
    };

    // Entropy, the system layer, the configuration manager, UDP and the connectivity manager,
    // in that order; the first failure is logged and returned.
    CHIP_ERROR _InitChipStack();
    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg);
    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg);
    CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg);
    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg);
    void _DispatchEvent(const ChipDeviceEvent* event);
    // Forgets the handler list without freeing it (tests: the heap went away with the last boot).
    void ForgetEventHandlers() {
        mAppEventHandlerList = nullptr;
        mDispatchDepth = 0;
        mHandlersRemoved = false;
    }

private:
    ImplClass* Impl() { return static_cast<ImplClass*>(this); }
    void DispatchEventToDeviceLayer(const ChipDeviceEvent* event);
    void DispatchEventToApplication(const ChipDeviceEvent* event);
    CHIP_ERROR PostWork(AsyncWorkFunct workFunct, intptr_t arg);

    AppEventHandler* mAppEventHandlerList = nullptr;
    // Handlers may add or remove handlers while they run: removal is deferred until the
    // outermost dispatch ends, so the walk never steps on a freed entry.
    uint8_t mDispatchDepth = 0;
    bool mHandlersRemoved = false;
};

} // namespace chip::DeviceLayer::Internal
