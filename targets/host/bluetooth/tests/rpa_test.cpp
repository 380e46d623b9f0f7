/*
 * Tests the resolvable private address helpers. ah over a sample IRK and prand must give the
 * sample hash, and generated addresses must resolve with their own IRK and with no other key.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bluetooth/rpa.h"

namespace {

// The toolbox's sample data for ah, written most significant byte first there.
BtKey sample_irk() {
    // The sample is written most significant first; reversing gives the least-significant-first
    // order the rpa functions take.
    const uint8_t msb_first[16] = {0xec, 0x02, 0x34, 0xa3, 0x57, 0xc8, 0xad, 0x05,
                                   0x34, 0x10, 0x10, 0xa6, 0x0a, 0x39, 0x7d, 0x9b};
    BtKey irk;
    std::reverse_copy(msb_first, msb_first + 16, irk.begin());
    return irk;
}

TEST(Rpa, AhGivesTheToolboxSampleHash) {
    const std::array<uint8_t, 3> hash = rpa_ah(sample_irk(), {0x94, 0x81, 0x70});
    EXPECT_EQ(hash, (std::array<uint8_t, 3>{0xaa, 0xfb, 0x0d}));
}

TEST(Rpa, AnAddressResolvesWithItsKeyOnly) {
    const BtKey irk = sample_irk();
    BtKey other = irk;
    other[0] ^= 1;
    // The random inputs include zero and all ones.
    for(uint32_t random : {0u, 1u, 0x123456u, 0x3FFFFFu, 0xFFFFFFFFu}) {
        const BtAddress address = rpa_generate(irk, random);
        EXPECT_TRUE(rpa_is_resolvable(address)) << random;
        EXPECT_TRUE(rpa_resolve(irk, address)) << random;
        EXPECT_FALSE(rpa_resolve(other, address)) << random;
        BtAddress changed = address;
        // Flips one bit of the address's first octet; resolution must then fail.
        changed[0] ^= 0x80;
        EXPECT_FALSE(rpa_resolve(irk, changed)) << random;
    }
    EXPECT_NE(rpa_generate(irk, 1), rpa_generate(irk, 2));
    EXPECT_FALSE(rpa_resolve(irk, {1, 2, 3, 4, 5, 0xC6})) << "a static random address";
}

} // namespace
