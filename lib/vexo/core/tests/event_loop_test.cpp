// The event loop: ready objects taking turns, level and edge triggering, pended callbacks,
// custom events, stopping, and feeding from threads, parties and interrupts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loop_trace.h"
#include "testing/harness.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo/core/thread_i.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr int CRASH = 86;

// Adapts a std::function to the loop's C callback signature: the Handler's own address is passed
// as the callback context, and call() casts it back and forwards the object.
struct Handler {
    std::function<void(VexoEventLoopObject*)> fn;
    static void call(VexoEventLoopObject* object, void* context) { static_cast<Handler*>(context)->fn(object); }
};

// One loop in the test thread; subscriptions whose callbacks write the trace.
struct Rig {
    // Shared by every callback of a scenario. The expected logs compare whole (tick, text) pairs,
    // so both the order and the time of each entry matter.
    Trace trace;
    // Holds the contexts handed to pended callbacks and timers, so they stay alive for as long as
    // the rig does.
    ThunkList thunks;
    // Kept as unique_ptr because the loop stores the raw Handler pointer as context. Growing the
    // vector moves only the pointers, never the Handlers themselves.
    std::vector<std::unique_ptr<Handler>> handlers;
    // Set by run_loop before setup runs. All helpers below subscribe and pend on this loop.
    VexoEventLoop* loop = nullptr;
    // Frees are appended at the end, while unsubscribes and thread joins are inserted at the
    // front. That way, every use of an object finishes before the object is freed.
    std::vector<std::function<void()>> teardown; // after the run, in order

    // The returned pointer stays valid for the rig's lifetime and becomes the subscription's
    // context.
    Handler* handler(std::function<void(VexoEventLoopObject*)> fn) {
        handlers.push_back(std::make_unique<Handler>(Handler{std::move(fn)}));
        return handlers.back().get();
    }
    // Each item is a uint32_t. This matches put() and take(), which copy one uint32_t at a time.
    VexoMessageQueue* queue(uint32_t count) {
        VexoMessageQueue* q = vexo_message_queue_alloc(count, sizeof(uint32_t));
        teardown.push_back([q] { vexo_message_queue_free(q); });
        return q;
    }
    VexoSemaphore* semaphore(uint32_t max, uint32_t initial) {
        VexoSemaphore* s = vexo_semaphore_alloc(max, initial);
        teardown.push_back([s] { vexo_semaphore_free(s); });
        return s;
    }
    // The second argument is the trigger level. The feed test below shows that three bytes under a
    // trigger of four produce no call.
    VexoStreamBuffer* stream(size_t size, size_t trigger) {
        VexoStreamBuffer* b = vexo_stream_buffer_alloc(size, trigger);
        teardown.push_back([b] { vexo_stream_buffer_free(b); });
        return b;
    }
    // Unsubscribed after the run unless the scenario did it itself.
    void unsubscribe_later(VexoEventLoopObject* object) {
        // Inserted at the front so the unsubscribe runs before the queue, semaphore or stream free
        // pushed earlier. The is_subscribed check matters because scenarios unsubscribe on their
        // own, and unsubscribing something not subscribed stops the system (see
        // UnsubscribeWhatIsNotSubscribed).
        teardown.insert(teardown.begin(), [this, object] {
            if(vexo_event_loop_is_subscribed(loop, object)) vexo_event_loop_unsubscribe(loop, object);
        });
    }
    void on_queue(VexoMessageQueue* q, VexoEventLoopEvent event, std::function<void(VexoMessageQueue*)> fn) {
        // The lambda captures fn by value. It narrows the generic object back to the queue type
        // that was subscribed.
        vexo_event_loop_subscribe_message_queue(loop, q, event, Handler::call, handler([fn](VexoEventLoopObject* o) {
                                                    fn(static_cast<VexoMessageQueue*>(o));
                                                }));
        unsubscribe_later(q);
    }
    void on_semaphore(VexoSemaphore* s, VexoEventLoopEvent event, std::function<void(VexoSemaphore*)> fn) {
        vexo_event_loop_subscribe_semaphore(loop, s, event, Handler::call, handler([fn](VexoEventLoopObject* o) {
                                                fn(static_cast<VexoSemaphore*>(o));
                                            }));
        unsubscribe_later(s);
    }
    void on_stream(VexoStreamBuffer* b, VexoEventLoopEvent event, std::function<void(VexoStreamBuffer*)> fn) {
        vexo_event_loop_subscribe_stream_buffer(loop, b, event, Handler::call, handler([fn](VexoEventLoopObject* o) {
                                                    fn(static_cast<VexoStreamBuffer*>(o));
                                                }));
        unsubscribe_later(b);
    }
    void pend(std::function<void()> fn) {
        // The Thunk comes from the rig's list, so the callback's captures outlive the pend until
        // the rig is destroyed.
        vexo_event_loop_pend_callback(loop, Thunk::call, thunks.make(std::move(fn)));
    }
    void stop() { vexo_event_loop_stop(loop); }

