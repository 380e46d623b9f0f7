// The thread list: snapshots, departed threads and processor shares.
#include <gtest/gtest.h>

#include <string>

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
        EXPECT_EQ(item->stack_size, 2048u);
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

} // namespace
