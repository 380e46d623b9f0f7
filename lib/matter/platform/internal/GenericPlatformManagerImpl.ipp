// Definitions of GenericPlatformManagerImpl; included once by the platform's manager, which
// instantiates them for its own class.
#pragma once

#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/internal/GenericPlatformManagerImpl.h"

namespace chip::DeviceLayer::Internal {

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::_InitChipStack() {
    // Errors format themselves (ChipError::AsString): no formatter to register.
    CHIP_ERROR err = InitEntropy();
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Entropy initialization failed: %lx", static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = SystemLayer().Init();
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "SystemLayer initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConfigurationMgr().Init();
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConnectivityMgr().InitUDPEndPointManager();
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "UDP initialization failed: %lx", static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConnectivityMgr().Init();
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::_AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for(AppEventHandler* entry = mAppEventHandlerList; entry != nullptr; entry = entry->Next) {
        if(entry->Handler == handler && entry->Arg == arg) return CHIP_NO_ERROR;
    }
    auto* entry = Platform::New<AppEventHandler>();
    VerifyOrReturnError(entry != nullptr, CHIP_ERROR_NO_MEMORY);
    entry->Next = mAppEventHandlerList;
    entry->Handler = handler;
    entry->Arg = arg;
    mAppEventHandlerList = entry;
    return CHIP_NO_ERROR;
}

template <class ImplClass>
void GenericPlatformManagerImpl<ImplClass>::_RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for(AppEventHandler** link = &mAppEventHandlerList; *link != nullptr; link = &(*link)->Next) {
        AppEventHandler* entry = *link;
        if(entry->Handler != handler || entry->Arg != arg) continue;
        if(mDispatchDepth > 0) {
            entry->Handler = nullptr;
            mHandlersRemoved = true;
        } else {
            *link = entry->Next;
            Platform::Delete(entry);
        }
        return;
    }
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::PostWork(AsyncWorkFunct workFunct, intptr_t arg) {
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kCallWorkFunction;
    event.CallWorkFunction.WorkFunct = workFunct;
    event.CallWorkFunction.Arg = arg;
    return Impl()->PostEvent(&event);
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::_ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
    CHIP_ERROR err = PostWork(workFunct, arg);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to schedule work: %lx", static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::_ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) {
    CHIP_ERROR err = PostWork(workFunct, arg);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to schedule background work: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

template <class ImplClass>
void GenericPlatformManagerImpl<ImplClass>::_DispatchEvent(const ChipDeviceEvent* event) {
    switch(event->Type) {
    case DeviceEventType::kNoOp:
        break;
    case DeviceEventType::kCallWorkFunction:
        event->CallWorkFunction.WorkFunct(event->CallWorkFunction.Arg);
        break;
    case DeviceEventType::kChipLambdaEvent:
        event->LambdaEvent();
        break;
    default:
        DispatchEventToDeviceLayer(event);
        if(event->IsPublic()) DispatchEventToApplication(event);
        break;
    }
}

template <class ImplClass>
void GenericPlatformManagerImpl<ImplClass>::DispatchEventToDeviceLayer(const ChipDeviceEvent* event) {
    ConnectivityMgr().OnPlatformEvent(event);
}

template <class ImplClass>
void GenericPlatformManagerImpl<ImplClass>::DispatchEventToApplication(const ChipDeviceEvent* event) {
    mDispatchDepth++;
    // A handler added meanwhile goes to the head: it sees the next event, not this one.
    for(AppEventHandler* entry = mAppEventHandlerList; entry != nullptr; entry = entry->Next) {
        if(entry->Handler != nullptr) entry->Handler(event, entry->Arg);
    }
    mDispatchDepth--;
    if(mDispatchDepth > 0 || !mHandlersRemoved) return;
    mHandlersRemoved = false;
    for(AppEventHandler** link = &mAppEventHandlerList; *link != nullptr;) {
        AppEventHandler* entry = *link;
        if(entry->Handler == nullptr) {
            *link = entry->Next;
            Platform::Delete(entry);
        } else {
            link = &entry->Next;
        }
    }
}

} // namespace chip::DeviceLayer::Internal