    // Takes one message and records it.
    void take(VexoMessageQueue* q, const std::string& label) {
        // Timeout 0: the callback is expected to run only while a message is waiting, so a failed
        // get is reported at once rather than blocking the loop.
        uint32_t value = 0;
        EXPECT_EQ(vexo_message_queue_get(q, &value, 0), VexoStatusOk);
        trace.add(label + " " + std::to_string(value));
    }
};

// Timeout 0 as well: every caller puts only where the queue has room. Otherwise the EXPECT fails
// instead of waiting.
void put(VexoMessageQueue* q, uint32_t value) { EXPECT_EQ(vexo_message_queue_put(q, &value, 0), VexoStatusOk); }

// Runs the scenario's setup, the loop until something stops it, then the teardown.
TraceLog run_loop(const std::function<void(Rig&)>& setup, const TamberTestOptions& options = {}) {
    // Declared outside the lambda so its trace log can be returned after tamber_test_run finishes.
    Rig rig;
    tamber_test_run(
        [&] {
            rig.trace.reset_base();
            rig.loop = vexo_event_loop_alloc();
            setup(rig);
            vexo_event_loop_run(rig.loop);
            // Teardown runs after run returns and before the free, because freeing a loop that
            // still has a subscription stops the system (FreeWithASubscriptionLeft).
            for(auto& fn : rig.teardown) fn();
            vexo_event_loop_free(rig.loop);
        },
        options);
    return rig.trace.log;
}

struct LoopCase {
    const char* name;
    std::function<void(Rig&)> setup;
    TraceLog expected;
};

