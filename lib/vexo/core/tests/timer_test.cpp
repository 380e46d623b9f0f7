// Event-loop timers and the loop tick, to the tick on the virtual clock. Every scenario
// runs twice: from tick 0 and from just below the tick counter's wrap-around.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loop_trace.h"
#include "testing/harness.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/kernel.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr int CRASH = 86;

// One loop in the test thread, timers whose callbacks write the trace, and the loop's end.
struct Rig {
    using Then = std::function<void(VexoEventLoopTimer* self)>;
    Trace trace;
    ThunkList thunks;
    VexoEventLoop* loop = nullptr;
    std::vector<VexoEventLoopTimer*> timers;     // freed after the run
    std::vector<std::function<void()>> teardown; // run after the loop stopped

    // A timer that records its name, then runs `then`.
    VexoEventLoopTimer* timer(const std::string& name, VexoEventLoopTimerType type, Then then = nullptr) {
        size_t index = timers.size();
        Thunk* thunk = thunks.make([this, name, then, index] {
            if(!name.empty()) trace.add(name);
            if(then) then(timers[index]);
        });
        timers.push_back(vexo_event_loop_timer_alloc(loop, Thunk::call, type, thunk));
        return timers.back();
    }
    void stop_at(uint32_t ticks) {
        VexoEventLoopTimer* t =
            timer("", VexoEventLoopTimerTypeOnce, [this](VexoEventLoopTimer*) { vexo_event_loop_stop(loop); });
        vexo_event_loop_timer_start(t, ticks);
    }
    void pend(std::function<void()> fn) {
        vexo_event_loop_pend_callback(loop, Thunk::call, thunks.make(std::move(fn)));
    }
    void note_running(const std::string& label, VexoEventLoopTimer* t) {
        trace.add(label + (vexo_event_loop_timer_is_running(t) ? " running" : " stopped"));
    }
};

struct TimerCase {
    const char* name;
    std::function<void(Rig&)> setup;
    TraceLog expected;
};

using Self = VexoEventLoopTimer*;

