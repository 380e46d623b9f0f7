// Cost of the event loop: events dispatched through a queue subscription, and timers
// started and fired beside a growing number of other active timers.
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/harness.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

struct Dispatch {
    benchmark::State* state;
    VexoEventLoop* loop;
    VexoMessageQueue* queue;
    uint32_t next;
};

// One event per call: takes the message and, while the benchmark runs, puts the next one.
void self_fed(VexoEventLoopObject* object, void* context) {
    auto* d = static_cast<Dispatch*>(context);
    uint32_t msg;
    (void)vexo_message_queue_get(static_cast<VexoMessageQueue*>(object), &msg, 0);
    if(d->state->KeepRunning()) {
        d->next++;
        (void)vexo_message_queue_put(d->queue, &d->next, 0);
    } else {
        vexo_event_loop_stop(d->loop);
    }
}

void drain(VexoEventLoopObject* object, void* context) {
    auto* d = static_cast<Dispatch*>(context);
    (void)vexo_message_queue_get(static_cast<VexoMessageQueue*>(object), &d->next, 0);
}

int32_t loop_thread(void* context) {
    auto* d = static_cast<Dispatch*>(context);
    d->loop = vexo_event_loop_alloc();
    vexo_event_loop_subscribe_message_queue(d->loop, d->queue, VexoEventLoopEventIn, drain, d);
    vexo_event_loop_run(d->loop);
    vexo_event_loop_unsubscribe(d->loop, d->queue);
    vexo_event_loop_free(d->loop);
    return 0;
}

// Arg 0: the loop's own callback puts the next message (no thread switch).
// Arg 1: a producer thread puts, and the loop thread, one priority higher, preempts it for
// every message (two thread switches per event).
// Arg 2: producer and loop share a priority: the producer fills the 16-message queue, then
// the loop drains all of it (two switches per 16 events).
void BM_EventLoopQueueDispatch(benchmark::State& state) {
    const int64_t mode = state.range(0);
    tamber_test_run([&] {
        Dispatch d{&state, nullptr, vexo_message_queue_alloc(16, sizeof(uint32_t)), 0};
        if(mode == 0) {
            d.loop = vexo_event_loop_alloc();
            vexo_event_loop_subscribe_message_queue(d.loop, d.queue, VexoEventLoopEventIn, self_fed, &d);
            (void)vexo_message_queue_put(d.queue, &d.next, 0);
            vexo_event_loop_run(d.loop);
            vexo_event_loop_unsubscribe(d.loop, d.queue);
            vexo_event_loop_free(d.loop);
        } else {
            VexoThread* thread = vexo_thread_alloc_ex("Loop", 2048, loop_thread, &d);
            vexo_thread_set_priority(thread, mode == 1 ? VexoThreadPriorityHigh : VexoThreadPriorityNormal);
            vexo_thread_start(thread);
            vexo_thread_yield(); // an equal-priority loop thread subscribes before the first put
            uint32_t msg = 0;
            for(auto _ : state) {
                msg++;
                (void)vexo_message_queue_put(d.queue, &msg, VexoWaitForever);
            }
            while(vexo_message_queue_get_count(d.queue) > 0) vexo_thread_yield();
            vexo_event_loop_stop(d.loop);
            vexo_thread_join(thread);
            vexo_thread_free(thread);
        }
        vexo_message_queue_free(d.queue);
    });
    state.SetItemsProcessed(state.iterations());
    const char* labels[] = {"self-fed", "producer preempted per event", "same priority, batches of 16"};
    state.SetLabel(labels[mode]);
}
BENCHMARK(BM_EventLoopQueueDispatch)->Arg(0)->Arg(1)->Arg(2);

struct Restart {
    benchmark::State* state;
    VexoEventLoop* loop;
    VexoEventLoopTimer* timer;
};

// Every call restarts the timer; the loop applies the start (a sorted insertion) on its
// next pass and fires it on the same pass.
void restart(void* context) {
    auto* r = static_cast<Restart*>(context);
    if(r->state->KeepRunning()) {
        vexo_event_loop_timer_start(r->timer, 0);
    } else {
        vexo_event_loop_stop(r->loop);
    }
}

void nothing(void*) {}

// A one-shot timer is started and fired over and over while `others` timers stay active
// with far later deadlines. Insertion walks the sorted list from its end, so a timer due
// before all the others passes every one of them: the cost grows with their number.
void BM_EventLoopTimerStartAndFire(benchmark::State& state) {
    const auto others = static_cast<size_t>(state.range(0)) - 1;
    tamber_test_run([&] {
        VexoEventLoop* loop = vexo_event_loop_alloc();
        std::vector<VexoEventLoopTimer*> background(others);
        for(size_t i = 0; i < others; i++) {
            background[i] = vexo_event_loop_timer_alloc(loop, nothing, VexoEventLoopTimerTypeOnce, nullptr);
            vexo_event_loop_timer_start(background[i], 1000000 + uint32_t(i));
        }
        Restart r{&state, loop, nullptr};
        r.timer = vexo_event_loop_timer_alloc(loop, restart, VexoEventLoopTimerTypeOnce, &r);
        vexo_event_loop_timer_start(r.timer, 0);
        vexo_event_loop_run(loop);
        for(VexoEventLoopTimer* t : background) vexo_event_loop_timer_free(t);
        vexo_event_loop_timer_free(r.timer);
        vexo_event_loop_free(loop);
    });
    state.SetItemsProcessed(state.iterations());
    state.counters["active_timers"] = double(state.range(0));
}
BENCHMARK(BM_EventLoopTimerStartAndFire)->Arg(1)->Arg(100)->Arg(1000);

} // namespace
