// The platform manager and the system layer on the virtual clock: the stack's start, the event
// loop with its platform timer, timers and scheduled work, posting, event handlers, the stack
// lock, and the clocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/zeph/PlatformManagerImpl.h"
#include "matter_glue/platform/zeph/PlatformTesting.h"
#include "matter_glue/platform/zeph/SilabsConfig.h"
#include "matter_glue/platform/zeph/SystemTimeSupport.h"
#include "platform_fixture.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using chip::System::Clock::Milliseconds32;
using platform_testing::LogCapture;
using platform_testing::Stack;
using platform_testing::StackOptions;

// What timer callbacks saw: which one ran, when, on which thread, and whether it held the lock.
struct Firing {
    uintptr_t id;
    uint32_t tick;
    bool on_matter_thread;
    bool locked;
};
std::vector<Firing> firings;

void record(System::Layer*, void* appState) {
    VexoThread* self = vexo_thread_get_current();
    bool matter = self && strcmp(vexo_thread_get_name(self), "MatterSrv") == 0;
    firings.push_back({reinterpret_cast<uintptr_t>(appState), vexo_get_tick(), matter,
                       PlatformMgr().IsChipStackLockedByCurrentThread()});
}

void* id(uintptr_t n) { return reinterpret_cast<void*>(n); }

// The hourly operational-hours timer takes one node of the pool and arms the platform timer;
// tests that count nodes or need an idle loop take it out.
void cancel_hourly_timer(Stack& stack) {
    stack.locked([] { SystemLayer().CancelTimer(PlatformManagerImpl::UpdateOperationalHours, nullptr); });
}

TEST(MatterPlatformManager, TimerStartedFromAnotherThreadWakesAnIdleLoop) {
    tamber_test_run([] {
        firings.clear();
        Stack stack;
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        cancel_hourly_timer(stack);
        // Past the hourly timer's expiry the loop has no timer at all and waits without limit.
        vexo_delay_tick(3600 * 1000 + 10);
        const uint32_t start = vexo_get_tick();
        stack.locked([] { ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(1)), CHIP_NO_ERROR); });
        vexo_delay_tick(500);
        ASSERT_EQ(firings.size(), 1u);
        EXPECT_EQ(firings[0].tick, start + 100);
        EXPECT_TRUE(firings[0].on_matter_thread);
        EXPECT_TRUE(firings[0].locked);
    });
}

TEST(MatterPlatformManager, RestartingATimerKeepsOneWithTheLaterExpiry) {
    tamber_test_run([] {
        firings.clear();
        Stack stack;
        const uint32_t start = vexo_get_tick();
        stack.locked([] {
            ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(1)), CHIP_NO_ERROR);
            ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(2)), CHIP_NO_ERROR);
        });
        vexo_delay_tick(30);
        stack.locked([] { ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(1)), CHIP_NO_ERROR); });
        // A shorter restart moves it earlier: the last start counts, not the longest.
        stack.locked([] { ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(50), record, id(3)), CHIP_NO_ERROR); });
        stack.locked([] { ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(10), record, id(3)), CHIP_NO_ERROR); });
        vexo_delay_tick(1000);
        ASSERT_EQ(firings.size(), 3u);
        EXPECT_EQ(firings[0].id, 3u);
        EXPECT_EQ(firings[0].tick, start + 30 + 10);
        EXPECT_EQ(firings[1].id, 2u) << "the same callback with another argument is another timer";
        EXPECT_EQ(firings[1].tick, start + 100);
        EXPECT_EQ(firings[2].id, 1u);
        EXPECT_EQ(firings[2].tick, start + 130);
    });
}