// A function-local static, so the parameter range and the test names can read the table while
// tests are being registered.
const std::vector<LoopCase>& loop_cases() {
    static const std::vector<LoopCase> cases = {
        {"LevelQueueWithDataBeforeSubscribingTakesTurns",
         // Three messages and a count of two, all present before the subscriptions: each
         // call serves one, and an object still ready goes to the back.
         [](Rig& r) {
             // Capacity 4 holds all three messages. The semaphore's count of 2 gives it exactly
             // two turns.
             VexoMessageQueue* q = r.queue(4);
             VexoSemaphore* s = r.semaphore(3, 2);
             for(uint32_t v : {1u, 2u, 3u}) put(q, v);
             auto done = [&r, q, s] {
                 // Checked after every call. Counts go q3/s2, q2/s2, q2/s1, q1/s1, q1/s0, q0/s0,
                 // so only the fifth call, "queue 3", sees both at zero and stops.
                 if(vexo_message_queue_get_count(q) == 0 && vexo_semaphore_get_count(s) == 0) r.stop();
             };
             r.on_queue(q, VexoEventLoopEventIn, [&r, done](VexoMessageQueue* q) {
                 r.take(q, "queue");
                 done();
             });
             r.on_semaphore(s, VexoEventLoopEventIn, [&r, done](VexoSemaphore* s) {
                 EXPECT_EQ(vexo_semaphore_acquire(s, 0), VexoStatusOk);
                 r.trace.add("semaphore");
                 done();
             });
         },
         {{0, "queue 1"}, {0, "semaphore"}, {0, "queue 2"}, {0, "semaphore"}, {0, "queue 3"}}},

        {"LevelCallbackThatLeavesDataIsCalledEveryPass",
         [](Rig& r) {
             // Trigger level 1, so the three bytes sent before the run already make the stream
             // ready.
             VexoStreamBuffer* b = r.stream(16, 1);
             VexoSemaphore* s = r.semaphore(3, 2);
             EXPECT_EQ(vexo_stream_buffer_send(b, "abc", 3, 0), 3u);
             // Shared so that every copy of the lambda made by std::function counts into the same
             // int.
             auto calls = std::make_shared<int>(0);
             r.on_stream(b, VexoEventLoopEventIn, [&r, calls](VexoStreamBuffer* b) {
                 r.trace.add("stream " + std::to_string(vexo_stream_buffer_bytes_available(b)));
                 // The first two calls return without reading. The expected log shows the stream
                 // called again with all 3 bytes still there, with the ready semaphore's turns in
                 // between.
                 if(++*calls < 3) return; // leaves the bytes where they are
                 char data[16];
                 EXPECT_EQ(vexo_stream_buffer_receive(b, data, sizeof(data), 0), 3u);
                 // On the third call the semaphore's count is already 0, so the log ends with this
                 // stream entry.
                 r.pend([&r] { r.stop(); });
             });
             r.on_semaphore(s, VexoEventLoopEventIn, [&r](VexoSemaphore* s) {
                 EXPECT_EQ(vexo_semaphore_acquire(s, 0), VexoStatusOk);
                 r.trace.add("semaphore");
             });
         },
         {{0, "stream 3"}, {0, "semaphore"}, {0, "stream 3"}, {0, "semaphore"}, {0, "stream 3"}}},

        {"EdgeStreamSendsWhileWaitingMergeIntoOneCall",
         [](Rig& r) {
             VexoStreamBuffer* b = r.stream(16, 1);
             // The edge flag makes a call only on new data, not while bytes remain. Sends "a" and
             // "bc" made before the run give one call seeing 3 bytes.
             r.on_stream(b, VexoEventLoopEventIn | VexoEventLoopEventFlagEdge, [&r](VexoStreamBuffer* b) {
                 r.trace.add("edge " + std::to_string(vexo_stream_buffer_bytes_available(b)));
                 char byte;
                 // Two bytes stay unread. With level triggering this would call again at tick 0;
                 // here nothing is logged until the next send.
                 EXPECT_EQ(vexo_stream_buffer_receive(b, &byte, 1, 0), 1u); // the rest stays unread
             });
             EXPECT_EQ(vexo_stream_buffer_send(b, "a", 1, 0), 1u);
             EXPECT_EQ(vexo_stream_buffer_send(b, "bc", 2, 0), 2u);
             tamber_test_party("Sender", [&r, b] {
                 vexo_delay_tick(10);
                 // At tick 10, the 2 bytes left plus "d" show up as "edge 3" in a single call.
                 EXPECT_EQ(vexo_stream_buffer_send(b, "d", 1, 0), 1u);
                 vexo_delay_tick(10);
                 r.stop();
             });
         },
         {{0, "edge 3"}, {10, "edge 3"}}},

        {"UnsubscribingItselfAndAWaitingObjectFromACallback",
         [](Rig& r) {
             VexoMessageQueue* q = r.queue(4);
             // Count 1 makes it ready, but it was subscribed after the queue, so the queue gets
             // the first turn.
             VexoSemaphore* s = r.semaphore(1, 1); // ready, waiting behind the queue
             put(q, 1);
             put(q, 2);
             r.on_queue(q, VexoEventLoopEventIn, [&r, s](VexoMessageQueue* q) {
                 // Dropping the semaphore here removes its pending turn, which is why "semaphore"
                 // never appears in the expected log.
                 vexo_event_loop_unsubscribe(r.loop, s);
                 vexo_event_loop_unsubscribe(r.loop, q);
                 // Still inside the callback: the item lives until it returns.
                 r.take(q, "queue");
                 // Records "unsubscribed": the flag is already cleared even though the callback is
                 // still running.
                 r.trace.add(vexo_event_loop_is_subscribed(r.loop, q) ? "still subscribed" : "unsubscribed");
                 r.pend([&r, q] {
                     // Message 2 is still in the queue ("left 1"), which shows the unsubscribed
                     // queue was not served again.
                     r.trace.add("left " + std::to_string(vexo_message_queue_get_count(q)));
                     r.stop();
                 });
             });
             r.on_semaphore(s, VexoEventLoopEventIn, [&r](VexoSemaphore*) { r.trace.add("semaphore"); });
         },
         {{0, "queue 1"}, {0, "unsubscribed"}, {0, "left 1"}}},

        {"OnceSubscriptionIsGoneBeforeItsCallback",
         [](Rig& r) {
             VexoMessageQueue* q = r.queue(4);
             // The once flag removes the subscription before the callback runs. The callback
             // therefore logs "unsubscribed", and message 2, put at tick 20, is never served.
             r.on_queue(q, VexoEventLoopEventIn | VexoEventLoopEventFlagOnce, [&r](VexoMessageQueue* q) {
                 r.trace.add(vexo_event_loop_is_subscribed(r.loop, q) ? "subscribed" : "unsubscribed");
                 r.take(q, "queue");
             });
             tamber_test_party("Sender", [&r, q] {
                 for(uint32_t v : {1u, 2u}) {
                     vexo_delay_tick(10);
                     put(q, v);
                 }
                 vexo_delay_tick(10);
                 r.stop();
             });
         },
         {{10, "unsubscribed"}, {10, "queue 1"}}},

        {"ResubscribedFromItsOwnCallback",
         [](Rig& r) {
             // The old item is released after the callback; the new one serves the next message.
             struct Resubscriber {
                 // The rig whose loop and trace the callback uses.
                 Rig* rig;
                 // Counts the calls. The second call stops the loop instead of subscribing again.
                 int calls;
                 static void on_queue(VexoEventLoopObject* object, void* context) {
                     auto* self = static_cast<Resubscriber*>(context);
                     auto* q = static_cast<VexoMessageQueue*>(object);
                     self->rig->take(q, "queue");
                     // Unsubscribes first, because subscribing an object that is still subscribed
                     // stops the system (SubscribeTwice).
                     vexo_event_loop_unsubscribe(self->rig->loop, q);
                     if(++self->calls == 2) {
                         self->rig->stop();
                     } else {
                         // Subscribes the same queue again with the same callback and context. The
                         // expected log shows the new subscription serving message 2.
                         vexo_event_loop_subscribe_message_queue(self->rig->loop, q, VexoEventLoopEventIn, on_queue,
                                                                 self);
                     }
                 }
             };
             // Held by shared_ptr because the loop receives only the raw pointer.
             auto self = std::make_shared<Resubscriber>(Resubscriber{&r, 0});
             VexoMessageQueue* q = r.queue(4);
             put(q, 1);
             put(q, 2);
             vexo_event_loop_subscribe_message_queue(r.loop, q, VexoEventLoopEventIn, Resubscriber::on_queue,
                                                     self.get());
             // The empty lambda captures self, so the Resubscriber outlives this setup function
             // and stays alive through the run. Without it, the context would be destroyed before
             // the first call.
             r.teardown.push_back([self] {});
         },
         {{0, "queue 1"}, {0, "queue 2"}}},

        {"CustomEventsRaisedBeforeTheRunArriveMerged",
         [](Rig& r) {
             // The context is the rig itself. The callback receives the accumulated event bits as
             // a number.
             vexo_event_loop_set_custom_event_callback(
                 r.loop,
                 [](uint32_t events, void* context) {
                     static_cast<Rig*>(context)->trace.add("custom " + std::to_string(events));
                 },
                 &r);
             // Bits 0x1 and 0x4, raised before the run, arrive together as "custom 5".
             vexo_event_loop_set_custom_event(r.loop, 0x1);
             vexo_event_loop_set_custom_event(r.loop, 0x4);
             tamber_test_party("Interrupter", [&r] {
                 vexo_delay_tick(10);
                 // Raised from interrupt 9 at tick 10. It arrives alone as "custom 2".
                 kernel_raise_irq(
                     9, [](void* loop) { vexo_event_loop_set_custom_event(static_cast<VexoEventLoop*>(loop), 0x2); },
                     r.loop);
                 vexo_delay_tick(10);
                 r.stop();
             });
         },
         {{0, "custom 5"}, {10, "custom 2"}}},

        {"CustomEventsWaitForTheirCallback",
         [](Rig& r) {
             // No custom callback is set yet, so neither this bit nor the 0x20 set by the pended
             // callback is delivered right away.
             vexo_event_loop_set_custom_event(r.loop, 0x10);
             r.pend([&r] { vexo_event_loop_set_custom_event(r.loop, 0x20); });
             VexoEventLoopTimer* t =
                 vexo_event_loop_timer_alloc(r.loop, Thunk::call, VexoEventLoopTimerTypeOnce, r.thunks.make([&r] {
                     r.trace.add("set callback");
                     // Installed at tick 5. Its first call gets 0x10 | 0x20 = 48, so the bits
                     // waited instead of being dropped.
                     vexo_event_loop_set_custom_event_callback(
                         r.loop,
                         [](uint32_t events, void* context) {
                             auto* r = static_cast<Rig*>(context);
                             r->trace.add("custom " + std::to_string(events));
                             r->stop();
                         },
                         &r);
                 }));
             // The expected log puts "set callback" at tick 5.
             vexo_event_loop_timer_start(t, 5);
             // The free is appended to teardown, so it runs after the loop has stopped.
             r.teardown.push_back([t] { vexo_event_loop_timer_free(t); });
         },
         {{5, "set callback"}, {5, "custom 48"}}},
    };
    return cases;
}

