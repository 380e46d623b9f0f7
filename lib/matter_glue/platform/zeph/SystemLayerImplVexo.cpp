// The system layer's timers on the platform manager's platform timer.
#include "matter_glue/platform/zeph/SystemLayerImplVexo.h"

#include "matter/platform/LockTracker.h"
#include "matter_glue/platform/zeph/PlatformManagerImpl.h"

namespace chip::System {

namespace {

LayerImplVexo sSystemLayer;

Clock::Timestamp Now() { return Clock::SystemClock().GetMonotonicTimestamp(); }

} // namespace

LayerImplVexo& SystemLayerImpl() { return sSystemLayer; }

LayerImplVexo::LayerImplVexo() {
    for(TimerNode& node : mTimerPool) ReturnNode(&node);
}

void LayerImplVexo::ResetForTesting() {
    for(TimerNode& node : mTimerPool) node = TimerNode{};
    mFreeNodes = nullptr;
    for(TimerNode& node : mTimerPool) ReturnNode(&node);
    mTimerList = nullptr;
    mHandlingTimerComplete = false;
    mLayerState = LayerState::kUninitialized;
}

CHIP_ERROR LayerImplVexo::Init() {
    VerifyOrReturnError(mLayerState == LayerState::kUninitialized, CHIP_ERROR_INCORRECT_STATE);
    mLayerState = LayerState::kInitializing;
    // lwIP's errors format themselves like every other range: nothing to register.
    mLayerState = LayerState::kInitialized;
    return CHIP_NO_ERROR;
}

void LayerImplVexo::Shutdown() {
    if(mLayerState == LayerState::kInitialized) mLayerState = LayerState::kUninitialized;
}

LayerImplVexo::TimerNode* LayerImplVexo::TakeNode(Clock::Timestamp expiry, TimerCompleteCallback onComplete,
                                                  void* appState) {
    TimerNode* node = mFreeNodes;
    if(node == nullptr) return nullptr;
    mFreeNodes = node->next;
    *node = TimerNode{expiry, onComplete, appState, this, nullptr};
    return node;
}

void LayerImplVexo::ReturnNode(TimerNode* node) {
    node->onComplete = nullptr;
    node->next = mFreeNodes;
    mFreeNodes = node;
}

LayerImplVexo::TimerNode* LayerImplVexo::Find(TimerCompleteCallback onComplete, void* appState) {
    for(TimerNode* node = mTimerList; node != nullptr; node = node->next) {
        if(node->onComplete == onComplete && node->appState == appState) return node;
    }
    return nullptr;
}

LayerImplVexo::TimerNode* LayerImplVexo::Remove(TimerCompleteCallback onComplete, void* appState) {
    for(TimerNode** link = &mTimerList; *link != nullptr; link = &(*link)->next) {
        TimerNode* node = *link;
        if(node->onComplete == onComplete && node->appState == appState) {
            *link = node->next;
            return node;
        }
    }
    return nullptr;
}

CHIP_ERROR LayerImplVexo::StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    if(TimerNode* pending = Remove(onComplete, appState)) ReturnNode(pending);
    TimerNode* node = TakeNode(Now() + delay, onComplete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    // After every node due no later: timers due together run in the order they were started.
    TimerNode** link = &mTimerList;
    while(*link != nullptr && (*link)->expiry <= node->expiry) link = &(*link)->next;
    node->next = *link;
    *link = node;
    // Within a pass the re-arm at its end covers new timers.
    if(mTimerList == node && !mHandlingTimerComplete) return StartPlatformTimer(delay);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplVexo::ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) {
    VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    assertChipStackLockedByCurrentThread();
    if(GetRemainingTime(onComplete, appState) < delay) return StartTimer(delay, onComplete, appState);
    return CHIP_NO_ERROR;
}

bool LayerImplVexo::IsTimerActive(TimerCompleteCallback onComplete, void* appState) {
    return GetRemainingTime(onComplete, appState) > Clock::kZero;
}

Clock::Timeout LayerImplVexo::GetRemainingTime(TimerCompleteCallback onComplete, void* appState) {
    TimerNode* node = Find(onComplete, appState);
    if(node == nullptr) return Clock::kZero;
    Clock::Timestamp now = Now();
    return node->expiry > now ? std::chrono::duration_cast<Clock::Timeout>(node->expiry - now) : Clock::kZero;
}

void LayerImplVexo::CancelTimer(TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    if(!IsInitialized()) return;
    if(TimerNode* node = Remove(onComplete, appState)) ReturnNode(node);
}

CHIP_ERROR LayerImplVexo::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    // The node is not listed; it only keeps the work's place in the pool until it runs.
    TimerNode* node = TakeNode(Now(), onComplete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    CHIP_ERROR err = DeviceLayer::PlatformMgr().ScheduleLambda([node] {
        LayerImplVexo* layer = static_cast<LayerImplVexo*>(node->layer);
        TimerCompleteCallback callback = node->onComplete;
        void* state = node->appState;
        layer->ReturnNode(node);
        callback(layer, state);
    });
    if(err != CHIP_NO_ERROR) ReturnNode(node);
    return err;
}

CHIP_ERROR LayerImplVexo::HandlePlatformTimer() {
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    // Timers due within the next millisecond run now rather than a wake-up later.
    const Clock::Timestamp cutoff = Now() + Clock::Milliseconds64(1);
    for(unsigned handled = 0; handled < kMaxExpiriesPerPass; handled++) {
        TimerNode* node = mTimerList;
        if(node == nullptr || node->expiry > cutoff) break;
        mTimerList = node->next;
        TimerCompleteCallback callback = node->onComplete;
        void* state = node->appState;
        // Back in the pool first, so that the callback can start its timer again.
        ReturnNode(node);
        mHandlingTimerComplete = true;
        callback(this, state);
        mHandlingTimerComplete = false;
    }
    if(mTimerList == nullptr) return CHIP_NO_ERROR;
    Clock::Timestamp now = Now();
    Clock::Timeout delay =
        mTimerList->expiry > now ? std::chrono::duration_cast<Clock::Timeout>(mTimerList->expiry - now) : Clock::kZero;
    return StartPlatformTimer(delay);
}

CHIP_ERROR LayerImplVexo::StartPlatformTimer(Clock::Timeout delay) {
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    return DeviceLayer::PlatformMgrImpl()._StartChipTimer(delay);
}

} // namespace chip::System

namespace chip::DeviceLayer {
System::Layer& SystemLayer() { return System::SystemLayerImpl(); }
} // namespace chip::DeviceLayer
