/*
 * Checks CRC-32 against well-known check values. It also checks that passing the first part's
 * result back in as crc continues the same sum at every split point of "123456789".
 */
#include "toolbox_quill/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc32, StandardCheckValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(crc32_calc_buffer(0, c.text, strlen(c.text)), c.crc) << c.text;
    }
}

TEST(Crc32, ContinuesOverSplitBuffers) {
    const char text[] = "123456789";
    for(size_t split = 0; split <= 9; split++) {
        const uint32_t first = crc32_calc_buffer(0, text, split);
        EXPECT_EQ(crc32_calc_buffer(first, text + split, 9 - split), 0xCBF43926u) << split;
    }
    // A null buffer is allowed with size 0. It returns the entry value unchanged, since the two
    // inversions cancel.
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0u);
}

} // namespace