TEST(MatterPlatformManager, ExtendTimerToOnlyEverLengthens) {
    tamber_test_run([] {
        firings.clear();
        Stack stack;
        const uint32_t start = vexo_get_tick();
        stack.locked([] {
            System::Layer& layer = SystemLayer();
            EXPECT_EQ(layer.ExtendTimerTo(Milliseconds32(0), record, id(1)), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_FALSE(layer.IsTimerActive(record, id(1)));
            EXPECT_EQ(layer.ExtendTimerTo(Milliseconds32(300), record, id(1)), CHIP_NO_ERROR) << "starts an absent one";
            EXPECT_EQ(layer.StartTimer(Milliseconds32(100), record, id(2)), CHIP_NO_ERROR);
            EXPECT_EQ(layer.ExtendTimerTo(Milliseconds32(50), record, id(2)), CHIP_NO_ERROR);
            EXPECT_EQ(layer.GetRemainingTime(record, id(2)), Milliseconds32(100)) << "a shorter delay changes nothing";
            EXPECT_EQ(layer.ExtendTimerTo(Milliseconds32(0), record, id(2)), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(layer.GetRemainingTime(record, id(2)), Milliseconds32(100));
            EXPECT_TRUE(layer.IsTimerActive(record, id(2)));
            EXPECT_EQ(layer.GetRemainingTime(record, id(9)), Milliseconds32(0));
        });
        vexo_delay_tick(40);
        stack.locked([] {
            EXPECT_EQ(SystemLayer().GetRemainingTime(record, id(2)), Milliseconds32(60));
            EXPECT_EQ(SystemLayer().ExtendTimerTo(Milliseconds32(200), record, id(2)), CHIP_NO_ERROR);
        });
        vexo_delay_tick(1000);
        ASSERT_EQ(firings.size(), 2u);
        EXPECT_EQ(firings[0].id, 2u);
        EXPECT_EQ(firings[0].tick, start + 40 + 200);
        EXPECT_EQ(firings[1].id, 1u);
        EXPECT_EQ(firings[1].tick, start + 300);
        stack.locked([] { EXPECT_FALSE(SystemLayer().IsTimerActive(record, id(2))) << "fired"; });
    });
}

void first_of_many(System::Layer* layer, void* appState) {
    record(layer, appState);
    // A work queued now, and a 33rd timer due at the same moment.
    EXPECT_EQ(PlatformMgr().ScheduleWork([](intptr_t) {
        firings.push_back({1000, vexo_get_tick(), true, true});
    }),
              CHIP_NO_ERROR);
    EXPECT_EQ(layer->StartTimer(Milliseconds32(0), record, id(33)), CHIP_NO_ERROR);
}

TEST(MatterPlatformManager, ThirtyThreeTimersDueTogetherTakeTwoPassesWithEventsBetween) {
    tamber_test_run([] {
        firings.clear();
        Stack stack;
        cancel_hourly_timer(stack);
        const uint32_t start = vexo_get_tick();
        stack.locked([] {
            ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), first_of_many, id(1)), CHIP_NO_ERROR);
            for(uintptr_t n = 2; n <= 32; n++) {
                ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(n)), CHIP_NO_ERROR) << n;
            }
        });
        vexo_delay_tick(1000);
        ASSERT_EQ(firings.size(), 34u);
        for(uintptr_t n = 1; n <= 32; n++) EXPECT_EQ(firings[n - 1].id, n) << "in the order they were started";
        EXPECT_EQ(firings[32].id, 1000u) << "the queued work runs before the second pass";
        EXPECT_EQ(firings[33].id, 33u);
        for(const Firing& f : firings) EXPECT_EQ(f.tick, start + 100);
    });
}

