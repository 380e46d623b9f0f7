// Mutexes, semaphores, event flags, message queues and stream buffers.
#include <gtest/gtest.h>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr int CRASH = 86;

TEST(Semaphore, BinaryAndCountingLimits) {
    tamber_test_run([] {
        VexoSemaphore* binary = vexo_semaphore_alloc(1, 1);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 0), VexoStatusOk);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 0), VexoStatusErrorResource);
        EXPECT_EQ(vexo_semaphore_acquire(binary, 7), VexoStatusErrorTimeout);
        EXPECT_EQ(vexo_semaphore_release(binary), VexoStatusOk);
        EXPECT_EQ(vexo_semaphore_release(binary), VexoStatusErrorResource);
        VexoSemaphore* counting = vexo_semaphore_alloc(3, 2);
        EXPECT_EQ(vexo_semaphore_get_count(counting), 2u);
        EXPECT_EQ(vexo_semaphore_get_space(counting), 1u);
        vexo_semaphore_free(binary);
        vexo_semaphore_free(counting);
    });
    EXPECT_EXIT(tamber_test_run([] { vexo_semaphore_alloc(0, 0); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] { vexo_semaphore_alloc(2, 3); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

struct IsrCall {
    VexoSemaphore* semaphore;
    VexoMessageQueue* queue;
    VexoStatus acquire_with_timeout;
    VexoStatus put_with_timeout;
    VexoStatus release;
    VexoStatus mutex;
};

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
        IsrCall call{vexo_semaphore_alloc(1, 0), vexo_message_queue_alloc(2, 4), {}, {}, {}, {}};
        kernel_raise_irq(54, from_isr, &call);
        // The interrupt wakes us through the semaphore it releases.
        EXPECT_EQ(vexo_semaphore_acquire(call.semaphore, 100), VexoStatusOk);
        EXPECT_EQ(call.acquire_with_timeout, VexoStatusErrorParameter);
        EXPECT_EQ(call.put_with_timeout, VexoStatusErrorParameter);
        EXPECT_EQ(call.release, VexoStatusOk);
        uint32_t msg = 0;
        EXPECT_EQ(vexo_message_queue_get(call.queue, &msg, 0), VexoStatusOk);
        EXPECT_EQ(msg, 42u);
    });
}

TEST(MessageQueue, FullEmptyAndTimeouts) {
    tamber_test_run([] {
        VexoMessageQueue* queue = vexo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t values[] = {1, 2, 3};
        EXPECT_EQ(vexo_message_queue_put(queue, &values[0], 0), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_put(queue, &values[1], 0), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_put(queue, &values[2], 0), VexoStatusErrorResource);
        uint32_t start = vexo_get_tick();
        EXPECT_EQ(vexo_message_queue_put(queue, &values[2], 10), VexoStatusErrorTimeout);
        EXPECT_EQ(vexo_get_tick() - start, 10u);
        EXPECT_EQ(vexo_message_queue_put(queue, nullptr, 0), VexoStatusErrorParameter);
        EXPECT_EQ(vexo_message_queue_get_count(queue), 2u);
        uint32_t out = 0;
        EXPECT_EQ(vexo_message_queue_get(queue, &out, 0), VexoStatusOk);
        EXPECT_EQ(out, 1u);
        EXPECT_EQ(vexo_message_queue_reset(queue), VexoStatusOk);
        EXPECT_EQ(vexo_message_queue_get(queue, &out, 0), VexoStatusErrorResource);
        EXPECT_EQ(vexo_message_queue_get_space(queue), 2u);
        vexo_message_queue_free(queue);
    });
}

struct StreamReader {
    VexoStreamBuffer* buffer;
    size_t received;
    uint32_t woke_at;
};

int32_t read_stream(void* context) {
    auto* reader = static_cast<StreamReader*>(context);
    uint8_t data[10];
    reader->received = vexo_stream_buffer_receive(reader->buffer, data, sizeof(data), VexoWaitForever);
    reader->woke_at = vexo_get_tick();
    return 0;
}

TEST(StreamBuffer, TriggerLevelWakesTheReader) {
    tamber_test_run([] {
        StreamReader reader{vexo_stream_buffer_alloc(16, 4), 0, 0};
        VexoThread* thread = vexo_thread_alloc_ex("Reader", 1024, read_stream, &reader);
        vexo_thread_set_priority(thread, VexoThreadPriorityHigh);
        vexo_thread_start(thread);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, bytes, 3, 0), 3u);
        vexo_delay_ms(5);
        EXPECT_EQ(vexo_thread_get_state(thread), VexoThreadStateRunning); // still waiting
        EXPECT_EQ(reader.received, 0u);
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, bytes + 3, 1, 0), 1u);
        EXPECT_EQ(reader.received, 4u); // the reader preempted us
        vexo_thread_join(thread);
        vexo_thread_free(thread);
        // Capacity is exactly the size; a send without room writes what fits.
        uint8_t big[20] = {};
        EXPECT_EQ(vexo_stream_buffer_send(reader.buffer, big, sizeof(big), 0), 16u);
        EXPECT_EQ(vexo_stream_buffer_spaces_available(reader.buffer), 0u);
        EXPECT_EQ(vexo_stream_buffer_reset(reader.buffer), VexoStatusOk);
        EXPECT_EQ(vexo_stream_buffer_bytes_available(reader.buffer), 0u);
        vexo_stream_buffer_free(reader.buffer);
    });
}

