// The intercom watchdog on its own: arm, disarm and the stop condition.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "intercom/intercom_i.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"

namespace {

// The watchdog service with an intercom record whose receive frame it can dump.
IntercomWatchdog* start_watchdog() {
    // Static because the record keeps a pointer to it. It is zeroed on every call, so each test
    // starts from the same state. The "wd" payload shows in the stop dump as 77 64.
    static Intercom intercom;
    memset(&intercom, 0, sizeof intercom);
    intercom_build_frame(&intercom.rx_frame, IntercomChannelIdCli, "wd", 2);
    // Registered before the watchdog service starts.
    vexo_record_create("intercom", &intercom);
    VexoThread* thread = vexo_thread_alloc_service("IntercomWatchdogSrv", 512, intercom_watchdog_srv, nullptr);
    vexo_thread_start(thread);
    return static_cast<IntercomWatchdog*>(vexo_record_open("intercom_watchdog"));
}

TEST(IntercomWatchdog, DisarmInTimeKeepsTheSystemRunning) {
    std::optional<LogCapture> log;
    tamber_test_run([&] {
        log.emplace();
        IntercomWatchdog* watchdog = start_watchdog();
        // Disarming when not armed must have no effect.
        intercom_watchdog_disarm(watchdog); // without an arm
        vexo_delay_ms(2000);
        intercom_watchdog_arm(watchdog);
        // 890 ms is just under the 900 ms window.
        vexo_delay_ms(890);
        intercom_watchdog_disarm(watchdog);
        // Rearmed in time, again and again.
        for(int i = 0; i < 5; i++) {
            intercom_watchdog_arm(watchdog);
            vexo_delay_ms(800);
        }
        intercom_watchdog_disarm(watchdog);
        vexo_delay_ms(3000);
    });
    EXPECT_FALSE(log->contains("Stop condition reached"));
}

// Arm at 0 and rearm at 800, so the stop comes at 800+900=1700 ms; the expected output starts with
// a tick of 1700 to 1709.
TEST(IntercomWatchdogDeathTest, StopsNineHundredMillisecondsAfterTheLatestArm) {
    EXPECT_EXIT(
        {
            std::optional<LogCapture> log;
            tamber_test_run([&] {
                log.emplace(true);
                IntercomWatchdog* watchdog = start_watchdog();
                intercom_watchdog_arm(watchdog);
                vexo_delay_ms(800);
                intercom_watchdog_arm(watchdog);
                vexo_delay_ms(5000);
            });
        },
        testing::ExitedWithCode(86),
        "(^|\n)170[0-9] [^\n]*\\[E\\]\\[IntercomWatchdog\\] [^\n]*Stop condition reached\r\nchan : 4\r\nsize : 2\r\n"
        "data : \r\n77 64 .*check: 0x[0-9A-F]{4}\r\n.*\\[CRASH\\]\\[IntercomWatchdogSrv\\] Stop condition reached");
}

TEST(IntercomWatchdogDeathTest, InvalidEventStopsTheSystem) {
    EXPECT_EXIT(tamber_test_run([] {
                    IntercomWatchdog* watchdog = start_watchdog();
                    // Put straight into the service's queue, since the arm and disarm calls cannot
                    // send this value.
                    uint8_t event = IntercomWatchdogEventMax;
                    (void)vexo_message_queue_put(watchdog->queue, &event, VexoWaitForever);
                    // Leaves the service time to take the event from the queue.
                    vexo_delay_ms(100);
                }),
                testing::ExitedWithCode(86), "Invalid IntercomWatchdogEvent value");
}

} // namespace