TEST(MatterPlatformManager, TimersAndScheduledWorkShareThePool) {
    tamber_test_run([] {
        firings.clear();
        Stack stack;
        cancel_hourly_timer(stack);
        stack.locked([] {
            System::Layer& layer = SystemLayer();
            for(uintptr_t n = 1; n <= 31; n++)
                ASSERT_EQ(layer.StartTimer(Milliseconds32(100), record, id(n)), CHIP_NO_ERROR);
            // The last node: a work that starts a timer once it runs (its node is back by then).
            ASSERT_EQ(layer.ScheduleWork(
                          [](System::Layer* l, void* s) {
                              record(l, s);
                              EXPECT_EQ(l->StartTimer(Milliseconds32(500), record, id(50)), CHIP_NO_ERROR);
                          },
                          id(40)),
                      CHIP_NO_ERROR);
            EXPECT_EQ(layer.StartTimer(Milliseconds32(100), record, id(32)), CHIP_ERROR_NO_MEMORY);
            EXPECT_EQ(layer.ScheduleWork(record, id(41)), CHIP_ERROR_NO_MEMORY);
            // Restarting a pending pair needs no extra node.
            EXPECT_EQ(layer.StartTimer(Milliseconds32(100), record, id(31)), CHIP_NO_ERROR);
        });
        vexo_delay_tick(50);
        ASSERT_EQ(firings.size(), 1u);
        EXPECT_EQ(firings[0].id, 40u);
        EXPECT_TRUE(firings[0].on_matter_thread);
        EXPECT_TRUE(firings[0].locked);
        stack.locked([] {
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(32)), CHIP_ERROR_NO_MEMORY);
            SystemLayer().CancelTimer(record, id(1));
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(100), record, id(32)), CHIP_NO_ERROR);
        });
        vexo_delay_tick(1000);
        EXPECT_EQ(firings.size(), 1u + 31u + 1u) << "every timer but the cancelled one, and the work's";
    });
}

TEST(MatterPlatformManager, TheSixtyFifthEventIsDropped) {
    tamber_test_run([] {
        Stack stack;
        LogCapture log;
        std::vector<CHIP_ERROR> results;
        CHIP_ERROR work = CHIP_NO_ERROR;
        // On the loop's own thread nothing is taken from the queue until the work returns.
        stack.on_matter_thread([&] {
            ChipDeviceEvent event{};
            event.Type = DeviceEventType::kDnssdRestartNeeded;
            for(int i = 0; i < 65; i++) results.push_back(PlatformMgr().PostEvent(&event));
            work = PlatformMgr().ScheduleWork([](intptr_t) {});
        });
        ASSERT_EQ(results.size(), 65u);
        for(int i = 0; i < 64; i++) EXPECT_EQ(results[size_t(i)], CHIP_NO_ERROR) << i;
        const CHIP_ERROR full = CHIP_ERROR_PLATFORM(VexoStatusErrorTimeout);
        EXPECT_EQ(results[64], full);
        EXPECT_EQ(full.AsInteger(), 0x01FFFFFEu) << "range 1, the status's low 24 bits";
        EXPECT_EQ(work, full);
        EXPECT_EQ(log.count("[E][Matter] \x1b[0m\b[DL] Failed to post event to CHIP Platform event queue"), 2u)
            << log.text();
        EXPECT_TRUE(log.contains("Failed to schedule work: 1fffffe")) << log.text();
        vexo_delay_tick(10);
        EXPECT_EQ(stack.events().size(), 64u);
    });
}

TEST(MatterPlatformManager, HandlersSeePublicEventsNewestFirst) {
    static std::vector<std::string> calls;
    struct Handlers {
        static void a(const ChipDeviceEvent* e, intptr_t arg) {
            calls.push_back("a" + std::to_string(arg) + ":" + std::to_string(e->Type));
        }
        static void b(const ChipDeviceEvent* e, intptr_t) {
            calls.push_back("b:" + std::to_string(e->Type));
            // Removing itself and the handler after it while handlers run is safe.
            PlatformMgr().RemoveEventHandler(b);
            PlatformMgr().RemoveEventHandler(a, 1);
            // One added now sees the next event, not this one.
            EXPECT_EQ(PlatformMgr().AddEventHandler(c), CHIP_NO_ERROR);
        }
        static void c(const ChipDeviceEvent* e, intptr_t) { calls.push_back("c:" + std::to_string(e->Type)); }
    };
    tamber_test_run([] {
        calls.clear();
        Stack stack;
        stack.locked([] {
            EXPECT_EQ(PlatformMgr().AddEventHandler(Handlers::a, 1), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().AddEventHandler(Handlers::a, 2), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().AddEventHandler(Handlers::a, 1), CHIP_NO_ERROR) << "again: nothing changes";
            EXPECT_EQ(PlatformMgr().AddEventHandler(Handlers::b), CHIP_NO_ERROR);
        });
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kCommissioningComplete;
        EXPECT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR);
        EXPECT_EQ(PlatformMgr().ScheduleWork([](intptr_t) { calls.push_back("work"); }), CHIP_NO_ERROR);
        event.Type = DeviceEventType::kNoOp;
        EXPECT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR);
        event.Type = DeviceEventType::kFailSafeTimerExpired;
        EXPECT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR);
        vexo_delay_tick(10);
        const std::vector<std::string> expected = {
            "b:32783", "a2:32783", "work", "c:32784", "a2:32784",
        };
        EXPECT_EQ(calls, expected);
    });
}

