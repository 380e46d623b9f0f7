// Scheduling, time and determinism of the host kernel, through the runtime's API.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

// Stamps each event with the kernel tick at which it was recorded, so a whole run can be compared
// as one list of strings.
struct Trace {
    std::vector<std::string> events;
    void add(const std::string& what) { events.push_back(std::to_string(vexo_get_tick()) + " " + what); }
};

// Per-thread context. All three workers share one trace and one semaphore that counts finished
// workers.
struct Worker {
    Trace* trace;
    const char* name;
    uint32_t delay;
    VexoSemaphore* done;
};

int32_t worker(void* context) {
    auto* w = static_cast<Worker*>(context);
    // Each worker logs three runs, each followed by a delay of its own tick count, then ends. With
    // delay 3 the high worker logs at 0, 3 and 6 and ends at 9. With delay 7 the low worker logs
    // at 0, 7 and 14 and ends at 21.
    for(int i = 0; i < 3; i++) {
        w->trace->add(std::string(w->name) + " runs");
        vexo_delay_tick(w->delay);
    }
    w->trace->add(std::string(w->name) + " ends");
    vexo_semaphore_release(w->done);
    return 0;
}

std::vector<std::string> run_scenario() {
    Trace trace;
    tamber_test_run([&] {
        // Maximum count 3, starting at 0: every finished worker adds one, and the test thread
        // takes one per worker.
        VexoSemaphore* done = vexo_semaphore_alloc(3, 0);
        // Nothing is ever sent, so the get below is only a timed wait of 4 ticks while the workers
        // run.
        VexoMessageQueue* queue = vexo_message_queue_alloc(1, 4);
        Worker workers[] = {{&trace, "low", 7, done}, {&trace, "normal", 5, done}, {&trace, "high", 3, done}};
        VexoThreadPriority priorities[] = {VexoThreadPriorityLow, VexoThreadPriorityNormal, VexoThreadPriorityHigh};
        VexoThread* threads[3];
        for(int i = 0; i < 3; i++) {
            threads[i] = vexo_thread_alloc_ex(workers[i].name, 1024, worker, &workers[i]);
            vexo_thread_set_priority(threads[i], priorities[i]);
            vexo_thread_start(threads[i]);
        }
        // The expected trace has "high runs" before this line but normal and low after it, so
        // starting the high thread switched to it at once.
        trace.add("test started all");
        uint32_t msg = 0;
        EXPECT_EQ(vexo_message_queue_get(queue, &msg, 4), VexoStatusErrorTimeout);
        trace.add("test queue time-out");
        // Each acquire waits for one worker's release, so joining starts only after all three have
        // logged their end.
        for(int i = 0; i < 3; i++) ASSERT_EQ(vexo_semaphore_acquire(done, VexoWaitForever), VexoStatusOk);
        for(VexoThread* t : threads) {
            vexo_thread_join(t);
            vexo_thread_free(t);
        }
        vexo_message_queue_free(queue);
        vexo_semaphore_free(done);
    });
    return trace.events;
}

TEST(Kernel, PrioritiesDelaysAndTimeoutsGiveTheSameSequenceEveryRun) {
    std::vector<std::string> first = run_scenario();
    const std::vector<std::string> expected = {
        "0 high runs",      "0 test started all", "0 normal runs", "0 low runs",   "3 high runs",
        "4 test queue time-out", "5 normal runs", "6 high runs",   "7 low runs",   "9 high ends",
        "10 normal runs",   "14 low runs",        "15 normal ends", "21 low ends",
    };
    EXPECT_EQ(first, expected);
    // Three more runs must match the first list exactly, so the order depends on ticks and
    // priorities alone and not on host timing.
    for(int run = 0; run < 3; run++) EXPECT_EQ(run_scenario(), first);
}

TEST(Kernel, TenVirtualSecondsTakeNoWallTime) {
    auto start = std::chrono::steady_clock::now();
    uint32_t before = 0, after = 0;
    tamber_test_run([&] {
        before = vexo_get_tick();
        vexo_delay_ms(10000);
        after = vexo_get_tick();
    });
    // The tick advances by 10001 for a 10000 ms delay, as asserted. The one-second wall-clock
    // bound shows that delays advance virtual time instead of sleeping.
    EXPECT_EQ(after - before, 10001u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

} // namespace
