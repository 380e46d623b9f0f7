// Cost of the Matter platform layer: events through the queue and the loop, timers beside
// other pending timers, key-value writes and reads beside other keys, and the heap the layer
// holds once the stack has started.
#include <benchmark/benchmark.h>

#include <string>

#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/zeph/PlatformTesting.h"
#include "platform_fixture.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using platform_testing::Stack;

struct Feed {
    benchmark::State* state;
    VexoSemaphore* done;
};

// Each work schedules the next while the benchmark runs: one post and one dispatch per round.
void next_work(intptr_t arg) {
    auto* feed = reinterpret_cast<Feed*>(arg);
    if(feed->state->KeepRunning()) {
        (void)PlatformMgr().ScheduleWork(next_work, arg);
    } else {
        (void)vexo_semaphore_release(feed->done);
    }
}

void BM_MatterScheduledWork(benchmark::State& state) {
    tamber_test_run([&] {
        Stack stack;
        Feed feed{&state, vexo_semaphore_alloc(1, 0)};
        (void)PlatformMgr().ScheduleWork(next_work, reinterpret_cast<intptr_t>(&feed));
        (void)vexo_semaphore_acquire(feed.done, VexoWaitForever);
        vexo_semaphore_free(feed.done);
    });
}
BENCHMARK(BM_MatterScheduledWork);

void noop_timer(System::Layer*, void*) {}

// Start and cancel one timer while range(0) others are pending (the list is kept sorted).
void BM_MatterTimerStartCancel(benchmark::State& state) {
    tamber_test_run([&] {
        Stack stack;
        stack.locked([&] {
            System::Layer& layer = SystemLayer();
            for(int64_t i = 0; i < state.range(0); i++) {
                (void)layer.StartTimer(System::Clock::Milliseconds32(1000 + uint32_t(i)), noop_timer,
                                       reinterpret_cast<void*>(i + 1));
            }
            for(auto _ : state) {
                (void)layer.StartTimer(System::Clock::Milliseconds32(1500), noop_timer, nullptr);
                layer.CancelTimer(noop_timer, nullptr);
            }
        });
    });
}
BENCHMARK(BM_MatterTimerStartCancel)->Arg(0)->Arg(16)->Arg(30);

// Rewrite and read one 64-byte value while range(0) other keys are stored (each lookup scans
// the map and reads the slots whose hash matches).
void BM_MatterKvsRewriteAndRead(benchmark::State& state) {
    tamber_test_run([&] {
        Stack stack;
        stack.locked([&] {
            PersistedStorage::KeyValueStoreManager& kvs = PersistedStorage::KeyValueStoreMgr();
            const std::string value(64, 'v');
            for(int64_t i = 0; i < state.range(0); i++) {
                const std::string key = "other/" + std::to_string(i);
                (void)kvs.Put(key.c_str(), value.data(), value.size());
            }
            (void)kvs.Put("bench/key", value.data(), value.size());
            char buffer[64];
            for(auto _ : state) {
                (void)kvs.Put("bench/key", value.data(), value.size());
                (void)kvs.Get("bench/key", buffer, sizeof(buffer));
            }
        });
    });
}
BENCHMARK(BM_MatterKvsRewriteAndRead)->Arg(0)->Arg(64)->Arg(254);

// Heap held by the layer once started (event queue, locks, handler entry, and while it runs
// the key map's clean-up thread), measured around the start on the Matter thread.
void BM_MatterStackStartHeap(benchmark::State& state) {
    for(auto _ : state) {
        tamber_test_run([&] {
            platform_testing::Storage storage;
            vexo_record_create("network", nullptr);
            struct Start {
                size_t before, after;
                VexoSemaphore* done;
            } start{0, 0, vexo_semaphore_alloc(1, 0)};
            VexoThread* thread = vexo_thread_alloc_ex(
                "MatterSrv", 8192,
                [](void* context) -> int32_t {
                    auto* s = static_cast<Start*>(context);
                    PlatformResetForTesting();
                    s->before = memmgr_get_free_heap();
                    (void)PlatformMgr().InitChipStack();
                    s->after = memmgr_get_free_heap();
                    (void)vexo_semaphore_release(s->done);
                    PlatformMgr().RunEventLoop();
                    return 0;
                },
                &start);
            vexo_thread_start(thread);
            (void)vexo_semaphore_acquire(start.done, VexoWaitForever);
            vexo_delay_ms(100); // the clean-up thread has ended and been freed
            state.counters["heap_at_start"] = double(start.before - start.after);
            state.counters["heap_steady"] = double(start.before - memmgr_get_free_heap());
        });
    }
}
BENCHMARK(BM_MatterStackStartHeap)->Iterations(1);

} // namespace
