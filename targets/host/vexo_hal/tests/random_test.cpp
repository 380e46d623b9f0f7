// The application core's random generator: the seed's sequence, the host's entropy, and the
// generator's contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/log.h"
#include "vexo_hal/host_entropy.h"
#include "vexo_hal/random.h"

namespace {

// `sizes` filled one after the other on a freshly booted generator, concatenated.
std::vector<uint8_t> fills(uint64_t seed, std::initializer_list<size_t> sizes) {
    std::vector<uint8_t> out;
    tamber_test_run([&] {
        host_entropy_set_seed(seed);
        vexo_hal_random_init();
        for(size_t size : sizes) {
            std::vector<uint8_t> part(size); // exact size: an overrun shows under ASan
            vexo_hal_random_fill_buf(part.data(), part.size());
            out.insert(out.end(), part.begin(), part.end());
        }
    });
    return out;
}

TEST(VexoHalRandom, SeededSequenceRepeatsFromEveryBoot) {
    const std::vector<uint8_t> first = fills(7, {37});
    EXPECT_EQ(fills(7, {37}), first);
    EXPECT_NE(fills(8, {37}), first);
    // The NWP engine's generator starts from the same seed but must not hand out the same bytes.
    std::vector<uint8_t> engine(37);
    uint64_t state = 7;
    host_entropy_seeded_fill(&state, engine.data(), engine.size());
    EXPECT_NE(engine, first);
}

TEST(VexoHalRandom, EachFillTakesWholeReadings) {
    // A fill of 5 takes two 32-bit readings and drops the rest of the second: the next fill
    // starts at the third reading.
    const std::vector<uint8_t> whole = fills(3, {12});
    const std::vector<uint8_t> split = fills(3, {5, 4});
    ASSERT_EQ(split.size(), 9u);
    EXPECT_TRUE(std::equal(split.begin(), split.begin() + 5, whole.begin()));
    EXPECT_TRUE(std::equal(split.begin() + 5, split.end(), whole.begin() + 8));
    // A zero-length fill takes nothing.
    EXPECT_EQ(fills(3, {0, 12}), whole);
}

TEST(VexoHalRandom, HostEntropyWithoutSeed) {
    const std::vector<uint8_t> a = fills(0, {32});
    const std::vector<uint8_t> b = fills(0, {32});
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(32, 0));
}

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

TEST(VexoHalRandom, InitLogsAtDebug) {
    std::string text;
    tamber_test_run([&] {
        vexo_log_set_level(VexoLogLevelDebug);
        ASSERT_TRUE(vexo_log_add_handler({capture, &text}));
        vexo_hal_random_init();
        vexo_log_remove_handler({capture, &text});
    });
    EXPECT_NE(text.find("[D][RNG] \x1b[0mInitializing RNG"), std::string::npos) << text;
}

TEST(VexoHalRandom, FillBeforeInitStopsTheSystem) {
    // A fresh process: the driver has never been initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tamber_test_run([] {
                     uint8_t byte;
                     vexo_hal_random_fill_buf(&byte, 1);
                 }),
                 "vexo_check failed");
}

} // namespace