class LoopScenario : public testing::TestWithParam<size_t> {};

TEST_P(LoopScenario, TraceMatches) {
    // Each parameter is an index into the case table, so adding a case to the table adds a test.
    const LoopCase& c = loop_cases()[GetParam()];
    EXPECT_EQ(run_loop(c.setup), c.expected);
}

// Tests are named after each case's name field.
INSTANTIATE_TEST_SUITE_P(, LoopScenario, testing::Range<size_t>(0, loop_cases().size()),
                         [](const auto& info) { return std::string(loop_cases()[info.param].name); });

// --- Sources fed from elsewhere --------------------------------------------------------------

struct Feed {
    // Shared by the producer thread, the interrupt handler and the stopping interrupt, which needs
    // the loop.
    VexoEventLoop* loop;
    VexoMessageQueue* queue;
    VexoStreamBuffer* stream;
    VexoSemaphore* semaphore;
};

// Runs as the handler for interrupt 7. Every call uses timeout 0.
void feed_from_isr(void* context) {
    auto* f = static_cast<Feed*>(context);
    uint32_t value = 3;
    EXPECT_EQ(vexo_message_queue_put(f->queue, &value, 0), VexoStatusOk);
    // Four bytes reach the trigger level of 4, so "wxyz" is delivered at tick 20 in one piece.
    EXPECT_EQ(vexo_stream_buffer_send(f->stream, "wxyz", 4, 0), 4u);
    EXPECT_EQ(vexo_semaphore_release(f->semaphore), VexoStatusOk);
}

