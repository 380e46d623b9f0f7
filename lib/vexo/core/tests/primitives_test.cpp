// Mutexes, semaphores, event flags, message queues and stream buffers.
#include <gtest/gtest.h>

#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

// Exit code that each EXPECT_EXIT in this file expects from tamber_test_run when a check stops the
// system, together with the expected message text.
constexpr int CRASH = 86;

// A binary semaphore (maximum 1, initial count 1). The first zero-wait acquire takes the only
// token. A second zero-wait acquire reports ErrorResource, while a 7-tick wait reports
// ErrorTimeout. A release beyond the maximum is refused with ErrorResource.
TEST(Semaphore, BinaryAndCountingLimits) {
    tamber_test_run([] {
        VexoSemaphore* binary = vexo_semaphore_alloc(1, 1);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 0), VexoStatusOk);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 0), VexoStatusErrorResource);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 7), VexoStatusErrorTimeout);
        EXPECT_EQ(vexo_semaphore_release(binary), VexoStatusOk);
        EXPECT_EQ(vexo_semaphore_release(binary), VexoStatusErrorResource);
        // Maximum 3 with initial count 2, so the count is 2 and the space is 3 - 2 = 1.
        VexoSemaphore* counting = vexo_semaphore_alloc(3, 2);
        EXPECT_EQ(vexo_semaphore_get_count(counting), 2u);
        EXPECT_EQ(vexo_semaphore_get_space(counting), 1u);
        vexo_semaphore_free(binary);
        vexo_semaphore_free(counting);
    });
    // A maximum of zero, and an initial count above the maximum (3 > 2), are both expected to fail
    // a vexo_check.
    EXPECT_EXIT(tamber_test_run([] { vexo_semaphore_alloc(0, 0); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] { vexo_semaphore_alloc(2, 3); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

// Carries the handles into the interrupt handler and brings back the statuses it recorded. The
// test thread reads them only after acquiring the semaphore the handler releases.
struct IsrCall {
    VexoSemaphore* semaphore;
    VexoMessageQueue* queue;
    VexoStatus acquire_with_timeout;
    VexoStatus put_with_timeout;
    VexoStatus release;
    VexoStatus mutex;
};

// Runs as the handler raised by kernel_raise_irq. Calls that would wait (timeout 5) are expected
// to fail with ErrorParameter here, while the zero-wait release and put succeed. The final put
// stores the 42 that the test later reads from the queue.
void from_isr(void* context) {
    auto* call = static_cast<IsrCall*>(context);
    uint32_t msg = 42;
    call->acquire_with_timeout = vexo_semaphore_acquire(call->semaphore, 5);
    call->put_with_timeout = vexo_message_queue_put(call->queue, &msg, 5);
    call->release = vexo_semaphore_release(call->semaphore);
    (void)vexo_message_queue_put(call->queue, &msg, 0);
}

TEST(Primitives, InterruptContextRules) {
    tamber_test_run([] {
        // The semaphore starts empty (maximum 1, count 0), so the test thread blocks until the
        // handler releases it. The queue holds two 4-byte items, the size of the uint32_t the
        // handler puts.
        IsrCall call{vexo_semaphore_alloc(1, 0), vexo_message_queue_alloc(2, 4), {}, {}, {}, {}};
        kernel_raise_irq(54, from_isr, &call);
        // The interrupt wakes us through the semaphore it releases.
        EXPECT_EQ(vexo_semaphore_acquire(call.semaphore, 100), VexoStatusOk);
        // From interrupt context, both timed calls are refused as parameter errors rather than
        // timing out.
        EXPECT_EQ(call.acquire_with_timeout, VexoStatusErrorParameter);
        EXPECT_EQ(call.put_with_timeout, VexoStatusErrorParameter);
        EXPECT_EQ(call.release, VexoStatusOk);
        uint32_t msg = 0;
        EXPECT_EQ(vexo_message_queue_get(call.queue, &msg, 0), VexoStatusOk);
        EXPECT_EQ(msg, 42u);
    });
}

// A queue of two uint32_t items. Once it is full, a zero-wait put reports ErrorResource, and a put
// with a wait reports ErrorTimeout after spending that wait.
TEST(MessageQueue, FullEmptyAndTimeouts) {
    tamber_test_run([] {
        VexoMessageQueue* queue = vexo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t values[] = {1, 2, 3};
        EXPECT_EQ(vexo_message_queue_put(queue, &values[0], 0), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_put(queue, &values[1], 0), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_put(queue, &values[2], 0), VexoStatusErrorResource);
        // Tick before the timed put; the difference afterwards must equal the full 10-tick
        // timeout.
        uint32_t start = vexo_get_tick();
        EXPECT_EQ(vexo_message_queue_put(queue, &values[2], 10), VexoStatusErrorTimeout);
        EXPECT_EQ(vexo_get_tick() - start, 10u);
        // A null message pointer is rejected and leaves the count at 2.
        EXPECT_EQ(vexo_message_queue_put(queue, nullptr, 0), VexoStatusErrorParameter);
        EXPECT_EQ(vexo_message_queue_get_count(queue), 2u);
        uint32_t out = 0;
        EXPECT_EQ(vexo_message_queue_get(queue, &out, 0), VexoStatusOk);
        EXPECT_EQ(out, 1u);
        // Reset drops the remaining item (2), so the next get finds nothing and the space returns
        // to the capacity of 2.
        EXPECT_EQ(vexo_message_queue_reset(queue), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_get(queue, &out, 0), VexoStatusErrorResource);
        EXPECT_EQ(vexo_message_queue_get_space(queue), 2u);
        vexo_message_queue_free(queue);
    });
}

// Shared with the reader thread. received stays 0 until the blocking receive returns, which is how
// the test tells whether the reader has woken.
struct StreamReader {
    VexoStreamBuffer* buffer;
    size_t received;
    uint32_t woke_at;
};

// Asks for up to 10 bytes with no time limit, so it returns only once enough bytes reach the
// trigger level. It then records the count and the tick at which it woke.
int32_t read_stream(void* context) {
    auto* reader = static_cast<StreamReader*>(context);
    uint8_t data[10];
    reader->received = vexo_stream_buffer_receive(reader->buffer, data, sizeof(data), VexoWaitForever);
    reader->woke_at = vexo_get_tick();
    return 0;
}

TEST(StreamBuffer, TriggerLevelWakesTheReader) {
    tamber_test_run([] {
        // A 16-byte buffer with trigger level 4.
        StreamReader reader{vexo_stream_buffer_alloc(16, 4), 0, 0};
        VexoThread* thread = vexo_thread_alloc_ex("Reader", 1024, read_stream, &reader);
        // High priority, so when a send reaches the trigger the reader runs before that send
        // returns to the test thread.
        vexo_thread_set_priority(thread, VexoThreadPriorityHigh);
        vexo_thread_start(thread);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // Three bytes are below the trigger level of 4. The 5 ms delay would let the reader wake
        // if it were going to, and the checks show it did not.
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, bytes, 3, 0), 3u);
        vexo_delay_ms(5);
        EXPECT_EQ(vexo_thread_get_state(thread), VexoThreadStateRunning); // still waiting
        EXPECT_EQ(reader.received, 0u);
        // The fourth byte brings the buffer to the trigger level, and the reader has taken all
        // four bytes before this result is checked.
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, bytes + 3, 1, 0), 1u);
        EXPECT_EQ(reader.received, 4u); // the reader preempted us
        vexo_thread_join(thread);
        vexo_thread_free(thread);
        // Capacity is exactly the size; a send without room writes what fits.
        uint8_t big[20] = {};
        // The buffer is empty after the reader's receive, so 16 of the 20 bytes fit and the other
        // 4 are not written.
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, big, sizeof(big), 0), 16u);
        EXPECT_EQ(vexo_stream_buffer_spaces_available(reader.buffer), 0u);
        EXPECT_EQ(vexo_stream_buffer_reset(reader.buffer), VexoStatusOk);
        EXPECT_EQ(vexo_stream_buffer_bytes_available(reader.buffer), 0u);
        vexo_stream_buffer_free(reader.buffer);
    });
}

