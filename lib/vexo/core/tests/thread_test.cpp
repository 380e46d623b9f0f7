// Threads: life cycle, configuration checks, flags and standard input and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"

namespace {

constexpr int CRASH = 86;

struct StateLog {
    std::vector<std::pair<VexoThreadState, std::string>> seen;
};
StateLog* state_log = nullptr;

void record_state(VexoThread*, VexoThreadState state, void*) {
    VexoThread* current = vexo_thread_get_current();
    state_log->seen.emplace_back(state, current ? vexo_thread_get_name(current) : "?");
}

int32_t return_seven(void*) { return 7; }

TEST(Thread, LifeCycleReportsEveryStateInTheRightThreadAndCanRestart) {
    StateLog log;
    state_log = &log;
    tamber_test_run([&] {
        size_t heap_before = memmgr_get_free_heap();
        VexoThread* thread = vexo_thread_alloc_ex("Worker", 1024, return_seven, nullptr);
        vexo_thread_set_state_callback(thread, record_state);
        for(int round = 0; round < 2; round++) {
            vexo_thread_start(thread);
            EXPECT_TRUE(vexo_thread_join(thread));
            EXPECT_EQ(vexo_thread_get_state(thread), VexoThreadStateStopped);
            EXPECT_EQ(vexo_thread_get_return_code(thread), 7);
        }
        vexo_thread_free(thread);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
    using S = VexoThreadState;
    const std::vector<std::pair<S, std::string>> one = {{VexoThreadStateStarting, "Test"},
                                                         {VexoThreadStateRunning, "Worker"},
                                                         {VexoThreadStateStopping, "Worker"},
                                                         {VexoThreadStateStopped, "Init"}};
    std::vector<std::pair<S, std::string>> expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(log.seen, expected);
}

TamberTestOptions big_heap() {
    TamberTestOptions options;
    options.heap_size = 1u << 20;
    return options;
}

TEST(Thread, StackSizeLimits) {
    tamber_test_run([] {
        VexoThread* thread = vexo_thread_alloc();
        vexo_thread_set_stack_size(thread, 262140);
        vexo_thread_set_stack_size(thread, 4);
        vexo_thread_free(thread);
    }, big_heap());
    for(size_t bad : {size_t(0), size_t(262144), size_t(1022)}) {
        EXPECT_EXIT(tamber_test_run([bad] { vexo_thread_set_stack_size(vexo_thread_alloc(), bad); }),
                    testing::ExitedWithCode(CRASH), "vexo_check failed")
            << bad;
    }
}

TEST(Thread, MisuseStopsTheSystem) {
    EXPECT_EXIT(tamber_test_run([] { vexo_thread_join(vexo_thread_get_current()); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] { vexo_thread_start(vexo_thread_alloc()); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
    EXPECT_EXIT(tamber_test_run([] {
                    VexoThread* t = vexo_thread_alloc_ex("T", 512, return_seven, nullptr);
                    vexo_thread_set_priority(t, VexoThreadPriority(32));
                }),
                testing::ExitedWithCode(CRASH), "vexo_check failed");
}

int32_t service_returns(void*) { return 0; }

TEST(Thread, ServiceThreadThatReturnsCrashes) {
    EXPECT_EXIT(tamber_test_run([] {
                    vexo_thread_start(vexo_thread_alloc_service("Svc", 1024, service_returns, nullptr));
                    vexo_delay_ms(10);
                }),
                testing::ExitedWithCode(CRASH), "\\[Svc\\] Service threads MUST NOT return");
}

int32_t remember_appid(void* context) {
    *static_cast<std::string*>(context) = vexo_thread_get_appid(vexo_thread_get_current_id());
    return 0;
}

int32_t spawn_child(void* context) {
    VexoThread* child = vexo_thread_alloc_ex("Child", 1024, remember_appid, context);
    vexo_thread_start(child);
    vexo_thread_join(child);
    vexo_thread_free(child);
    return 0;
}

TEST(Thread, ApplicationIdIsInheritedFromTheCreator) {
    std::string seen;
    tamber_test_run([&] {
        VexoThread* parent = vexo_thread_alloc_ex("Parent", 1024, spawn_child, &seen);
        vexo_thread_set_appid(parent, "wifi");
        vexo_thread_start(parent);
        vexo_thread_join(parent);
        vexo_thread_free(parent);
    });
    EXPECT_EQ(seen, "wifi");
}

TEST(Thread, FlagsWaitResults) {
    tamber_test_run([] {
        VexoThreadId self = vexo_thread_get_current_id();
        EXPECT_EQ(vexo_thread_flags_wait(0x1, VexoFlagWaitAny, 0), uint32_t(VexoStatusErrorResource));
        uint32_t start = vexo_get_tick();
        EXPECT_EQ(vexo_thread_flags_wait(0x1, VexoFlagWaitAny, 25), uint32_t(VexoStatusErrorTimeout));
        EXPECT_EQ(vexo_get_tick() - start, 25u);

        EXPECT_EQ(vexo_thread_flags_set(self, 0x3), 0x3u);
        EXPECT_EQ(vexo_thread_flags_wait(0x1, VexoFlagWaitAny, 0), 0x3u);
        // 0x2 was not awaited: it stays in the word, and a later wait sees it at once.
        EXPECT_EQ(vexo_thread_flags_wait(0x2, VexoFlagWaitAny | VexoFlagNoClear, 0), 0x2u);

        EXPECT_EQ(vexo_thread_flags_set(nullptr, 1), uint32_t(VexoStatusErrorParameter));
        EXPECT_EQ(vexo_thread_flags_set(self, 0x80000000u), uint32_t(VexoStatusErrorParameter));
        EXPECT_EQ(vexo_thread_flags_wait(0x80000000u, 0, 0), uint32_t(VexoStatusErrorParameter));

        vexo_thread_flags_set(self, 0x4);
        EXPECT_EQ(vexo_thread_flags_wait(0x4, VexoFlagNoClear, 0), 0x4u | 0x2u);
        EXPECT_EQ(vexo_thread_flags_wait(0x4 | 0x8, VexoFlagWaitAll, 0), uint32_t(VexoStatusErrorResource));
    });
}

struct FlagSetter {
    VexoThreadId target;
};

int32_t set_flags_later(void* context) {
    auto* setter = static_cast<FlagSetter*>(context);
    vexo_delay_ms(5);
    vexo_thread_flags_set(setter->target, 0x1);
    vexo_delay_ms(5);
    vexo_thread_flags_set(setter->target, 0x2);
    return 0;
}

TEST(Thread, FlagsWaitAllGathersBitsFromSeveralSets) {
    tamber_test_run([] {
        FlagSetter setter{vexo_thread_get_current_id()};
        VexoThread* thread = vexo_thread_alloc_ex("Setter", 1024, set_flags_later, &setter);
        vexo_thread_start(thread);
        uint32_t start = vexo_get_tick();
        EXPECT_EQ(vexo_thread_flags_wait(0x3, VexoFlagWaitAll, 100), 0x3u);
        EXPECT_EQ(vexo_get_tick() - start, 12u); // two delays of 5 ms are 6 ticks each
        vexo_thread_join(thread);
        vexo_thread_free(thread);
    });
}

struct Captured {
    std::vector<std::string> writes;
};

void capture(const char* data, size_t size, void* context) {
    static_cast<Captured*>(context)->writes.emplace_back(data, size);
}

TEST(Thread, StandardOutputIsBufferedPerLine) {
    Captured captured;
    tamber_test_run([&] {
        vexo_thread_set_stdout_callback(capture, &captured);
        vexo_thread_stdout_write("a", 1);
        EXPECT_TRUE(captured.writes.empty());
        vexo_thread_stdout_write("b\n", 2);
        ASSERT_EQ(captured.writes.size(), 1u);
        EXPECT_EQ(captured.writes[0], "ab\n"); // one call for the whole line
        vexo_thread_stdout_write("whole\n", 6);
        EXPECT_EQ(captured.writes.back(), "whole\n");
        vexo_thread_stdout_write("x\ny", 3);
        EXPECT_EQ(captured.writes.back(), "x\n");
        vexo_thread_stdout_flush();
        EXPECT_EQ(captured.writes.back(), "y");
        vexo_thread_stdout_write("z", 1);
        vexo_thread_set_stdout_callback(nullptr, nullptr); // flushes to the old destination
        EXPECT_EQ(captured.writes.back(), "z");
        puts("q");
    });
}

size_t feed_input(char* buffer, size_t size, VexoWait, void* context) {
    auto* text = static_cast<std::string*>(context);
    size_t n = std::min(size, text->size());
    text->copy(buffer, n);
    text->erase(0, n);
    return n;
}

TEST(Thread, StandardInputReadsFromTheCallback) {
    std::string input = "hello";
    tamber_test_run([&] {
        char buffer[8] = {};
        EXPECT_EQ(vexo_thread_stdin_read(buffer, 3, VexoWaitForever), 0u); // no callback yet
        vexo_thread_set_stdin_callback(feed_input, &input);
        EXPECT_EQ(vexo_thread_stdin_read(buffer, 3, VexoWaitForever), 3u);
        EXPECT_EQ(std::string(buffer, 3), "hel");
    });
}

TEST(Thread, DelaysAndAppIds) {
    tamber_test_run([] {
        uint32_t start = vexo_get_tick();
        vexo_delay_ms(1);
        EXPECT_EQ(vexo_get_tick() - start, 2u);
        start = vexo_get_tick();
        vexo_delay_ms(0);
        vexo_delay_tick(0);
        EXPECT_EQ(vexo_get_tick(), start);
        EXPECT_STREQ(vexo_thread_get_appid(vexo_thread_get_current_id()), "test");
        EXPECT_STREQ(vexo_thread_get_appid(nullptr), "system");
    });
}

} // namespace