TEST(EventLoop, QueueStreamAndSemaphoreFedFromThreadsAndInterrupts) {
    TraceLog log = run_loop([](Rig& r) {
        // Heap-allocated so it outlives setup. The stream's trigger level is 4 and the semaphore
        // starts empty.
        auto* f = new Feed{r.loop, r.queue(4), r.stream(16, 4), r.semaphore(3, 0)};
        r.teardown.push_back([f] { delete f; });
        r.on_queue(f->queue, VexoEventLoopEventIn, [&r](VexoMessageQueue* q) { r.take(q, "queue"); });
        r.on_stream(f->stream, VexoEventLoopEventIn, [&r](VexoStreamBuffer* b) {
            char data[16];
            r.trace.add("stream " + std::string(data, vexo_stream_buffer_receive(b, data, sizeof(data), 0)));
        });
        r.on_semaphore(f->semaphore, VexoEventLoopEventIn, [&r](VexoSemaphore* s) {
            EXPECT_EQ(vexo_semaphore_acquire(s, 0), VexoStatusOk);
            r.trace.add("semaphore");
        });
        VexoThread* producer = vexo_thread_alloc_ex(
            "Producer", 2048,
            [](void* context) -> int32_t {
                auto* f = static_cast<Feed*>(context);
                vexo_delay_tick(5);
                put(f->queue, 1);
                put(f->queue, 2);
                vexo_delay_tick(5);
                // At tick 10, three bytes under the trigger produce no call. At tick 12, "d"
                // brings the total to 4 and the log shows "stream abcd".
                EXPECT_EQ(vexo_stream_buffer_send(f->stream, "abc", 3, 0), 3u); // below the trigger level
                vexo_delay_tick(2);
                EXPECT_EQ(vexo_stream_buffer_send(f->stream, "d", 1, 0), 1u);
                vexo_delay_tick(3);
                EXPECT_EQ(vexo_semaphore_release(f->semaphore), VexoStatusOk);
                return 0;
            },
            f);
        vexo_thread_start(producer);
        // Placed at the front so the producer is joined before the unsubscribes and frees. The
        // object frees are pushed earlier, and delete f is pushed last.
        r.teardown.insert(r.teardown.begin(), [producer] {
            vexo_thread_join(producer);
            vexo_thread_free(producer);
        });
        // At tick 20, interrupt 7 feeds all three objects at once. They are logged in subscription
        // order: queue, stream, semaphore.
        tamber_test_party("Radio", [f] {
            vexo_delay_tick(20);
            kernel_raise_irq(7, feed_from_isr, f);
            vexo_delay_tick(10);
            // At tick 30, an interrupt stops the loop.
            kernel_raise_irq(
                8, [](void* loop) { vexo_event_loop_stop(static_cast<VexoEventLoop*>(loop)); }, f->loop);
        });
    });
    const TraceLog expected = {{5, "queue 1"},  {5, "queue 2"},      {12, "stream abcd"}, {15, "semaphore"},
                               {20, "queue 3"}, {20, "stream wxyz"}, {20, "semaphore"}};
    EXPECT_EQ(log, expected);
}

TEST(EventLoop, QueueWatchedForInByOneLoopAndForOutByAnother) {
    TraceLog log = run_loop([](Rig& r) {
        // Capacity 1 lets only one message be in flight, so the writer's puts and the reader's
        // gets must alternate, as the expected log shows.
        VexoMessageQueue* q = r.queue(1);
        r.on_queue(q, VexoEventLoopEventIn, [&r](VexoMessageQueue* q) {
            r.take(q, "got");
            // Six entries means three "put" and three "got". The reader stops after the last get.
            if(r.trace.log.size() == 6) r.stop();
        });
        // The writer's loop: puts 1, 2, 3 whenever the queue has room.
        struct Writer {
            Rig* rig;
            VexoMessageQueue* queue;
            uint32_t next = 1;
        };
        auto* w = new Writer{&r, q};
        VexoThread* thread = vexo_thread_alloc_ex(
            "Writer", 2048,
            [](void* context) -> int32_t {
                auto* w = static_cast<Writer*>(context);
                // This loop belongs to the writer thread. The test thread's loop subscribes to the
                // same queue for In, while this one subscribes for Out.
                VexoEventLoop* loop = vexo_event_loop_alloc();
                struct Ctx {
                    Writer* w;
                    VexoEventLoop* loop;
                } ctx{w, loop};
                vexo_event_loop_subscribe_message_queue(
                    loop, w->queue, VexoEventLoopEventOut,
                    [](VexoEventLoopObject* object, void* context) {
                        auto* c = static_cast<Ctx*>(context);
                        auto* q = static_cast<VexoMessageQueue*>(object);
                        c->w->rig->trace.add("put " + std::to_string(c->w->next));
                        put(q, c->w->next++);
                        // After putting 3, the writer unsubscribes before stopping, because its
                        // loop is freed right after the run returns.
                        if(c->w->next > 3) {
                            vexo_event_loop_unsubscribe(c->loop, q);
                            vexo_event_loop_stop(c->loop);
                        }
                    },
                    &ctx);
                vexo_event_loop_run(loop);
                vexo_event_loop_free(loop);
                return 0;
            },
            w);
        vexo_thread_start(thread);
        // The join comes first so the writer has finished with w before it is deleted.
        r.teardown.insert(r.teardown.begin(), [thread, w] {
            vexo_thread_join(thread);
            vexo_thread_free(thread);
            delete w;
        });
    });
    const TraceLog expected = {{0, "put 1"}, {0, "got 1"}, {0, "put 2"}, {0, "got 2"}, {0, "put 3"}, {0, "got 3"}};
    EXPECT_EQ(log, expected);
}