const std::vector<TimerCase>& timer_cases() {
    static const std::vector<TimerCase> cases = {
        {"PeriodicSkipsMissedPeriods",
         [](Rig& r) {
             auto calls = std::make_shared<int>(0);
             Self t = r.timer("tick", VexoEventLoopTimerTypePeriodic, [&r, calls](Self) {
                 if(++*calls == 1) vexo_delay_tick(35); // overruns the periods due at 20, 30 and 40
                 if(*calls == 4) vexo_event_loop_stop(r.loop);
             });
             vexo_event_loop_timer_start(t, 10);
         },
         {{10, "tick"}, {45, "tick"}, {50, "tick"}, {60, "tick"}}},

        {"OneShotFiresOnceFromWhenTheLoopAppliedTheStart",
         [](Rig& r) {
             Self t = r.timer("once", VexoEventLoopTimerTypeOnce, [&r](Self self) { r.note_running("once", self); });
             vexo_event_loop_timer_start(t, 100);
             vexo_delay_tick(20); // the loop applies the start when it runs
             Self check = r.timer("", VexoEventLoopTimerTypeOnce, [&r, t](Self) { r.note_running("later once", t); });
             vexo_event_loop_timer_start(check, 280);
             r.stop_at(290);
         },
         {{120, "once"}, {120, "once stopped"}, {300, "later once stopped"}}},

        {"OneShotRestartedFromItsOwnCallback",
         [](Rig& r) {
             auto calls = std::make_shared<int>(0);
             Self t = r.timer("t", VexoEventLoopTimerTypeOnce, [&r, calls](Self self) {
                 if(++*calls > 1) return;
                 vexo_delay_tick(3);
                 vexo_event_loop_timer_start(self, 20);
                 r.note_running("restarted", self);
             });
             vexo_event_loop_timer_start(t, 10);
             r.stop_at(60);
         },
         {{10, "t"}, {13, "restarted stopped"}, {33, "t"}}},

        {"PeriodicRestartedFromItsOwnCallback",
         [](Rig& r) {
             auto calls = std::make_shared<int>(0);
             Self t = r.timer("p", VexoEventLoopTimerTypePeriodic, [calls](Self self) {
                 if(++*calls > 1) return;
                 vexo_delay_tick(3);
                 vexo_event_loop_timer_start(self, 10); // re-armed at 13, off the 20, 30... grid
             });
             vexo_event_loop_timer_start(t, 10);
             r.stop_at(35);
         },
         {{10, "p"}, {23, "p"}, {33, "p"}}},

        {"RestartedFromAnotherCallback",
         [](Rig& r) {
             Self a = r.timer("a", VexoEventLoopTimerTypeOnce);
             Self b = r.timer("b", VexoEventLoopTimerTypeOnce, [a](Self) { vexo_event_loop_timer_start(a, 50); });
             vexo_event_loop_timer_start(a, 50);
             vexo_event_loop_timer_start(b, 30);
             r.stop_at(100);
         },
         {{30, "b"}, {80, "a"}}},

        {"StoppedByATimerDueTheSameTick",
         [](Rig& r) {
             Self a = r.timer("a", VexoEventLoopTimerTypeOnce);
             Self b = r.timer("b", VexoEventLoopTimerTypeOnce, [&r, a](Self) {
                 vexo_event_loop_timer_stop(a);
                 r.pend([&r, a] { r.note_running("a", a); });
             });
             vexo_event_loop_timer_start(b, 10);
             vexo_event_loop_timer_start(a, 10);
             r.stop_at(30);
         },
         {{10, "b"}, {10, "a stopped"}}},

        {"PendingStopWinsOverADueTimer",
         [](Rig& r) {
             // A semaphore released at the tick the timer falls due is served in the same
             // pass, before the timer; its callback's stop is then only a request.
             Self a = r.timer("a", VexoEventLoopTimerTypeOnce);
             VexoSemaphore* semaphore = vexo_semaphore_alloc(1, 0);
             Thunk* on_release = r.thunks.make([&r, a, semaphore] {
                 EXPECT_EQ(vexo_semaphore_acquire(semaphore, 0), VexoStatusOk);
                 r.trace.add("semaphore");
                 vexo_event_loop_timer_stop(a);
                 r.note_running("a", a);
             });
             vexo_event_loop_subscribe_semaphore(
                 r.loop, semaphore, VexoEventLoopEventIn,
                 [](VexoEventLoopObject*, void* context) { Thunk::call(context); }, on_release);
             r.teardown.push_back([&r, semaphore] {
                 vexo_event_loop_unsubscribe(r.loop, semaphore);
                 vexo_semaphore_free(semaphore);
             });
             vexo_event_loop_timer_start(a, 10);
             r.stop_at(30);
             tamber_test_party("Releaser", [semaphore] {
                 vexo_delay_tick(10);
                 vexo_semaphore_release(semaphore);
             });
         },
         {{10, "semaphore"}, {10, "a running"}}},

        {"DueTogetherFireInInsertionOrderOnePerPass",
         [](Rig& r) {
             Self a = r.timer("a", VexoEventLoopTimerTypeOnce, [&r](Self) { r.pend([&r] { r.trace.add("pended"); }); });
             Self b = r.timer("b", VexoEventLoopTimerTypeOnce);
             vexo_event_loop_timer_start(a, 10);
             vexo_event_loop_timer_start(b, 10);
             r.stop_at(20);
         },
         {{10, "a"}, {10, "pended"}, {10, "b"}}},

        {"DueTogetherStartedTheOtherWay",
         [](Rig& r) {
             Self a = r.timer("a", VexoEventLoopTimerTypeOnce, [&r](Self) { r.pend([&r] { r.trace.add("pended"); }); });
             Self b = r.timer("b", VexoEventLoopTimerTypeOnce);
             vexo_event_loop_timer_start(b, 10);
             vexo_event_loop_timer_start(a, 10);
             r.stop_at(20);
         },
         {{10, "b"}, {10, "a"}, {10, "pended"}}},

        {"ReinsertedPeriodicFiresAfterOneInsertedBefore",
         [](Rig& r) {
             Self p = r.timer("p", VexoEventLoopTimerTypePeriodic);
             Self o = r.timer("o", VexoEventLoopTimerTypeOnce);
             vexo_event_loop_timer_start(p, 10);
             vexo_event_loop_timer_start(o, 20);
             r.stop_at(25);
         },
         {{10, "p"}, {20, "o"}, {20, "p"}}},

        {"StartAndStopInOneCallback",
         [](Rig& r) {
             Self idle = r.timer("idle", VexoEventLoopTimerTypeOnce);   // stopped
             Self armed = r.timer("armed", VexoEventLoopTimerTypeOnce); // running
             Self fresh = r.timer("fresh", VexoEventLoopTimerTypeOnce); // only started
             Self c = r.timer("c", VexoEventLoopTimerTypeOnce, [&r, idle, armed, fresh](Self) {
                 for(Self t : {idle, armed}) {
                     vexo_event_loop_timer_start(t, 10);
                     vexo_event_loop_timer_stop(t);
                 }
                 vexo_event_loop_timer_start(fresh, 10);
                 r.note_running("idle", idle);
                 r.note_running("armed", armed);
                 r.note_running("fresh", fresh);
                 r.pend([&r, idle, armed, fresh] {
                     r.note_running("next idle", idle);
                     r.note_running("next armed", armed);
                     r.note_running("next fresh", fresh);
                 });
             });
             vexo_event_loop_timer_start(armed, 20);
             vexo_event_loop_timer_start(c, 5);
             r.stop_at(50);
         },
         {{5, "c"},
          {5, "idle stopped"},
          {5, "armed running"},
          {5, "fresh stopped"},
          {5, "next idle stopped"},
          {5, "next armed stopped"},
          {5, "next fresh running"},
          {15, "fresh"}}},

        {"FreedFromAnotherCallbackWhileRunning",
         [](Rig& r) {
             // Not in the rig's list: the free is the test's own, applied at the next wake-up.
             Thunk* thunk = r.thunks.make([&r] { r.trace.add("t"); });
             Self t = vexo_event_loop_timer_alloc(r.loop, Thunk::call, VexoEventLoopTimerTypePeriodic, thunk);
             vexo_event_loop_timer_start(t, 10);
             Self c = r.timer("c", VexoEventLoopTimerTypeOnce, [t](Self) {
                 vexo_event_loop_timer_stop(t);
                 vexo_event_loop_timer_free(t);
             });
             vexo_event_loop_timer_start(c, 25);
             r.stop_at(60);
         },
         {{10, "t"}, {20, "t"}, {25, "c"}}},

        {"LoopTickCatchesUpOnePerPass",
         [](Rig& r) {
             auto calls = std::make_shared<int>(0);
             Thunk* tick = r.thunks.make([&r, calls] {
                 r.trace.add("tick");
                 if(++*calls == 1) vexo_delay_tick(25);
             });
             vexo_event_loop_set_tick(r.loop, 10, Thunk::call, tick);
             r.stop_at(45);
         },
         {{10, "tick"}, {35, "tick"}, {35, "tick"}, {40, "tick"}}},
    };
    return cases;
}