// The mutex another thread tries to release, and the status that attempt returned.
struct MutexUser {
    VexoMutex* mutex;
    VexoStatus release_result;
};

// Thread body that releases a mutex this thread never acquired.
int32_t release_foreign(void* context) {
    auto* user = static_cast<MutexUser*>(context);
    user->release_result = vexo_mutex_release(user->mutex);
    return 0;
}

// A receiver of a stream buffer is woken once the trigger level is in it: a level above
// the size could never be reached, and is refused like the kernel's assertion refuses it.
TEST(StreamBuffer, TriggerLevelAboveTheSizeIsRefused) {
    tamber_test_run([] {
        // A trigger level equal to the size (16) is accepted. One more (17) is expected to stop
        // the system with the kernel's assertion message.
        VexoStreamBuffer* full_size = vexo_stream_buffer_alloc(16, 16);
        vexo_stream_buffer_free(full_size);
    });
    EXPECT_EXIT(tamber_test_run([] { vexo_stream_buffer_alloc(16, 17); }), testing::ExitedWithCode(CRASH),
                "FreeRTOS Assert");
}

// A recursive mutex counts nested acquires by the same thread, so two acquires need two releases
// and a third release finds it unheld. A release from another thread is refused and does not
// change the count.
TEST(Mutex, RecursiveAndNormalKinds) {
    tamber_test_run([] {
        VexoMutex* recursive = vexo_mutex_alloc(VexoMutexTypeRecursive);
        EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_get_owner(recursive), vexo_thread_get_current_id());
        // release_result starts as Ok, so the check below proves the foreign release actually
        // returned ErrorResource.
        MutexUser user{recursive, VexoStatusOk};
        VexoThread* other = vexo_thread_alloc_ex("Other", 1024, release_foreign, &user);
        vexo_thread_start(other);
        // Joining first guarantees release_foreign has stored its result before it is checked.
        vexo_thread_join(other);
        EXPECT_EQ(user.release_result, VexoStatusErrorResource); // not the holder
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusErrorResource);
        EXPECT_EQ(vexo_mutex_get_owner(recursive), nullptr);

        VexoMutex* normal = vexo_mutex_alloc(VexoMutexTypeNormal);
        EXPECT_EQ(vexo_mutex_acquire(normal, 0), VexoStatusOk);
        uint32_t start = vexo_get_tick();
        // A normal mutex does not nest, so its holder waits the whole 20 ticks and times out.
        EXPECT_EQ(vexo_mutex_acquire(normal, 20), VexoStatusErrorTimeout); // a normal mutex blocks its holder
        EXPECT_EQ(vexo_get_tick() - start, 20u);
        EXPECT_EQ(vexo_mutex_release(normal), VexoStatusOk);
        vexo_thread_free(other);
        vexo_mutex_free(normal);
        vexo_mutex_free(recursive);
    });
    // For a normal mutex, a release by a thread that does not hold it is expected to stop the
    // system through the kernel assertion. The recursive kind above returns ErrorResource instead.
    EXPECT_EXIT(tamber_test_run([] {
                    MutexUser user{vexo_mutex_alloc(VexoMutexTypeNormal), VexoStatusOk};
                    (void)vexo_mutex_acquire(user.mutex, 0);
                    VexoThread* other = vexo_thread_alloc_ex("Other", 1024, release_foreign, &user);
                    vexo_thread_start(other);
                    vexo_thread_join(other);
                }),
                testing::ExitedWithCode(CRASH), "FreeRTOS Assert");
}