TEST(MatterPlatformManager, SecondEventLoopIsRefused) {
    tamber_test_run([] {
        Stack stack;
        LogCapture log;
        PlatformMgr().RunEventLoop(); // returns at once
        EXPECT_TRUE(
            log.contains("[E][Matter] \x1b[0m\b[DL] Error trying to run the event loop while it is already running"))
            << log.text();
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread()) << "the lock was given back";
        // The first loop still serves.
        bool ran = false;
        stack.on_matter_thread([&] { ran = true; });
        EXPECT_TRUE(ran);
    });
}

TEST(MatterPlatformManager, StackLockOwnership) {
    tamber_test_run([] {
        PlatformResetForTesting();
        EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread()) << "before the stack has a loop thread";
        Stack stack;
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        stack.locked([] { EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread()); });
        stack.on_matter_thread([] { EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread()); });
    });
}

// Writes the log to standard error, where a death test looks for it.
void log_to_stderr(const uint8_t* data, size_t size, void*) { (void)!write(STDERR_FILENO, data, size); }

TEST(MatterPlatformManagerDeathTest, TimerCallsWithoutTheLockStopTheSystem) {
    struct Case {
        const char* what;
        void (*call)();
    };
    const Case cases[] = {
        {"StartTimer", [] { (void)SystemLayer().StartTimer(Milliseconds32(1), record, nullptr); }},
        {"CancelTimer", [] { SystemLayer().CancelTimer(record, nullptr); }},
        {"ExtendTimerTo", [] { (void)SystemLayer().ExtendTimerTo(Milliseconds32(1), record, nullptr); }},
        {"ScheduleWork", [] { (void)SystemLayer().ScheduleWork(record, nullptr); }},
    };
    for(const Case& c : cases) {
        EXPECT_DEATH(
            tamber_test_run([&] {
                Stack stack;
                vexo_log_add_handler({log_to_stderr, nullptr});
                c.call();
            }),
            "Matter stack lock not held at .*SystemLayerImplVexo.cpp(.|\n)*Matter stack lock not held by this thread")
            << c.what;
    }
}

TEST(MatterPlatformManagerDeathTest, UnlockWithoutTheLockStopsTheSystem) {
    EXPECT_DEATH(tamber_test_run([] {
                     Stack stack;
                     PlatformMgr().UnlockChipStack();
                 }),
                 "Matter stack unlock failed");
}

TEST(MatterPlatformManagerDeathTest, PostEventOrDieStopsTheSystemWhenTheQueueIsFull) {
    EXPECT_DEATH(tamber_test_run([] {
                     Stack stack;
                     vexo_log_add_handler({log_to_stderr, nullptr});
                     stack.on_matter_thread([] {
                         ChipDeviceEvent event{};
                         event.Type = DeviceEventType::kDnssdRestartNeeded;
                         for(int i = 0; i < 64; i++) (void)PlatformMgr().PostEvent(&event);
                         PlatformMgr().PostEventOrDie(&event);
                     });
                 }),
                 "Failed to post event 32785: 1fffffe(.|\n)*Failed to post a Matter device event");
}

