// The thread list: snapshots, departed threads and processor shares.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/thread.h"
#include "vexo/core/thread_list.h"

namespace {

VexoThreadListItem* find(VexoThreadList* list, const std::string& name) {
    for(size_t i = 0; i < vexo_thread_list_size(list); i++) {
        if(name == vexo_thread_list_get_at(list, i)->name) return vexo_thread_list_get_at(list, i);
    }
    return nullptr;
}

int32_t spin_a_while(void*) {
    vexo_delay_us(3000); // busy: the processor is taken
    return 0;
}

TEST(ThreadList, SnapshotsListEveryTaskAndDropDepartedOnes) {
    tamber_test_run([] {
        VexoThreadList* list = vexo_thread_list_alloc();
        VexoThread* worker = vexo_thread_alloc_ex("Worker", 2048, spin_a_while, nullptr);
        vexo_thread_start(worker);
        vexo_thread_enumerate(list);
        for(size_t i = 0; i < vexo_thread_list_size(list); i++) {
            EXPECT_EQ(vexo_thread_list_get_at(list, i)->cpu, 0.0f) << "no previous counter on the first refresh";
        }
        VexoThreadListItem* idle = find(list, "IDLE");
        ASSERT_NE(idle, nullptr);
        EXPECT_STREQ(idle->app_id, "system");
        ASSERT_NE(find(list, "Tmr Svc"), nullptr);
        EXPECT_STREQ(find(list, "Tmr Svc")->app_id, "system");
        VexoThreadListItem* item = find(list, "Worker");
        ASSERT_NE(item, nullptr);
        EXPECT_GE(item->stack_size, 2048u) << "the stack it runs on, at least what it asked for";
        EXPECT_STREQ(item->state, "Ready");
        EXPECT_STREQ(find(list, "Test")->state, "Running");
        EXPECT_STREQ(find(list, "Test")->app_id, "test");

        vexo_thread_join(worker);
        vexo_thread_enumerate(list);
        EXPECT_EQ(find(list, "Worker"), nullptr);
        EXPECT_EQ(find(list, "IDLE")->cpu >= 0.0f, true);
        vexo_thread_free(worker);
        vexo_thread_list_free(list);
    });
}

// Uses 16 KiB of its stack, then waits to be listed.
__attribute__((noinline)) void deep_frame() {
    volatile uint8_t frame[16384];
    for(size_t i = 0; i < sizeof(frame); i += 64) frame[i] = 1;
    frame[0] = 1; // the lowest address: the deepest the stack went
}

int32_t deep_then_wait(void*) {
    deep_frame();
    vexo_delay_ms(100);
    return 0;
}

int32_t shallow_then_wait(void*) {
    vexo_delay_ms(100);
    return 0;
}

// The stack figures are those of the stack a thread really runs on, which on the host is larger
// than the chip's (so are its frames): what a thread used shows, and one that used little has
// most of its stack left.
TEST(ThreadList, StackFiguresAreTheStackTheThreadRunsOn) {
    tamber_test_run([] {
        VexoThread* deep = vexo_thread_alloc_ex("Deep", 2048, deep_then_wait, nullptr);
        VexoThread* shallow = vexo_thread_alloc_ex("Shallow", 2048, shallow_then_wait, nullptr);
        vexo_thread_start(deep);
        vexo_thread_start(shallow);
        vexo_delay_ms(10);
        VexoThreadList* list = vexo_thread_list_alloc();
        vexo_thread_enumerate(list);
        const VexoThreadListItem* d = find(list, "Deep");
        const VexoThreadListItem* s = find(list, "Shallow");
        ASSERT_NE(d, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_GT(d->stack_size, 16384u);
        EXPECT_GT(d->stack_min_free, 0u);
        EXPECT_LE(d->stack_min_free, d->stack_size - 16384u);
        EXPECT_GT(s->stack_min_free, s->stack_size / 2);
        EXPECT_LT(s->stack_min_free, s->stack_size);
        EXPECT_EQ(s->stack_min_free, vexo_thread_get_stack_space(vexo_thread_get_id(shallow)));
        vexo_thread_list_free(list);
        vexo_thread_join(deep);
        vexo_thread_join(shallow);
        vexo_thread_free(deep);
        vexo_thread_free(shallow);
    });
}

// The processor share from two counter readings: the task's delta over the run-time delta,
// in percent; a zero counter or delta gives 0, and so does an implausible result above 200.
TEST(ThreadList, CpuShareFromCounterDeltas) {
    struct Case {
        const char* name;
        uint32_t previous;
        uint32_t current;
        float cpu;
    } cases[] = {
        {"a quarter", 1000, 2000, 25.0f},
        {"all of it", 1000, 5000, 100.0f},
        {"two hundred is still believed", 1000, 9000, 200.0f},
        {"above two hundred is not", 1000, 9001, 0.0f},
        {"no previous counter", 0, 2000, 0.0f},
        {"did not run", 3000, 3000, 0.0f},
        {"counter wrapped", 0xFFFFFF00u, 0x00000300u, 25.6f},
        {"counter wrapped to zero", 0xFFFFF000u, 0, 0.0f},
    };
    tamber_test_run([&] {
        VexoThreadList* list = vexo_thread_list_alloc();
        std::vector<VexoThreadId> ids;
        for(size_t i = 0; i < std::size(cases); i++) {
            auto id = reinterpret_cast<VexoThreadId>(uintptr_t(0x1000 + 16 * i));
            VexoThreadListItem* item = vexo_thread_list_get_or_insert(list, id);
            item->counter_current = cases[i].previous;
            item->tick = 7;
        }
        // Run time 100000 at the first refresh, 104000 at the second: a delta of 4000.
        vexo_thread_list_process(list, 100000, 7);
        for(size_t i = 0; i < std::size(cases); i++) {
            VexoThreadListItem* item = vexo_thread_list_get_at(list, i);
            item->counter_previous = item->counter_current;
            item->counter_current = cases[i].current;
            item->tick = 8;
        }
        vexo_thread_list_process(list, 104000, 8);
        ASSERT_EQ(vexo_thread_list_size(list), std::size(cases));
        for(size_t i = 0; i < std::size(cases); i++) {
            EXPECT_FLOAT_EQ(vexo_thread_list_get_at(list, i)->cpu, cases[i].cpu) << cases[i].name;
        }

        // No run time passed: nothing to share out.
        for(size_t i = 0; i < std::size(cases); i++) vexo_thread_list_get_at(list, i)->tick = 9;
        vexo_thread_list_process(list, 104000, 9);
        for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(vexo_thread_list_get_at(list, i)->cpu, 0.0f);

        // The run-time total wraps as well.
        VexoThreadListItem* item = vexo_thread_list_get_at(list, 0);
        item->counter_previous = 10;
        item->counter_current = 510;
        vexo_thread_list_process(list, 0xFFFFFF00u, 9);
        item->counter_previous = 510;
        item->counter_current = 760;
        item->tick = 10;
        vexo_thread_list_process(list, 0x00000300u, 10); // 1024 after 0xFFFFFF00
        ASSERT_EQ(vexo_thread_list_size(list), 1u) << "the others were not seen at this refresh";
        EXPECT_FLOAT_EQ(vexo_thread_list_get_at(list, 0)->cpu, 250.0f / 1024.0f * 100.0f);
        vexo_thread_list_free(list);
    });
}

} // namespace