// Start-up code takes mutexes before the scheduler runs (the log, records, state): a take
// without waiting works, as on the chip, and the scheduler starts with them released.
TEST(Mutex, TakenBeforeTheSchedulerRuns) {
    // Declared outside both phases so the second phase can check and free the mutexes the first
    // one made.
    VexoMutex* normal = nullptr;
    VexoMutex* recursive = nullptr;
    static int data = 7;
    // The first body runs before the scheduler starts and the second after it. The record created
    // in the first phase must still be found by open in the second.
    tamber_test_run_party(
        [&] {
            normal = vexo_mutex_alloc(VexoMutexTypeNormal);
            recursive = vexo_mutex_alloc(VexoMutexTypeRecursive);
            EXPECT_EQ(vexo_mutex_acquire(normal, VexoWaitForever), VexoStatusOk);
            EXPECT_NE(vexo_mutex_get_owner(normal), nullptr);
            // With no other thread able to release the held normal mutex, a timed re-acquire
            // returns ErrorTimeout instead of blocking forever.
            EXPECT_EQ(vexo_mutex_acquire(normal, 10), VexoStatusErrorTimeout) << "nobody to wait for";
            EXPECT_EQ(vexo_mutex_release(normal), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusErrorResource);
            vexo_record_create("early", &data);
            vexo_log_print_format(VexoLogLevelInfo, "Test", "logged before the scheduler");
        },
        [&] {
            EXPECT_EQ(vexo_record_open("early"), &data);
            vexo_record_close("early");
            EXPECT_EQ(vexo_mutex_get_owner(normal), nullptr);
            EXPECT_EQ(vexo_mutex_acquire(normal, 0), VexoStatusOk);
            EXPECT_EQ(vexo_mutex_release(normal), VexoStatusOk);
            vexo_mutex_free(normal);
            vexo_mutex_free(recursive);
        });
}

