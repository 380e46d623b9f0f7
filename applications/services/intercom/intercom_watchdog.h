// The intercom watchdog: stops the system when the host link stalls in the middle of
// traffic. The receive thread arms it when a frame arrives and disarms it when the line
// falls quiet; 900 ms after the latest arm without a disarm, the system stops.
#pragma once

#include <cstdint>

typedef struct IntercomWatchdog IntercomWatchdog;

typedef enum : uint8_t {
    IntercomWatchdogEventArm = 0,
    IntercomWatchdogEventDisarm = 1,
    IntercomWatchdogEventMax = 2,
} IntercomWatchdogEvent;

// Any thread; they queue the request and never touch the timer.
void intercom_watchdog_arm(IntercomWatchdog* watchdog);
void intercom_watchdog_disarm(IntercomWatchdog* watchdog);

// The service body, "IntercomWatchdogSrv": never returns.
int32_t intercom_watchdog_srv(void* context);
