// The start-up firmware-update hook: with Start/Pause held at boot the status light blinks
// orange; held for 3 s while the host link is not up, it turns steady red until the link comes
// up, so that the user can tell the co-processor waits for the host.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
} StartupDfuHookState;

// How long Start/Pause must stay held before the hook shows the wait for the host.
constexpr uint32_t STARTUP_DFU_HOOK_WARN_MS = 3000;

void startup_dfu_hook_on_system_start(void);