struct Service {
    Trace* trace;
    VexoSemaphore* semaphore;
    VexoEventLoop* loop;
};

// An interrupt's release wakes a higher-priority loop at once, in the middle of a
// lower-priority thread's busy computation.
TEST(EventLoop, InterruptWakesAHigherPriorityLoopAtOnce) {
    Trace trace;
    tamber_test_run([&] {
        trace.reset_base();
        // The loop pointer is filled in by the service thread itself, before its callback can read
        // it.
        Service service{&trace, vexo_semaphore_alloc(1, 0), nullptr};
        VexoThread* thread = vexo_thread_alloc_ex(
            "Service", 2048,
            [](void* context) -> int32_t {
                auto* s = static_cast<Service*>(context);
                s->loop = vexo_event_loop_alloc();
                vexo_event_loop_subscribe_semaphore(
                    s->loop, s->semaphore, VexoEventLoopEventIn,
                    [](VexoEventLoopObject* object, void* context) {
                        auto* s = static_cast<Service*>(context);
                        EXPECT_EQ(vexo_semaphore_acquire(static_cast<VexoSemaphore*>(object), 0), VexoStatusOk);
                        s->trace->add("served");
                        vexo_event_loop_stop(s->loop);
                    },
                    s);
                vexo_event_loop_run(s->loop);
                // Unsubscribes before the free, since a loop freed with a subscription left stops
                // the system.
                vexo_event_loop_unsubscribe(s->loop, s->semaphore);
                vexo_event_loop_free(s->loop);
                return 0;
            },
            &service);
        vexo_thread_set_priority(thread, VexoThreadPriorityHigh);
        vexo_thread_start(thread); // runs at once and waits in its loop
        // Interrupt 11 releases the semaphore while the test thread keeps running.
        kernel_raise_irq(
            11, [](void* semaphore) { vexo_semaphore_release(static_cast<VexoSemaphore*>(semaphore)); },
            service.semaphore);
        // Busy-waits instead of blocking. The expected log shows "served" at tick 1, before "busy
        // done" at tick 10, so the service thread ran in the middle of the wait.
        vexo_delay_us(10000); // busy for 10 ticks
        trace.add("busy done");
        vexo_thread_join(thread);
        vexo_thread_free(thread);
        vexo_semaphore_free(service.semaphore);
    });
    const TraceLog expected = {{1, "served"}, {10, "busy done"}};
    EXPECT_EQ(trace.log, expected);
}

// --- Stopping --------------------------------------------------------------------------------

std::string captured_log;

// A plain function pointer with a null context can only write to a global, so the text collects in
// captured_log.
void capture(const uint8_t* data, size_t size, void*) {
    captured_log.append(reinterpret_cast<const char*>(data), size);
}

// A timer callback pends a callback and wakes a higher-priority thread that stops the
// loop before it could run it.
void stop_with_pended_callback(Rig& r, VexoThread** stopper_out) {
    // Starts empty. The stopper thread blocks on it until the timer callback releases it.
    auto* go = r.semaphore(1, 0);
    struct Stop {
        VexoEventLoop* loop;
        VexoSemaphore* go;
    };
    auto* s = new Stop{r.loop, go};
    VexoThread* stopper = vexo_thread_alloc_ex(
        "Stopper", 2048,
        [](void* context) -> int32_t {
            auto* s = static_cast<Stop*>(context);
            EXPECT_EQ(vexo_semaphore_acquire(s->go, VexoWaitForever), VexoStatusOk);
            vexo_event_loop_stop(s->loop);
            // The stopper owns Stop and deletes it once the loop is stopped.
            delete s;
            return 0;
        },
        s);
    // A higher priority than the test thread, so the release in the timer callback lets it stop
    // the loop before the loop runs the callback pended just before.
    vexo_thread_set_priority(stopper, VexoThreadPriorityHigh);
    vexo_thread_start(stopper);
    *stopper_out = stopper;
    VexoEventLoopTimer* t =
        vexo_event_loop_timer_alloc(r.loop, Thunk::call, VexoEventLoopTimerTypeOnce, r.thunks.make([&r, go] {
            r.trace.add("timer");
            r.pend([&r] {
                r.trace.add("pended");
                r.stop();
            });
            EXPECT_EQ(vexo_semaphore_release(go), VexoStatusOk);
        }));
    vexo_event_loop_timer_start(t, 5);
    // At the front, so the timer is freed before the go semaphore pushed earlier.
    r.teardown.insert(r.teardown.begin(), [t] { vexo_event_loop_timer_free(t); });
}