TEST(MatterPlatformManager, StartFailuresEndTheStartWithTheirError) {
    struct Case {
        const char* what;
        void (*prepare)(platform_testing::Storage&);
        bool drbg_fails;
        CHIP_ERROR expected;
        const char* log; // "": none of the platform's start lines
    };
    const Case cases[] = {
        {"no random source", [](platform_testing::Storage&) {}, true, CHIP_ERROR_RANDOM_DATA_UNAVAILABLE,
         "Entropy initialization failed: 3e"},
        {"a key map too long to load",
         [](platform_testing::Storage& s) { s.write(0x87500, std::vector<uint8_t>(512, 1)); }, false,
         CHIP_ERROR_BUFFER_TOO_SMALL, ""},
        {"a boot count of the wrong width",
         [](platform_testing::Storage& s) {
             s.write(0x87321, {1, 0});
         },
         false, CHIP_ERROR_INVALID_ARGUMENT, "Configuration Manager initialization failed: 2f"},
    };
    for(const Case& c : cases) {
        tamber_test_run([&] {
            LogCapture log;
            platform_testing::drbg_fails = c.drbg_fails;
            StackOptions options;
            options.before_start = [&](platform_testing::Storage& storage) {
                // Migrations already done, so that the objects stay as planted.
                storage.write(0x87403, {4, 0, 0, 0});
                c.prepare(storage);
            };
            Stack stack(options);
            platform_testing::drbg_fails = false;
            EXPECT_EQ(stack.init_error(), c.expected) << c.what;
            if(*c.log) {
                EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.text();
            } else {
                EXPECT_FALSE(log.contains("initialization failed")) << c.what << "\n" << log.text();
            }
        });
    }
}

TEST(MatterPlatformManager, OperationalHoursAreCountedEveryHour) {
    tamber_test_run([] {
        Stack stack;
        uint32_t hours = 99;
        stack.locked([&] { EXPECT_EQ(ConfigurationMgr().GetTotalOperationalHours(hours), CHIP_NO_ERROR); });
        EXPECT_EQ(hours, 0u) << "none stored yet";
        vexo_delay_tick(3600 * 1000 - 10);
        EXPECT_FALSE(stack.storage().exists(0x87322));
        vexo_delay_tick(2 * 3600 * 1000);
        stack.locked([&] { EXPECT_EQ(ConfigurationMgr().GetTotalOperationalHours(hours), CHIP_NO_ERROR); });
        EXPECT_EQ(hours, 2u);
        EXPECT_EQ(stack.storage().read(0x87322), (std::vector<uint8_t>{2, 0, 0, 0}));
    });
}

TEST(MatterPlatformManager, UnreadableOperationalHoursAreLoggedAndTheTimerGoesOn) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](platform_testing::Storage& storage) { storage.write(0x87322, {1, 0}); };
        Stack stack(options);
        LogCapture log;
        vexo_delay_tick(2 * 3600 * 1000 + 10);
        EXPECT_EQ(log.count("[E][Matter] \x1b[0m\b[DL] Failed to get total operational hours of the Node"), 2u)
            << log.text();
        EXPECT_EQ(stack.storage().read(0x87322), (std::vector<uint8_t>{1, 0})) << "left as it was";
    });
}

TEST(MatterPlatformManager, TimerErrorsAreLoggedByTheLoop) {
    tamber_test_run([] {
        Stack stack;
        LogCapture log;
        stack.locked([] {
            ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(10), record, nullptr), CHIP_NO_ERROR);
            SystemLayer().Shutdown();
            EXPECT_FALSE(SystemLayer().IsInitialized());
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(10), record, nullptr), CHIP_ERROR_INCORRECT_STATE);
            EXPECT_EQ(SystemLayer().ScheduleWork(record, nullptr), CHIP_ERROR_INCORRECT_STATE);
        });
        vexo_delay_tick(20);
        EXPECT_TRUE(log.contains("Error handling CHIP timers: 3")) << log.text();
        stack.locked([] {
            EXPECT_EQ(SystemLayer().Init(), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().Init(), CHIP_ERROR_INCORRECT_STATE) << "only from uninitialised";
        });
    });
}