struct MutexUser {
    VexoMutex* mutex;
    VexoStatus release_result;
};

int32_t release_foreign(void* context) {
    auto* user = static_cast<MutexUser*>(context);
    user->release_result = vexo_mutex_release(user->mutex);
    return 0;
}

TEST(Mutex, RecursiveAndNormalKinds) {
    tamber_test_run([] {
        VexoMutex* recursive = vexo_mutex_alloc(VexoMutexTypeRecursive);
        EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_acquire(recursive, 0), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_get_owner(recursive), vexo_thread_get_current_id());
        MutexUser user{recursive, VexoStatusOk};
        VexoThread* other = vexo_thread_alloc_ex("Other", 1024, release_foreign, &user);
        vexo_thread_start(other);
        vexo_thread_join(other);
        EXPECT_EQ(user.release_result, VexoStatusErrorResource); // not the holder
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusOk);
        EXPECT_EQ(vexo_mutex_release(recursive), VexoStatusErrorResource);
        EXPECT_EQ(vexo_mutex_get_owner(recursive), nullptr);

        VexoMutex* normal = vexo_mutex_alloc(VexoMutexTypeNormal);
        EXPECT_EQ(vexo_mutex_acquire(normal, 0), VexoStatusOk);
        uint32_t start = vexo_get_tick();
        EXPECT_EQ(vexo_mutex_acquire(normal, 20), VexoStatusErrorTimeout); // a normal mutex blocks its holder
        EXPECT_EQ(vexo_get_tick() - start, 20u);
        EXPECT_EQ(vexo_mutex_release(normal), VexoStatusOk);
        vexo_thread_free(other);
        vexo_mutex_free(normal);
        vexo_mutex_free(recursive);
    });
    EXPECT_EXIT(tamber_test_run([] {
                    MutexUser user{vexo_mutex_alloc(VexoMutexTypeNormal), VexoStatusOk};
                    (void)vexo_mutex_acquire(user.mutex, 0);
                    VexoThread* other = vexo_thread_alloc_ex("Other", 1024, release_foreign, &user);
                    vexo_thread_start(other);
                    vexo_thread_join(other);
                }),
                testing::ExitedWithCode(CRASH), "FreeRTOS Assert");
}

struct Waiter {
    VexoEventFlag* flag;
    uint32_t result;
};

int32_t wait_both(void* context) {
    auto* waiter = static_cast<Waiter*>(context);
    waiter->result = vexo_event_flag_wait(waiter->flag, 0x3, VexoFlagWaitAll, 100);
    return 0;
}

void set_from_isr(void* context) { vexo_event_flag_set(static_cast<VexoEventFlag*>(context), 0x2); }

TEST(EventFlag, SetClearWaitAndDeferredInterruptSet) {
    tamber_test_run([] {
        VexoEventFlag* flag = vexo_event_flag_alloc();
        EXPECT_EQ(vexo_event_flag_set(flag, 0x5), 0x5u);
        EXPECT_EQ(vexo_event_flag_clear(flag, 0x4), 0x5u);
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagNoClear, 0), 0x1u);
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1 | 0x8, VexoFlagWaitAll, 0), uint32_t(VexoStatusErrorResource));
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(vexo_event_flag_wait(flag, 0x1, VexoFlagWaitAny, 3), uint32_t(VexoStatusErrorTimeout));

        Waiter waiter{flag, 0};
        VexoThread* thread = vexo_thread_alloc_ex("Waiter", 1024, wait_both, &waiter);
        vexo_thread_start(thread);
        vexo_delay_ms(2);
        vexo_event_flag_set(flag, 0x1);
        kernel_raise_irq(54, set_from_isr, flag); // runs later on the kernel's timer task
        vexo_thread_join(thread);
        EXPECT_EQ(waiter.result, 0x3u);
        vexo_thread_free(thread);
        vexo_event_flag_free(flag);
    });
    EXPECT_EXIT(tamber_test_run([] { vexo_event_flag_set(vexo_event_flag_alloc(), 0x1000000); }),
                testing::ExitedWithCode(CRASH), "vexo_check failed");
}

TEST(Primitives, NullObjectsStopTheSystem) {
    EXPECT_EXIT(tamber_test_run([] { (void)vexo_message_queue_put(nullptr, "x", 0); }),
                testing::ExitedWithCode(CRASH), "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] { (void)vexo_semaphore_release(nullptr); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

} // namespace
