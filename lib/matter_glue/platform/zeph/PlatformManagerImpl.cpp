// The platform manager: the stack's start, the stack lock's assertion and the random source of
// the elliptic-curve code.
#include "matter_glue/platform/zeph/PlatformManagerImpl.h"

#include "matter/core/Logging.h"
#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/LockTracker.h"
#include "matter/platform/internal/CryptoDRBG.h"
#include "matter_glue/platform/zeph/GenericPlatformManagerImpl_Vexo.ipp"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"
#include "vexo/core/check.h"

namespace chip::DeviceLayer {

template class Internal::GenericPlatformManagerImpl<PlatformManagerImpl>;
template class Internal::GenericPlatformManagerImpl_Vexo<PlatformManagerImpl>;

PlatformManagerImpl PlatformManagerImpl::sInstance;
VexoMutex* PlatformManagerImpl::rngMutexHandle = nullptr;

PlatformManager& PlatformMgr() { return PlatformManagerImpl::sInstance; }
PlatformManagerImpl& PlatformMgrImpl() { return PlatformManagerImpl::sInstance; }

PlatformManagerImpl* PlatformManager::Impl() { return static_cast<PlatformManagerImpl*>(this); }
const PlatformManagerImpl* PlatformManager::Impl() const { return static_cast<const PlatformManagerImpl*>(this); }

CHIP_ERROR PlatformManager::InitChipStack() { return Impl()->_InitChipStack(); }
void PlatformManager::LockChipStack() { Impl()->_LockChipStack(); }
void PlatformManager::UnlockChipStack() { Impl()->_UnlockChipStack(); }
bool PlatformManager::IsChipStackLockedByCurrentThread() const { return Impl()->_IsChipStackLockedByCurrentThread(); }
void PlatformManager::RunEventLoop() { Impl()->_RunEventLoop(); }
CHIP_ERROR PlatformManager::PostEvent(const ChipDeviceEvent* event) { return Impl()->_PostEvent(event); }
CHIP_ERROR PlatformManager::PostBackgroundEvent(const ChipDeviceEvent* event) { return Impl()->_PostEvent(event); }
CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
    return Impl()->_ScheduleWork(workFunct, arg);
}
CHIP_ERROR PlatformManager::ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) {
    return Impl()->_ScheduleBackgroundWork(workFunct, arg);
}
CHIP_ERROR PlatformManager::AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    return Impl()->_AddEventHandler(handler, arg);
}
void PlatformManager::RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    Impl()->_RemoveEventHandler(handler, arg);
}
void PlatformManager::DispatchEvent(const ChipDeviceEvent* event) { Impl()->_DispatchEvent(event); }

void PlatformManager::PostEventOrDie(const ChipDeviceEvent* event) {
    CHIP_ERROR err = PostEvent(event);
    if(err == CHIP_NO_ERROR) return;
    ChipLogError(DeviceLayer, "Failed to post event %d: %lx", event->Type, static_cast<unsigned long>(err.AsInteger()));
    vexo_crash("Failed to post a Matter device event");
}

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    // The storage's clean-up thread, started by the store, may take the lock at once.
    CreateChipStackLock();
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::InitClock_RealTime());
    if(rngMutexHandle == nullptr) rngMutexHandle = vexo_mutex_alloc(VexoMutexTypeNormal);
    mStartTime = System::Clock::SystemClock().GetMonotonicTimestamp();
    ReturnErrorOnFailure(Internal::GenericPlatformManagerImpl_Vexo<PlatformManagerImpl>::_InitChipStack());
    LockChipStack();
    CHIP_ERROR err = SystemLayer().StartTimer(DeviceConfig::kOperationalHoursPeriod, UpdateOperationalHours, nullptr);
    UnlockChipStack();
    return err;
}

void PlatformManagerImpl::UpdateOperationalHours(System::Layer* systemLayer, void* appState) {
    uint32_t hours = 0;
    if(ConfigurationMgr().GetTotalOperationalHours(hours) == CHIP_NO_ERROR) {
        (void)ConfigurationMgr().StoreTotalOperationalHours(hours + 1);
    } else {
        ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
    }
    (void)systemLayer->StartTimer(DeviceConfig::kOperationalHoursPeriod, UpdateOperationalHours, appState);
}

void PlatformManagerImpl::ResetForTesting() {
    ForgetRuntimeObjects();
    mStartTime = {};
    rngMutexHandle = nullptr;
}

namespace Internal {

// The generator seeds itself; the stack only needs it to answer.
CHIP_ERROR InitEntropy() {
    uint8_t probe[4];
    return Crypto::DRBG_get_bytes(probe, sizeof(probe));
}

} // namespace Internal

} // namespace chip::DeviceLayer

namespace chip::Platform::Internal {

void AssertChipStackLockedByCurrentThread(const char* file, int line) {
    if(DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread()) return;
    ChipLogError(DeviceLayer, "Matter stack lock not held at %s:%d", file, line);
    vexo_crash("Matter stack lock not held by this thread");
}

} // namespace chip::Platform::Internal

extern "C" int uECC_RNG_Function(uint8_t* dest, unsigned size) {
    using chip::DeviceLayer::PlatformManagerImpl;
    vexo_check(PlatformManagerImpl::rngMutexHandle != nullptr);
    vexo_check(vexo_mutex_acquire(PlatformManagerImpl::rngMutexHandle, VexoWaitForever) == VexoStatusOk);
    chip::CHIP_ERROR err = chip::Crypto::DRBG_get_bytes(dest, size);
    vexo_check(vexo_mutex_release(PlatformManagerImpl::rngMutexHandle) == VexoStatusOk);
    return err == CHIP_NO_ERROR ? static_cast<int>(size) : 0;
}