TEST(EventLoop, StopFromAnotherThreadLeavesAPendedCallbackForTheNextRun) {
    Rig r;
    tamber_test_run([&] {
        r.trace.reset_base();
        r.loop = vexo_event_loop_alloc();
        VexoThread* stopper = nullptr;
        stop_with_pended_callback(r, &stopper);
        vexo_event_loop_run(r.loop);
        r.trace.add("run returned");
        // This second run executes the callback left pending by the first. The callback logs
        // "pended" and stops, all still at tick 5.
        vexo_event_loop_run(r.loop);
        r.trace.add("second run returned");
        vexo_thread_join(stopper);
        vexo_thread_free(stopper);
        for(auto& fn : r.teardown) fn();
        vexo_event_loop_free(r.loop);
    });
    const TraceLog expected = {{5, "timer"}, {5, "run returned"}, {5, "pended"}, {5, "second run returned"}};
    EXPECT_EQ(r.trace.log, expected);
}

TEST(EventLoop, FreeReportsEventsThatWereNeverProcessed) {
    Rig r;
    captured_log.clear();
    tamber_test_run([&] {
        // Debug level, so the report, tagged [D] in the log, reaches the capture handler.
        vexo_log_set_level(VexoLogLevelDebug);
        vexo_log_add_handler(VexoLogHandler{capture, nullptr});
        r.loop = vexo_event_loop_alloc();
        VexoThread* stopper = nullptr;
        stop_with_pended_callback(r, &stopper);
        // Only one run, so the pended callback is still waiting when the loop is freed.
        vexo_event_loop_run(r.loop);
        vexo_thread_join(stopper);
        vexo_thread_free(stopper);
        for(auto& fn : r.teardown) fn();
        vexo_event_loop_free(r.loop);
    });
    // Pending (8), and Timer (4) from the free request of the timer that started it all.
    EXPECT_NE(captured_log.find("[D][VexoEventLoop] "), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("Some events were not processed: 0xc\r\n"), std::string::npos) << captured_log;
}

TEST(EventLoop, OwnSignalCallbackStopsTheLoopOnSignalZero) {
    tamber_test_run([] {
        // The expected results show that allocating the loop installs a signal callback on the
        // current thread, and freeing the loop removes it.
        VexoThread* self = vexo_thread_get_current();
        VexoEventLoop* loop = vexo_event_loop_alloc();
        VexoThreadSignalCallback callback = vexo_thread_get_signal_callback(self);
        ASSERT_NE(callback, nullptr);
        // Signal 1 is not handled and returns false. Signal 0 returns true and raises a stop on
        // the loop.
        EXPECT_FALSE(callback(1, nullptr, self->signal_context));
        EXPECT_TRUE(callback(0, nullptr, self->signal_context));
        vexo_event_loop_run(loop); // returns at once: the stop is already raised
        vexo_event_loop_free(loop);
        EXPECT_EQ(vexo_thread_get_signal_callback(self), nullptr);
    });
}

// --- Misuse ----------------------------------------------------------------------------------

void ignore(VexoEventLoopObject*, void*) {}
// No-op callbacks for the misuse cases, where only the checks matter.
void ignore_pended(void*) {}

struct LoopMisuse {
    // Shown as the test's name by PrintTo and the name generator.
    const char* name;
    // Passed to EXPECT_EXIT as the pattern that the crash output must match.
    const char* message;
    // Runs inside tamber_test_run and is expected to end the process with CRASH.
    void (*body)();
};

