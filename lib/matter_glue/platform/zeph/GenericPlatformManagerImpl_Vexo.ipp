// Definitions of GenericPlatformManagerImpl_Vexo; included once by the manager.
#pragma once

#include "matter/core/Logging.h"
#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/platform/internal/GenericPlatformManagerImpl.ipp"
#include "matter_glue/platform/zeph/GenericPlatformManagerImpl_Vexo.h"
#include "matter_glue/platform/zeph/SystemLayerImplVexo.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"

namespace chip::DeviceLayer::Internal {

template <class ImplClass>
void GenericPlatformManagerImpl_Vexo<ImplClass>::CreateChipStackLock() {
    if(mChipStackLock == nullptr) mChipStackLock = vexo_mutex_alloc(VexoMutexTypeNormal);
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Vexo<ImplClass>::_InitChipStack() {
    System::Clock::SetTimeOutState(mNextTimerBaseTime);
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    mEventLoopTask = vexo_thread_get_current_id();
    CreateChipStackLock();
    if(mChipEventQueue != nullptr) {
        vexo_check(vexo_message_queue_reset(mChipEventQueue) == VexoStatusOk);
    } else {
        mChipEventQueue = vexo_message_queue_alloc(DeviceConfig::kEventQueueSize, sizeof(ChipDeviceEvent));
    }
    mShouldRunEventLoop.store(false);
    return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
}

template <class ImplClass>
void GenericPlatformManagerImpl_Vexo<ImplClass>::_LockChipStack() {
    if(mChipStackLock == nullptr || vexo_mutex_acquire(mChipStackLock, VexoWaitForever) != VexoStatusOk) {
        vexo_crash("Matter stack lock failed");
    }
}

template <class ImplClass>
void GenericPlatformManagerImpl_Vexo<ImplClass>::_UnlockChipStack() {
    if(mChipStackLock == nullptr || vexo_mutex_release(mChipStackLock) != VexoStatusOk) {
        vexo_crash("Matter stack unlock failed");
    }
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Vexo<ImplClass>::_IsChipStackLockedByCurrentThread() const {
    // Before the stack has its loop thread everything runs on the thread that starts it.
    if(mEventLoopTask == nullptr || mChipStackLock == nullptr) return true;
    return vexo_mutex_get_owner(mChipStackLock) == vexo_thread_get_current_id();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Vexo<ImplClass>::_PostEvent(const ChipDeviceEvent* event) {
    VerifyOrReturnError(mChipEventQueue != nullptr, CHIP_ERROR_INTERNAL);
    VexoStatus status = vexo_message_queue_put(mChipEventQueue, event, 1);
    if(status != VexoStatusOk) {
        ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
        return CHIP_ERROR_PLATFORM(status);
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Vexo<ImplClass>::_RunEventLoop() {
    _LockChipStack();
    bool expected = false;
    if(!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
        ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
        _UnlockChipStack();
        return;
    }
    while(mShouldRunEventLoop.load()) {
        uint32_t waitTicks = VexoWaitForever;
        if(mChipTimerActive) {
            if(System::Clock::CheckForTimeOut(mNextTimerBaseTime, mNextTimerDurationTicks)) {
                mChipTimerActive = false;
                CHIP_ERROR err = System::SystemLayerImpl().HandlePlatformTimer();
                if(err != CHIP_NO_ERROR) {
                    ChipLogError(DeviceLayer, "Error handling CHIP timers: %lx",
                                 static_cast<unsigned long>(err.AsInteger()));
                }
                waitTicks = 0;
            } else {
                waitTicks = mNextTimerDurationTicks;
            }
        }
        ChipDeviceEvent event;
        _UnlockChipStack();
        VexoStatus status = vexo_message_queue_get(mChipEventQueue, &event, waitTicks);
        _LockChipStack();
        while(status == VexoStatusOk) {
            Impl()->DispatchEvent(&event);
            status = vexo_message_queue_get(mChipEventQueue, &event, 0);
        }
    }
    _UnlockChipStack();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Vexo<ImplClass>::_StartChipTimer(System::Clock::Timeout delay) {
    mChipTimerActive = true;
    System::Clock::SetTimeOutState(mNextTimerBaseTime);
    mNextTimerDurationTicks = vexo_ms_to_ticks(delay.count());
    // A loop waiting on its queue with an older time-out must look at the new one.
    if(vexo_thread_get_current_id() != mEventLoopTask) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kNoOp;
        ReturnErrorOnFailure(_PostEvent(&event));
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Vexo<ImplClass>::ForgetRuntimeObjects() {
    mNextTimerBaseTime = {};
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    mEventLoopTask = nullptr;
    mChipStackLock = nullptr;
    mChipEventQueue = nullptr;
    mShouldRunEventLoop.store(false);
    this->ForgetEventHandlers();
}

} // namespace chip::DeviceLayer::Internal