TEST(MatterClock, RealTimeCountsFromTheMatterEpochAtStart) {
    tamber_test_run([] {
        vexo_delay_tick(1500);
        const uint64_t before = vexo_get_tick();
        Stack stack;
        const uint64_t after = vexo_get_tick();
        vexo_delay_tick(250);
        System::Clock::Milliseconds64 now;
        ASSERT_EQ(System::Clock::SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        const uint64_t epoch_ms = 946684800000;
        EXPECT_GE(now.count(), epoch_ms + 250);
        EXPECT_LE(now.count(), epoch_ms + 250 + (after - before));
        System::Clock::Microseconds64 us;
        EXPECT_EQ(System::Clock::SystemClock().GetClock_RealTime(us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);

        // A time later than the uptime is kept and counts on.
        const uint64_t set_ms = 1700000000000;
        EXPECT_EQ(System::Clock::SystemClock().SetClock_RealTime(System::Clock::Microseconds64(set_ms * 1000)),
                  CHIP_NO_ERROR);
        vexo_delay_tick(1000);
        ASSERT_EQ(System::Clock::SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        EXPECT_EQ(now.count(), set_ms + 1000);

        // One before the uptime (here 1 s after 1970, while the device has run almost 3 s) is none.
        EXPECT_EQ(System::Clock::SystemClock().SetClock_RealTime(System::Clock::Microseconds64(1000000)),
                  CHIP_NO_ERROR);
        EXPECT_EQ(System::Clock::SystemClock().GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);

        System::Clock::Seconds32 build;
        EXPECT_EQ(ConfigurationMgr().GetFirmwareBuildChipEpochTime(build), CHIP_NO_ERROR);
        EXPECT_EQ(build.count(), 750270532u);
    });
}

TEST(MatterClock, MonotonicTimeAndTimersCarryOnAcrossTheTickCounterWrap) {
    TamberTestOptions options;
    options.start_tick = 0xFFFFFFFFu - 2000;
    tamber_test_run(
        [] {
            firings.clear();
            Stack stack;
            const uint64_t start_ms = System::Clock::SystemClock().GetMonotonicTimestamp().count();
            EXPECT_GE(start_ms, 0xFFFFFFFFull - 2000);
            stack.locked(
                [] { ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(3000), record, id(1)), CHIP_NO_ERROR); });
            vexo_delay_tick(2500);
            const uint64_t later_ms = System::Clock::SystemClock().GetMonotonicTimestamp().count();
            EXPECT_EQ(later_ms, start_ms + 2500) << "past 2^32 ms it goes on counting";
            EXPECT_EQ(System::Clock::GetClock_Monotonic(), later_ms * 1000);
            EXPECT_TRUE(firings.empty());
            vexo_delay_tick(1000);
            ASSERT_EQ(firings.size(), 1u);
            EXPECT_EQ(firings[0].tick, uint32_t(start_ms + 3000)) << "on time across the wrap";
        },
        options);
}

TEST(MatterPlatformManager, RandomSourceOfTheEllipticCurveCode) {
    tamber_test_run([] {
        Stack stack;
        uint8_t bytes[32] = {};
        EXPECT_EQ(uECC_RNG_Function(bytes, sizeof(bytes)), 32);
        EXPECT_NE(std::vector<uint8_t>(bytes, bytes + 32), std::vector<uint8_t>(32, 0));
        platform_testing::drbg_fails = true;
        EXPECT_EQ(uECC_RNG_Function(bytes, sizeof(bytes)), 0);
        platform_testing::drbg_fails = false;
    });
}

} // namespace
