// A fuzz target's seeds, replayed in the ordinary test run: every file of the seed folder
// named by TAMBER_FUZZ_SEEDS goes through the target once (as the suite TAMBER_FUZZ_SUITE).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(TAMBER_FUZZ_SUITE, EverySeedRunsClean) {
    size_t seeds = 0;
    for(const auto& entry : std::filesystem::directory_iterator(TAMBER_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
        seeds++;
    }
    EXPECT_GT(seeds, 0u) << TAMBER_FUZZ_SEEDS;
}

} // namespace
