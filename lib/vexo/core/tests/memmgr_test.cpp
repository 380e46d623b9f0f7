// The firmware heap: block accounting, zero fill, coalescing and its crash paths.
#include <gtest/gtest.h>

#include <cstring>

#include "testing/harness.h"
#include "vexo/core/memmgr.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr int CRASH = 86;

TEST(Memmgr, BlockSizesIncludeTheHeaderAndRoundToEight) {
    tamber_test_run([] {
        EXPECT_EQ(memmgr_get_total_heap(), 156572u);
        struct Case {
            size_t request;
            size_t taken;
        } cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {100, 112}};
        for(const Case& c : cases) {
            size_t before = memmgr_get_free_heap();
            void* p = memmgr_malloc(c.request);
            EXPECT_EQ(before - memmgr_get_free_heap(), c.taken) << c.request;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            memmgr_free(p);
            EXPECT_EQ(memmgr_get_free_heap(), before);
        }
    });
}

TEST(Memmgr, BlocksReadAsZerosEvenWhenReused) {
    tamber_test_run([] {
        auto* p = static_cast<uint8_t*>(memmgr_malloc(64));
        memset(p, 0xAB, 64);
        memmgr_free(p);
        auto* q = static_cast<uint8_t*>(memmgr_malloc(64));
        EXPECT_EQ(q, p);
        for(int i = 0; i < 64; i++) ASSERT_EQ(q[i], 0) << i;
        auto* r = static_cast<uint8_t*>(memmgr_calloc(4, 8));
        for(int i = 0; i < 32; i++) ASSERT_EQ(r[i], 0) << i;
        memmgr_free(q);
        memmgr_free(r);
    });
}

TEST(Memmgr, FreedNeighboursMergeIntoOneBlock) {
    tamber_test_run([] {
        size_t largest = memmgr_heap_get_max_free_block();
        void* a = memmgr_malloc(100);
        void* b = memmgr_malloc(100);
        void* c = memmgr_malloc(100);
        memmgr_free(b);
        memmgr_free(a);
        void* both = memmgr_malloc(200); // fits only if a and b merged
        EXPECT_EQ(both, a);
        memmgr_free(both);
        memmgr_free(c);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
        EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap() - 3 * 112);
    });
}

TEST(Memmgr, ReallocKeepsContentAndZeroFillsTheRest) {
    tamber_test_run([] {
        auto* p = static_cast<char*>(memmgr_malloc(4));
        memcpy(p, "abc", 4);
        auto* q = static_cast<char*>(memmgr_realloc(p, 64));
        EXPECT_STREQ(q, "abc");
        for(int i = 4; i < 64; i++) ASSERT_EQ(q[i], 0);
        EXPECT_EQ(memmgr_realloc(q, 0), nullptr);
        char* s = memmgr_strdup("text");
        EXPECT_STREQ(s, "text");
        memmgr_free(s);
        memmgr_free(nullptr);
    });
}

void allocate_in_isr(void*) { memmgr_malloc(8); }

TEST(Memmgr, CrashPaths) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"double free", [] { void* p = memmgr_malloc(8); memmgr_free(p); memmgr_free(p); }, "FreeRTOS Assert"},
        {"too big", [] { memmgr_malloc(200000); }, "out of memory"},
        {"exhausted", [] { for(;;) memmgr_malloc(1000); }, "out of memory"},
        {"zero", [] { memmgr_malloc(0); }, "malloc\\(0\\)"},
        {"interrupt", [] { kernel_raise_irq(54, allocate_in_isr, nullptr); memmgr_malloc(8); }, "memmgt in ISR"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tamber_test_run(c.body), testing::ExitedWithCode(CRASH), c.message) << c.name;
    }
}

} // namespace