// The mutex the low-priority thread takes, and the semaphore it waits on before giving the mutex
// back, so the test decides when the mutex becomes free.
struct Holder {
    VexoMutex* mutex;
    VexoSemaphore* go;
};

// Takes the mutex without waiting, then blocks on go with no limit, holding the mutex the whole
// time the contenders try for it.
int32_t hold_until_told(void* context) {
    auto* holder = static_cast<Holder*>(context);
    EXPECT_EQ(vexo_mutex_acquire(holder->mutex, 0), VexoStatusOk);
    EXPECT_EQ(vexo_semaphore_acquire(holder->go, VexoWaitForever), VexoStatusOk);
    EXPECT_EQ(vexo_mutex_release(holder->mutex), VexoStatusOk);
    return 0;
}

// A waiter that tries the mutex for timeout ticks and keeps the resulting status.
struct Contender {
    VexoMutex* mutex;
    uint32_t timeout;
    VexoStatus result;
};

int32_t contend(void* context) {
    auto* contender = static_cast<Contender*>(context);
    contender->result = vexo_mutex_acquire(contender->mutex, contender->timeout);
    return 0;
}

// A low-priority holder, and waiters of middle and high priority that give up one after the
// other: each leaves the holder at the highest priority among those still waiting.
TEST(Mutex, PriorityInheritanceGivesBackWhatATimedOutWaiterLent) {
    // Worked through: in "middle gives up first", both contenders wait at 5 ms, so the holder runs
    // at High. At 35 ms middle (30 ms) has left but high still waits, so it stays High. At 65 ms
    // both have left, so it is back to Low. In the other case, at 35 ms only the Normal waiter
    // remains, so the holder drops to Normal.
    struct Case {
        const char* name;
        uint32_t middle_timeout;
        uint32_t high_timeout;
        std::vector<uint32_t> priorities; // the holder's at 5, 35 and 65 ms
    } cases[] = {
        {"middle gives up first", 30, 60, {VexoThreadPriorityHigh, VexoThreadPriorityHigh, VexoThreadPriorityLow}},
        {"high gives up first", 60, 30, {VexoThreadPriorityHigh, VexoThreadPriorityNormal, VexoThreadPriorityLow}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamber_test_run([&] {
            VexoMutex* mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
            Holder holder{mutex, vexo_semaphore_alloc(1, 0)};
            VexoThread* low = vexo_thread_alloc_ex("Low", 1024, hold_until_told, &holder);
            vexo_thread_set_priority(low, VexoThreadPriorityLow);
            vexo_thread_start(low);
            // The 1 ms delay lets the low thread take the mutex and block on go before any
            // contender starts.
            vexo_delay_ms(1); // it takes the mutex and waits
            // The kernel task behind the thread id exposes the holder's current priority for
            // sampling.
            auto* low_task = static_cast<KernelTask*>(vexo_thread_get_id(low));

            Contender middle{mutex, c.middle_timeout, VexoStatusOk};
            Contender high{mutex, c.high_timeout, VexoStatusOk};
            VexoThread* middle_thread = vexo_thread_alloc_ex("Middle", 1024, contend, &middle);
            VexoThread* high_thread = vexo_thread_alloc_ex("High", 1024, contend, &high);
            vexo_thread_set_priority(middle_thread, VexoThreadPriorityNormal);
            vexo_thread_set_priority(high_thread, VexoThreadPriorityHigh);
            const uint32_t start = vexo_get_tick();
            vexo_thread_start(middle_thread);
            vexo_thread_start(high_thread);
            std::vector<uint32_t> seen;
            for(uint32_t at : {5u, 35u, 65u}) {
                // Each sleep is computed from start, so the samples land at 5, 35 and 65 ms
                // whatever the earlier iterations cost.
                vexo_delay_ms(start + at - vexo_get_tick());
                seen.push_back(low_task->priority);
            }
            EXPECT_EQ(seen, c.priorities);
            // Both timeouts are at most 60 ms, so by the 65 ms sample both contenders have given
            // up.
            EXPECT_EQ(middle.result, VexoStatusErrorTimeout);
            EXPECT_EQ(high.result, VexoStatusErrorTimeout);

            // Releasing go lets the holder give back the mutex and finish, so all three threads
            // can be joined.
            EXPECT_EQ(vexo_semaphore_release(holder.go), VexoStatusOk);
            for(VexoThread* thread : {low, middle_thread, high_thread}) {
                vexo_thread_join(thread);
                vexo_thread_free(thread);
            }
            vexo_semaphore_free(holder.go);
            vexo_mutex_free(mutex);
        });
    }
}

// result holds whatever vexo_event_flag_wait returned: the flags, or a status cast to uint32_t.
struct Waiter {
    VexoEventFlag* flag;
    uint32_t result;
};

// Waits up to 100 ticks for both bits 0x1 and 0x2 to be set.
int32_t wait_both(void* context) {
    auto* waiter = static_cast<Waiter*>(context);
    waiter->result = vexo_event_flag_wait(waiter->flag, 0x3, VexoFlagWaitAll, 100);
    return 0;
}

void set_from_isr(void* context) { vexo_event_flag_set(static_cast<VexoEventFlag*>(context), 0x2); }

struct IsrClear {
    VexoEventFlag* flag;
    uint32_t result;
};

// Clears bits 0x3 from interrupt context and stores the value the call returns.
void clear_from_isr(void* context) {
    auto* call = static_cast<IsrClear*>(context);
    call->result = vexo_event_flag_clear(call->flag, 0x3);
}

// From an interrupt the clear runs later, and the answer is the bits as they were before it.
TEST(EventFlag, ClearFromAnInterruptAnswersTheBitsBefore) {
    tamber_test_run([] {
        IsrClear call{vexo_event_flag_alloc(), 0};
        // All three bits 0x1, 0x2 and 0x4 are set. The clear from the interrupt should remove 0x1
        // and 0x2 and leave 0x4.
        vexo_event_flag_set(call.flag, 0x7);
        kernel_raise_irq(54, clear_from_isr, &call);
        // The delay lets the deferred clear run before the checks.
        vexo_delay_ms(1);
        EXPECT_EQ(call.result, 0x7u);
        EXPECT_EQ(vexo_event_flag_wait(call.flag, 0x4, VexoFlagNoClear, 0), 0x4u) << "0x3 cleared, 0x4 kept";
        // Statuses come back through the same uint32_t return as flags, so the expected value is
        // the status cast to uint32_t.
        EXPECT_EQ(vexo_event_flag_wait(call.flag, 0x3, VexoFlagWaitAny, 0), uint32_t(VexoStatusErrorResource));
        vexo_event_flag_free(call.flag);
    });
}

TEST(EventFlag, SetClearWaitAndDeferredInterruptSet) {
    tamber_test_run([] {
        VexoEventFlag* flag = vexo_event_flag_alloc();
        // Set returns the flags after setting (0x5). Clear of 0x4 returns the flags before
        // clearing (0x5), which leaves 0x1.
        EXPECT_EQ(vexo_event_flag_set(flag, 0x5), 0x5u);
        EXPECT_EQ(vexo_event_flag_clear(flag, 0x4), 0x5u);
        // NoClear leaves 0x1 set for the waits that follow.
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagNoClear, 0), 0x1u);
        // 0x8 is not set, so WaitAll cannot be met, and with zero wait the result is
        // ErrorResource.
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1 | 0x8, VexoFlagWaitAll, 0), uint32_t(VexoStatusErrorResource));
        // This wait clears 0x1, so the next wait for it runs its 3 ticks and times out.
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagWaitAny, 3), uint32_t(VexoStatusErrorTimeout));

        Waiter waiter{flag, 0};
        VexoThread* thread = vexo_thread_alloc_ex("Waiter", 1024, wait_both, &waiter);
        vexo_thread_start(thread);
        // The 2 ms delay ensures the waiter is blocked first. 0x1 alone does not satisfy WaitAll,
        // so the waiter returns 0x3 only after the deferred 0x2 arrives.
        vexo_delay_ms(2);
        vexo_event_flag_set(flag, 0x1);
        kernel_raise_irq(54, set_from_isr, flag); // runs later on the kernel's timer task
        vexo_thread_join(thread);
        EXPECT_EQ(waiter.result, 0x3u);
        vexo_thread_free(thread);
        vexo_event_flag_free(flag);
    });
    // Setting bit 0x1000000 is expected to fail a vexo_check.
    EXPECT_EXIT(tamber_test_run([] { vexo_event_flag_set(vexo_event_flag_alloc(), 0x1000000); }),
                testing::ExitedWithCode(CRASH), "vexo_check failed");
}

// Null object handles are expected to stop the system rather than return an error status.
TEST(Primitives, NullObjectsStopTheSystem) {
    EXPECT_EXIT(tamber_test_run([] { (void)vexo_message_queue_put(nullptr, "x", 0); }),
                testing::ExitedWithCode(CRASH), "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] { (void)vexo_semaphore_release(nullptr); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

} // namespace
