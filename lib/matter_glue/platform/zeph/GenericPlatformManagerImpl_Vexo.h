// The platform manager's runtime layer: the stack lock (a mutex), the event queue (a message
// queue of device events) and the event loop that also serves the system layer's platform
// timer. Definitions in GenericPlatformManagerImpl_Vexo.ipp, instantiated by the manager.
#pragma once

#include <atomic>
#include <cstdint>

#include "matter/platform/internal/GenericPlatformManagerImpl.h"
#include "matter_glue/platform/zeph/SystemTimeSupport.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace chip::DeviceLayer::Internal {

template <class ImplClass>
class GenericPlatformManagerImpl_Vexo : public GenericPlatformManagerImpl<ImplClass> {
public:
    // Arms the platform timer for `delay` (the loop then waits at most that long).
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout delay);

protected:
    // Creates the lock and the queue, then the generic part's start.
    CHIP_ERROR _InitChipStack();
    void _LockChipStack();
    void _UnlockChipStack();
    bool _IsChipStackLockedByCurrentThread() const;
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event);
    void _RunEventLoop();
    // The lock exists from the start of the stack's start (the storage's clean-up thread may take it).
    void CreateChipStackLock();
    // Forgets the runtime's objects without freeing them (tests: they went away with the last boot).
    void ForgetRuntimeObjects();

    System::Clock::TimeOutRecord mNextTimerBaseTime{};
    uint32_t mNextTimerDurationTicks = 0;
    bool mChipTimerActive = false;
    VexoThreadId mEventLoopTask = nullptr;
    VexoMutex* mChipStackLock = nullptr;
    VexoMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};

private:
    ImplClass* Impl() { return static_cast<ImplClass*>(this); }
};

} // namespace chip::DeviceLayer::Internal
