// The platform manager of this device: the stack's start in order (storage first, then clocks,
// the random source, the runtime layer and the generic part), the hourly count of operational
// hours, and the random source of the elliptic-curve code.
#pragma once

#include <cstdint>

#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/zeph/GenericPlatformManagerImpl_Vexo.h"

// The random source handed to the elliptic-curve code: size bytes into dest; size on success,
// 0 on failure.
extern "C" int uECC_RNG_Function(uint8_t* dest, unsigned size);

namespace chip::DeviceLayer {

class PlatformManagerImpl final : public PlatformManager,
                                  public Internal::GenericPlatformManagerImpl_Vexo<PlatformManagerImpl> {
    friend class PlatformManager;
    friend class Internal::GenericPlatformManagerImpl<PlatformManagerImpl>;
    friend class Internal::GenericPlatformManagerImpl_Vexo<PlatformManagerImpl>;

public:
    // Guards the random generator between the Matter thread and other users of the
    // elliptic-curve code.
    static VexoMutex* rngMutexHandle;

    static void UpdateOperationalHours(System::Layer* systemLayer, void* appState);
    System::Clock::Timestamp GetStartTime() const { return mStartTime; }

    // Forgets the runtime's objects and handlers of a previous boot (tests).
    void ResetForTesting();

private:
    CHIP_ERROR _InitChipStack();

    System::Clock::Timestamp mStartTime{};

    static PlatformManagerImpl sInstance;
    friend PlatformManager& PlatformMgr();
    friend PlatformManagerImpl& PlatformMgrImpl();
};

} // namespace chip::DeviceLayer