const LoopMisuse LOOP_MISUSE[] = {
    {"SubscribeFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoMessageQueue* q = vexo_message_queue_alloc(1, 4);
         // Each of these cases allocates in the test thread and then calls from another thread.
         // The checks tie subscribe, unsubscribe, pend, run, free and the custom callback to the
         // thread that allocated the loop.
         run_in_other_thread(
             [=] { vexo_event_loop_subscribe_message_queue(loop, q, VexoEventLoopEventIn, ignore, nullptr); });
     }},
    {"UnsubscribeFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoSemaphore* s = vexo_semaphore_alloc(1, 0);
         vexo_event_loop_subscribe_semaphore(loop, s, VexoEventLoopEventIn, ignore, nullptr);
         run_in_other_thread([=] { vexo_event_loop_unsubscribe(loop, s); });
     }},
    {"PendFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         run_in_other_thread([=] { vexo_event_loop_pend_callback(loop, ignore_pended, nullptr); });
     }},
    {"PendFromAnInterruptOnTheOwner", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         // Pending from interrupt context is rejected even for the loop's own thread. The one-tick
         // delay gives the interrupt time to fire.
         kernel_raise_irq(
             3,
             [](void* loop) {
                 vexo_event_loop_pend_callback(static_cast<VexoEventLoop*>(loop), ignore_pended, nullptr);
             },
             loop);
         vexo_delay_tick(1);
     }},
    {"RunFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         run_in_other_thread([=] { vexo_event_loop_run(loop); });
     }},
    {"FreeFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         run_in_other_thread([=] { vexo_event_loop_free(loop); });
     }},
    {"CustomCallbackFromAnotherThread", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         run_in_other_thread([=] {
             vexo_event_loop_set_custom_event_callback(
                 loop, [](uint32_t, void*) {}, nullptr);
         });
     }},
    {"AllocFromAParty", "vexo_check failed",
     [] {
         // The one-tick delay gives the party time to attempt the allocation.
         tamber_test_party("Host", [] { vexo_event_loop_alloc(); });
         vexo_delay_tick(1);
     }},
    {"SubscribeTwice", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoMessageQueue* q = vexo_message_queue_alloc(1, 4);
         vexo_event_loop_subscribe_message_queue(loop, q, VexoEventLoopEventIn, ignore, nullptr);
         // A second subscription of the same object in the same loop is rejected even when it is
         // for the other direction.
         vexo_event_loop_subscribe_message_queue(loop, q, VexoEventLoopEventOut, ignore, nullptr);
     }},
    {"SameSideInTwoLoops", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         VexoMessageQueue* q = vexo_message_queue_alloc(1, 4);
         vexo_event_loop_subscribe_message_queue(loop, q, VexoEventLoopEventIn, ignore, nullptr);
         run_in_other_thread([=] {
             VexoEventLoop* other = vexo_event_loop_alloc();
             // In-side subscriptions from two loops are rejected, unlike the In-and-Out split of
             // the writer test above.
             vexo_event_loop_subscribe_message_queue(other, q, VexoEventLoopEventIn, ignore, nullptr);
         });
     }},
    {"UnsubscribeWhatIsNotSubscribed", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         vexo_event_loop_unsubscribe(loop, vexo_semaphore_alloc(1, 0));
     }},
    {"SubscribeWithoutCallback", "vexo_check failed",
     [] {
         vexo_event_loop_subscribe_semaphore(vexo_event_loop_alloc(), vexo_semaphore_alloc(1, 0), VexoEventLoopEventIn,
                                             nullptr, nullptr);
     }},
    {"SubscribeNullObject", "vexo_check failed",
     [] {
         vexo_event_loop_subscribe_semaphore(vexo_event_loop_alloc(), nullptr, VexoEventLoopEventIn, ignore, nullptr);
     }},
    {"SubscribeWithBothDirections", "Fatal Error",
     [] {
         // Asking for both directions in one subscription ends with "Fatal Error", not "vexo_check
         // failed".
         vexo_event_loop_subscribe_semaphore(vexo_event_loop_alloc(), vexo_semaphore_alloc(1, 0),
                                             VexoEventLoopEventMask, ignore, nullptr);
     }},
    {"SubscribeWithoutDirection", "Fatal Error",
     [] {
         // The edge flag alone names no direction.
         vexo_event_loop_subscribe_semaphore(vexo_event_loop_alloc(), vexo_semaphore_alloc(1, 0),
                                             VexoEventLoopEventFlagEdge, ignore, nullptr);
     }},
    {"FreeWithASubscriptionLeft", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         vexo_event_loop_subscribe_semaphore(loop, vexo_semaphore_alloc(1, 0), VexoEventLoopEventIn, ignore, nullptr);
         vexo_event_loop_free(loop);
     }},
    {"FreeFromItsOwnCallback", "vexo_check failed",
     [] {
         VexoEventLoop* loop = vexo_event_loop_alloc();
         // Freeing the loop from inside its own run is rejected.
         vexo_event_loop_pend_callback(
             loop, [](void* loop) { vexo_event_loop_free(static_cast<VexoEventLoop*>(loop)); }, loop);
         vexo_event_loop_run(loop);
     }},
    {"PendWithoutCallback", "vexo_check failed",
     [] { vexo_event_loop_pend_callback(vexo_event_loop_alloc(), nullptr, nullptr); }},
    {"NotifyWithoutLink", "vexo_assert failed", [] { vexo_event_loop_link_notify(nullptr, VexoEventLoopEventIn); }},
    {"NotifyWithoutDirection", "Fatal Error",
     [] {
         // A zero-initialised link carrying both directions ends in "Fatal Error".
         VexoEventLoopLink link{};
         vexo_event_loop_link_notify(&link, VexoEventLoopEventMask);
     }},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const LoopMisuse& m, std::ostream* os) { *os << m.name; }

class LoopMisuseTest : public testing::TestWithParam<LoopMisuse> {};

TEST_P(LoopMisuseTest, StopsTheSystem) {
    // EXPECT_EXIT runs the body in a child process. It passes only if that child exits with CRASH
    // and its stderr matches the case's message.
    EXPECT_EXIT(tamber_test_run(GetParam().body), testing::ExitedWithCode(CRASH), GetParam().message);
}

// ValuesIn copies each LoopMisuse into a parameter, and each test takes the case's name.
INSTANTIATE_TEST_SUITE_P(, LoopMisuseTest, testing::ValuesIn(LOOP_MISUSE),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
