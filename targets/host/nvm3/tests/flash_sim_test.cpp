// The simulated flash: NOR programming rules, erase counts, torn operations, image files.
#include "nvm3/flash_sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store_model.h"

using nvm3_test::FlashPtr;

namespace {

// Four pages of 256 bytes, 1024 bytes in all: page 1 starts at 256, and addresses from 1024 on are
// past the end.
FlashPtr small_flash() {
    return FlashPtr(flash_sim_alloc(4 * 256, 256));
}

// The process id keeps test processes running at the same time from sharing an image file.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "flash_sim_" + name + "_" + std::to_string(getpid()) + ".img";
}

// Programming can only clear bits, so the second write lands as an AND with what is there:
// 0x0F&0xFF=0x0F, 0xF0&0x3C=0x30, 0x00&0xFF=0x00, 0xFF&0x81=0x81. The second write still returns
// Ok even though it asks to set bits.
TEST(FlashSim, ProgrammingOnlyClearsBitsAndEraseRestores) {
    FlashPtr f = small_flash();
    const uint8_t first[4] = {0x0F, 0xF0, 0x00, 0xFF};
    const uint8_t second[4] = {0xFF, 0x3C, 0xFF, 0x81};
    ASSERT_EQ(flash_sim_write(f.get(), 256, first, 4), FlashSimStatusOk);
    ASSERT_EQ(flash_sim_write(f.get(), 256, second, 4), FlashSimStatusOk);
    uint8_t got[4];
    flash_sim_read(f.get(), 256, got, 4);
    EXPECT_EQ(got[0], 0x0F);
    EXPECT_EQ(got[1], 0x30);
    EXPECT_EQ(got[2], 0x00);
    EXPECT_EQ(got[3], 0x81);
    ASSERT_EQ(flash_sim_erase_page(f.get(), 1), FlashSimStatusOk);
    flash_sim_read(f.get(), 256, got, 4);
    EXPECT_TRUE(std::all_of(got, got + 4, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(flash_sim_get_erase_count(f.get(), 1), 1u);
    EXPECT_EQ(flash_sim_get_erase_count(f.get(), 0), 0u);
    // Two writes and one erase make three; the reads add none.
    EXPECT_EQ(flash_sim_get_operation_count(f.get()), 3u);
}

TEST(FlashSim, RefusesWritesThatAreNotWholeWordsInOnePage) {
    FlashPtr f = small_flash();
    uint8_t data[8] = {};
    // In order: an address not on a 4-byte word, a size that is not whole words, 8 bytes from 252
    // crossing into page 1, a start at the end, 8 bytes from 1020 running past the end, and an
    // address where address plus size would wrap around.
    struct {
        size_t address, size;
    } cases[] = {{1, 4}, {0, 3}, {252, 8}, {1024, 4}, {1020, 8}, {SIZE_MAX - 3, 4}};
    for(auto c : cases) {
        EXPECT_EQ(flash_sim_write(f.get(), c.address, data, c.size), FlashSimStatusErrorParameter) << c.address;
    }
    EXPECT_EQ(flash_sim_erase_page(f.get(), 4), FlashSimStatusErrorParameter);
    // Refused calls are not counted as operations.
    EXPECT_EQ(flash_sim_get_operation_count(f.get()), 0u);
    EXPECT_EQ(flash_sim_alloc(1000, 256), nullptr);
    EXPECT_EQ(flash_sim_alloc(1024, 6), nullptr);
}

// Thirty-nine seeds vary how much of the torn operation lands, so at least one partial write and
// one partial erase must turn up.
TEST(FlashSim, PowerCutTearsOneOperationAndRefusesTheRest) {
    std::vector<uint8_t> zeros(256, 0);
    bool saw_partial_write = false, saw_partial_erase = false;
    for(uint64_t seed = 1; seed < 40; seed++) {
        FlashPtr f = small_flash();
        // The first write completes, and the second flash operation is the one torn.
        flash_sim_cut_power_after(f.get(), 2, seed);
        ASSERT_EQ(flash_sim_write(f.get(), 0, zeros.data(), 256), FlashSimStatusOk);
        EXPECT_EQ(flash_sim_write(f.get(), 256, zeros.data(), 256), FlashSimStatusErrorPowerCut);
        EXPECT_FALSE(flash_sim_has_power(f.get()));
        EXPECT_EQ(flash_sim_erase_page(f.get(), 0), FlashSimStatusErrorPowerCut);
        const uint8_t* d = flash_sim_get_data(f.get());
        // Page 0 was fully programmed to zero before the cut, so any change here would come from
        // the erase refused without power.
        EXPECT_TRUE(std::all_of(d, d + 256, [](uint8_t b) { return b == 0; })) << "refused erase did something";
        // A torn program writes a prefix: nothing after the first word left erased is programmed.
        size_t first_erased = 0;
        while(first_erased < 256 && d[256 + first_erased] == 0) first_erased++;
        // The word holding the first erased byte may be half programmed, but nothing after it may
        // be. If first_erased is 10, bytes 8 to 11 may be mixed and bytes 12 to 255 must be 0xFF;
        // the min caps the start at 256 when the whole page was programmed.
        EXPECT_TRUE(std::all_of(d + 256 + std::min<size_t>(256, (first_erased / 4 + 1) * 4), d + 512, [](uint8_t b) { return b == 0xFF; }));
        saw_partial_write |= first_erased > 0 && first_erased < 256;

        flash_sim_power_on(f.get());
        // After power returns, the count starts again, so this erase becomes the torn operation.
        flash_sim_cut_power_after(f.get(), 1, seed);
        EXPECT_EQ(flash_sim_erase_page(f.get(), 0), FlashSimStatusErrorPowerCut);
        size_t erased = size_t(std::count(d, d + 256, 0xFF));
        saw_partial_erase |= erased > 0 && erased < 256;
        // A torn erase does not add to the page's erase count.
        EXPECT_EQ(flash_sim_get_erase_count(f.get(), 0), 0u);
    }
    EXPECT_TRUE(saw_partial_write);
    EXPECT_TRUE(saw_partial_erase);
}

TEST(FlashSim, ImageFileKeepsContentAndIsLocked) {
    std::string path = temp_path("keep");
    unlink(path.c_str());
    const uint8_t word[4] = {1, 2, 3, 4};
    {
        FlashPtr f = small_flash();
        size_t size = 99;
        // A newly created file reports size 0, overwriting the 99.
        ASSERT_EQ(flash_sim_attach_image(f.get(), path.c_str(), &size), FlashSimImageCreated);
        EXPECT_EQ(size, 0u);
        ASSERT_EQ(flash_sim_write(f.get(), 300, word, 4), FlashSimStatusOk);
        FlashPtr other = small_flash();
        // While the first flash holds the file, a second attach to the same path is refused.
        EXPECT_EQ(flash_sim_attach_image(other.get(), path.c_str(), nullptr), FlashSimImageErrorLocked);
    }
    FlashPtr f = small_flash();
    // Once the first flash is destroyed at the end of the block, the file is free again and holds
    // the word written at 300.
    ASSERT_EQ(flash_sim_attach_image(f.get(), path.c_str(), nullptr), FlashSimImageLoaded);
    uint8_t got[4];
    flash_sim_read(f.get(), 300, got, 4);
    EXPECT_EQ(0, memcmp(got, word, 4));
    unlink(path.c_str());
}

TEST(FlashSim, ImageOfTheWrongSizeIsUsedAndRewritten) {
    // 10 and 600 are shorter than the 1024-byte flash, and 5000 is longer.
    for(size_t file_bytes : {size_t{10}, size_t{600}, size_t{5000}}) {
        std::string path = temp_path("size");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            std::vector<char> bytes(file_bytes, 0x11);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        FlashPtr f = small_flash();
        size_t size = 0;
        // The file's own length is reported. Its first bytes are kept, up to 1024 of them, the
        // rest of the flash is erased, and the file is rewritten at 1024 bytes: for 600, bytes 0
        // to 599 are 0x11 and bytes 600 to 1023 are 0xFF.
        ASSERT_EQ(flash_sim_attach_image(f.get(), path.c_str(), &size), FlashSimImageWrongSize);
        EXPECT_EQ(size, file_bytes);
        const uint8_t* d = flash_sim_get_data(f.get());
        size_t kept = std::min(file_bytes, size_t{1024});
        EXPECT_TRUE(std::all_of(d, d + kept, [](uint8_t b) { return b == 0x11; }));
        EXPECT_TRUE(std::all_of(d + kept, d + 1024, [](uint8_t b) { return b == 0xFF; }));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1024);
        unlink(path.c_str());
    }
    FlashPtr f = small_flash();
    // A path in a directory that does not exist cannot be opened at all.
    EXPECT_EQ(flash_sim_attach_image(f.get(), "/nonexistent-dir/x.img", nullptr), FlashSimImageErrorOpen);
}

} // namespace