class TimerScenario : public testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

TEST_P(TimerScenario, TraceMatches) {
    const TimerCase& c = timer_cases()[std::get<0>(GetParam())];
    TamberTestOptions options;
    options.start_tick = std::get<1>(GetParam());
    Rig rig;
    tamber_test_run(
        [&] {
            rig.trace.reset_base();
            rig.loop = vexo_event_loop_alloc();
            c.setup(rig);
            vexo_event_loop_run(rig.loop);
            for(auto& fn : rig.teardown) fn();
            for(VexoEventLoopTimer* t : rig.timers) vexo_event_loop_timer_free(t);
            vexo_event_loop_free(rig.loop);
        },
        options);
    EXPECT_EQ(rig.trace.log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(, TimerScenario,
                         testing::Combine(testing::Range<size_t>(0, timer_cases().size()),
                                          testing::Values(0u, 0xFFFFFFF5u)),
                         [](const auto& info) {
                             return std::string(timer_cases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Wrapping" : "");
                         });

// --- Misuse ----------------------------------------------------------------------------------

void noop(void*) {}

struct TimerMisuse {
    const char* name;
    void (*body)();
};

const TimerMisuse TIMER_MISUSE[] = {
    {"StartFromAnotherThread",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoEventLoopTimer* t = vexo_event_loop_timer_alloc(loop, noop, VexoEventLoopTimerTypeOnce, nullptr);
         run_in_other_thread([t] { vexo_event_loop_timer_start(t, 10); });
     }},
    {"IsRunningFromAnInterrupt",
     [] {
         // The interrupt lands on the owner thread; it still is not the owner.
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoEventLoopTimer* t = vexo_event_loop_timer_alloc(loop, noop, VexoEventLoopTimerTypeOnce, nullptr);
         kernel_raise_irq(
             5, [](void* context) { vexo_event_loop_timer_is_running(static_cast<VexoEventLoopTimer*>(context)); }, t);
         vexo_delay_tick(1);
     }},
    {"RequestAfterFree",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoEventLoopTimer* t = vexo_event_loop_timer_alloc(loop, noop, VexoEventLoopTimerTypeOnce, nullptr);
         vexo_event_loop_timer_free(t);
         vexo_event_loop_timer_stop(t); // the free is still pending: the record is still there
     }},
    {"InvalidType",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         vexo_event_loop_timer_alloc(loop, noop, static_cast<VexoEventLoopTimerType>(2), nullptr);
     }},
    {"NullCallback",
     [] { vexo_event_loop_timer_alloc(vexo_event_loop_alloc(), nullptr, VexoEventLoopTimerTypeOnce, nullptr); }},
    {"NullTimer", [] { vexo_event_loop_timer_start(nullptr, 1); }},
    {"LoopFreedWithARunningTimer",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoEventLoopTimer* t = vexo_event_loop_timer_alloc(loop, noop, VexoEventLoopTimerTypeOnce, nullptr);
         vexo_event_loop_timer_start(t, 10);
         vexo_event_loop_free(loop);
     }},
};

void PrintTo(const TimerMisuse& m, std::ostream* os) { *os << m.name; }

class TimerMisuseTest : public testing::TestWithParam<TimerMisuse> {};

TEST_P(TimerMisuseTest, StopsTheSystem) {
    EXPECT_EXIT(tamber_test_run(GetParam().body), testing::ExitedWithCode(CRASH), "vexo_check failed");
}

INSTANTIATE_TEST_SUITE_P(, TimerMisuseTest, testing::ValuesIn(TIMER_MISUSE),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoopTimer, LoopFreeAppliesQueuedFrees) {
    // Freed timers never seen by a running loop are released by the loop's free itself.
    tamber_test_run([] {
        VexoEventLoop* loop = vexo_event_loop_alloc();
        for(int i = 0; i < 3; i++) {
            VexoEventLoopTimer* t = vexo_event_loop_timer_alloc(loop, noop, VexoEventLoopTimerTypePeriodic, nullptr);
            vexo_event_loop_timer_start(t, 5);
            vexo_event_loop_timer_free(t);
        }
        vexo_event_loop_free(loop);
    });
}

} // namespace
