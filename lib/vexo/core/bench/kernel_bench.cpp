// Cost of the kernel's basic operations on the simulated processor, on both clocks.
#include <benchmark/benchmark.h>

#include "testing/harness.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

// Maps the benchmark argument to a kernel clock: 1 selects KernelClockReal and 0 selects
// KernelClockVirtual. Every benchmark below is registered with Arg(0) and Arg(1), so each one runs
// once per clock.
TamberTestOptions clock_option(const benchmark::State& state) {
    TamberTestOptions options;
    options.clock = state.range(0) ? KernelClockReal : KernelClockVirtual;
    return options;
}

// Its text follows the same argument test as clock_option, so each result row names the clock that
// produced it.
const char* clock_label(const benchmark::State& state) { return state.range(0) ? "real clock" : "virtual clock"; }

// Shared by the benchmark thread and ponger through a context pointer. The benchmark thread
// releases ping to pass the turn, and ponger releases pong to pass it back.
struct PingPong {
    VexoSemaphore* ping;
    VexoSemaphore* pong;
};

// Loops without end. Each acquire of ping is answered by one release of pong, so the benchmark
// thread's acquire of pong cannot finish until ponger has run.
int32_t ponger(void* context) {
    auto* p = static_cast<PingPong*>(context);
    for(;;) {
        (void)vexo_semaphore_acquire(p->ping, VexoWaitForever);
        vexo_semaphore_release(p->pong);
    }
}

// Two threads hand a semaphore back and forth: every round trip is two thread switches.
void BM_ThreadSwitchSemaphorePingPong(benchmark::State& state) {
    tamber_test_run(
        [&] {
            // p sits on this lambda's stack and is handed to ponger by address.
            PingPong p{vexo_semaphore_alloc(1, 0), vexo_semaphore_alloc(1, 0)};
            VexoThread* other = vexo_thread_alloc_ex("Pong", 1024, ponger, &p);
            vexo_thread_start(other);
            for(auto _ : state) {
                vexo_semaphore_release(p.ping);
                (void)vexo_semaphore_acquire(p.pong, VexoWaitForever);
            }
            // Two items per iteration: one switch to ponger and one switch back.
            state.SetItemsProcessed(state.iterations() * 2);
            // kIsIterationInvariantRate multiplies 2 by the iteration count and divides by the
            // elapsed time; kInvert then reports the reciprocal, which is the time per switch.
            state.counters["per_switch"] =
                benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        },
        clock_option(state));
    // Set after the run, so the label comes from the same argument that chose the clock.
    state.SetLabel(clock_label(state));
}
BENCHMARK(BM_ThreadSwitchSemaphorePingPong)->Arg(0)->Arg(1);

struct Pipe {
    VexoMessageQueue* queue;
};

// Takes messages forever and discards them; msg is only a landing buffer.
int32_t consumer(void* context) {
    auto* p = static_cast<Pipe*>(context);
    uint32_t msg;
    for(;;) (void)vexo_message_queue_get(p->queue, &msg, VexoWaitForever);
}

// A producer fills a 16-message queue that a consumer thread of equal priority drains.
void BM_MessageQueueThroughput(benchmark::State& state) {
    tamber_test_run(
        [&] {
            // The queue holds 16 values the size of a uint32_t, so the producer's put with
            // VexoWaitForever waits whenever the consumer has fallen 16 messages behind.
            Pipe p{vexo_message_queue_alloc(16, sizeof(uint32_t))};
            VexoThread* other = vexo_thread_alloc_ex("Consumer", 1024, consumer, &p);
            vexo_thread_start(other);
            uint32_t msg = 0;
            for(auto _ : state) {
                (void)vexo_message_queue_put(p.queue, &msg, VexoWaitForever);
                // Only varies the payload; as an unsigned value it wraps to 0 after its maximum.
                msg++;
            }
            // One item per put.
            state.SetItemsProcessed(state.iterations());
        },
        clock_option(state));
    state.SetLabel(clock_label(state));
}
BENCHMARK(BM_MessageQueueThroughput)->Arg(0)->Arg(1);

// malloc and free of mixed sizes (8 to 520 bytes) with up to 64 blocks alive.
void BM_MallocFreeMixedSizes(benchmark::State& state) {
    tamber_test_run(
        [&] {
            // Zero-initialised, so nullptr marks a free slot. A slot chosen while it is filled is
            // freed; a slot chosen while it is empty is filled.
            void* live[64] = {};
            uint32_t seed = 12345;
            for(auto _ : state) {
                // Linear congruential step with unsigned wraparound; the fixed starting seed makes
                // both clock runs replay the same sequence of mallocs and frees.
                seed = seed * 1103515245u + 12345u;
                // Bits from 8 upward choose one of the 64 slots, so the same slot can come up
                // again and free what it holds.
                uint32_t slot = (seed >> 8) % 64;
                if(live[slot]) {
                    memmgr_free(live[slot]);
                    live[slot] = nullptr;
                } else {
                    // (seed >> 16) % 513 lies in 0..512, so each request is 8 to 520 bytes.
                    live[slot] = memmgr_malloc(8 + (seed >> 16) % 513);
                }
            }
            // After timing ends, every slot is handed to memmgr_free, including empty slots, which
            // pass nullptr.
            for(void* p : live) memmgr_free(p);
            state.SetItemsProcessed(state.iterations());
        },
        clock_option(state));
    // Label added after tamber_test_run returns.
    state.SetLabel(clock_label(state));
}
BENCHMARK(BM_MallocFreeMixedSizes)->Arg(0)->Arg(1);

} // namespace
