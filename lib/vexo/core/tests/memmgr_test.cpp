// The firmware heap: block accounting, zero fill, coalescing and its crash paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "print/print.h"
#include "testing/harness.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

// Exit code with which every crash in these tests ends the death-test child process.
constexpr int CRASH = 86;

TEST(Memmgr, BlockSizesIncludeTheHeaderAndRoundToEight) {
    tamber_test_run([] {
        // Each request takes an 8-byte header plus payload, rounded up to a multiple of 8. For
        // example 9 + 8 = 17 rounds to 24, and 100 + 8 = 108 rounds to 112. A 1-byte request takes
        // 16.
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
            // Freeing must return exactly the bytes taken, so free space ends where it started.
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
        // The same block comes back, and it must still read as zeros despite the 0xAB fill before
        // it was freed.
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
        // b and a are each 112-byte blocks. c stays held so the freed pair cannot merge with the
        // free space after it.
        memmgr_free(b);
        memmgr_free(a);
        // 200 bytes needs a 208-byte block, larger than one 112-byte block but within the merged
        // 224.
        void* both = memmgr_malloc(200); // fits only if a and b merged
        EXPECT_EQ(both, a);
        memmgr_free(both);
        memmgr_free(c);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
        // All three 112-byte blocks were held at once, so the low-water mark of free heap is at
        // least that far below the current free heap.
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
        // Reallocating to size 0 returns null.
        EXPECT_EQ(memmgr_realloc(q, 0), nullptr);
        char* s = memmgr_strdup("text");
        EXPECT_STREQ(s, "text");
        memmgr_free(s);
        // Freeing null is accepted and changes nothing.
        memmgr_free(nullptr);
    });
}

// Stdout callback that collects everything the firmware prints into one string.
void append_to(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

TEST(Memmgr, FreeBlockListingShowsEveryBlockOfAFragmentedHeap) {
    tamber_test_run([] {
        // 100 free blocks of 24 bytes between held ones, then the rest of the heap. The
        // listing prints addresses the way the firmware prints pointers.
        std::vector<void*> blocks;
        for(int i = 0; i < 200; i++) blocks.push_back(memmgr_malloc(16));
        // Freeing every other 16-byte block (24 with header) leaves 100 free blocks that cannot
        // merge, because held blocks separate them.
        for(int i = 0; i < 200; i += 2) memmgr_free(blocks[i]);
        std::vector<std::string> expected;
        for(int i = 0; i < 200; i += 2) {
            char line[64];
            // Each listed address is the header start, 8 bytes before the pointer that malloc
            // returned.
            vexo_snprintf(line, sizeof(line), "A %p S 24\r\n", static_cast<uint8_t*>(blocks[i]) - 8);
            expected.push_back(line);
        }

        std::string out;
        vexo_thread_set_stdout_callback(append_to, &out);
        memmgr_heap_printf_free_blocks();
        // Flushes buffered output through the callback before it is removed, so the listing is
        // complete.
        fflush(stdout);
        vexo_thread_set_stdout_callback(nullptr, nullptr);

        std::vector<std::string> lines;
        // Splits the output on "\r\n" and requires every line, including the last, to end with it.
        for(size_t at = 0; at < out.size();) {
            size_t end = out.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << out.substr(at);
            lines.push_back(out.substr(at, end + 2 - at));
            at = end + 2;
        }
        ASSERT_EQ(lines.size(), expected.size() + 1) << out;
        for(size_t i = 0; i < expected.size(); i++) EXPECT_EQ(lines[i], expected[i]) << i;
        char last[64];
        // The last line is the rest of the heap, and its size must equal the largest free block.
        snprintf(last, sizeof(last), "S %zu\r\n", memmgr_heap_get_max_free_block());
        EXPECT_NE(lines.back().find(last), std::string::npos) << lines.back();
        for(int i = 1; i < 200; i += 2) memmgr_free(blocks[i]);
    });
}

// In the sanitizer build the firmware heap is checked like the host's: free space and block
// headers are poisoned, so touching them from firmware code is reported.
TEST(MemmgrDeathTest, OverrunsAndUsesAfterFreeInTheHeapAreReported) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer build (./tamber test --asan)";
#else
    struct Case {
        const char* name;
        void (*body)();
    } cases[] = {
        {"one past the requested size", [] { static_cast<volatile uint8_t*>(memmgr_malloc(10))[10] = 1; }},
        {"rounding padding", [] { static_cast<volatile uint8_t*>(memmgr_malloc(9))[15] = 1; }},
        {"own header", [] { static_cast<volatile uint8_t*>(memmgr_malloc(16))[-4] = 1; }},
        {"next block's header", [] {
             auto* p = static_cast<volatile uint8_t*>(memmgr_malloc(16));
             memmgr_malloc(16);
             (void)p[20];
         }},
        {"use after free", [] {
             auto* p = static_cast<volatile uint8_t*>(memmgr_malloc(32));
             memmgr_free(const_cast<uint8_t*>(p));
             (void)p[0];
         }},
        {"free space", [] { (void)static_cast<volatile uint8_t*>(memmgr_malloc(16))[4096]; }},
    };
    for(const Case& c : cases) {
        EXPECT_DEATH(tamber_test_run(c.body), "AddressSanitizer: use-after-poison") << c.name;
    }
    // Within bounds nothing is reported, also after a block was split, merged and reused.
    tamber_test_run([] {
        auto* a = static_cast<uint8_t*>(memmgr_malloc(10));
        auto* b = static_cast<uint8_t*>(memmgr_realloc(a, 100));
        memset(b, 1, 100);
        memmgr_free(b);
        auto* c = static_cast<uint8_t*>(memmgr_calloc(3, 7));
        memset(c, 2, 21);
        memmgr_free(c);
    });
#endif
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
