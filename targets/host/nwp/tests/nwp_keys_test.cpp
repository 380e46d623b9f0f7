// The simulated NWP's key area and crypto engine on their own: NOR semantics at any
// alignment, the image file between runs, bounds, and the engine's keys and wrapping secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "vexo_hal/nwp_keys.h"

namespace {

class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/nwp_keys_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class NwpKeys : public testing::Test {
protected:
    void SetUp() override {
        nwp_flash_area_close();
        nwp_crypto_engine_reset();
    }
    void TearDown() override {
        nwp_flash_area_close();
        nwp_crypto_engine_reset();
    }
};

std::vector<uint8_t> read_area(uint32_t address, uint32_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(vexo_hal_nwp_key_area_read(address, out.data(), size), VEXO_HAL_NWP_STATUS_OK);
    return out;
}

TEST_F(NwpKeys, WritesAtAnyAlignmentOnlyClearBitsAndEraseIsBySector) {
    EXPECT_EQ(read_area(0, 64), std::vector<uint8_t>(64, 0xFF));
    // Unaligned, across a sector boundary.
    const uint8_t first[] = {0xF0, 0x0F, 0x55};
    ASSERT_EQ(vexo_hal_nwp_key_area_write(0x0FFF, first, 3), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(read_area(0x0FFE, 5), (std::vector<uint8_t>{0xFF, 0xF0, 0x0F, 0x55, 0xFF}));
    const uint8_t second[] = {0x3C, 0xFF, 0xAA};
    ASSERT_EQ(vexo_hal_nwp_key_area_write(0x0FFF, second, 3), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(read_area(0x0FFF, 3), (std::vector<uint8_t>{0x30, 0x0F, 0x00})) << "stored AND new";

    struct Bad {
        uint32_t address, size;
    };
    for(Bad b : {Bad{0x5000, 1}, Bad{0x4FFF, 2}, Bad{0xFFFFFFFF, 2}}) {
        uint8_t byte = 0;
        EXPECT_EQ(vexo_hal_nwp_key_area_write(b.address, &byte, b.size), VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
        uint8_t two[2];
        EXPECT_EQ(vexo_hal_nwp_key_area_read(b.address, two, b.size), VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    }
    uint8_t last;
    EXPECT_EQ(vexo_hal_nwp_key_area_read(0x4FFF, &last, 1), VEXO_HAL_NWP_STATUS_OK);
    for(Bad b : {Bad{0x0800, 0x1000}, Bad{0x1000, 0x0800}, Bad{0x4000, 0x2000}}) {
        EXPECT_EQ(vexo_hal_nwp_key_area_erase(b.address, b.size), VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    }
    EXPECT_EQ(read_area(0x0FFF, 1), std::vector<uint8_t>{0x30}) << "refused erases did nothing";
    ASSERT_EQ(vexo_hal_nwp_key_area_erase(0x1000, 0x1000), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(read_area(0x0FFF, 3), (std::vector<uint8_t>{0x30, 0xFF, 0xFF}));
    ASSERT_EQ(vexo_hal_nwp_key_area_erase(0, 0x5000), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(read_area(0, 0x5000), std::vector<uint8_t>(0x5000, 0xFF));
}

TEST_F(NwpKeys, ImageKeepsTheAreaBetweenRunsAndIsOwnedByOneProcess) {
    Scratch dir;
    const std::string image = dir / "keys.img";
    ASSERT_TRUE(nwp_flash_area_open(image.c_str()));
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(vexo_hal_nwp_key_area_write(0x4321, data, 5), VEXO_HAL_NWP_STATUS_OK);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x5000);
    nwp_flash_area_close();
    ASSERT_TRUE(nwp_flash_area_open(image.c_str()));
    EXPECT_EQ(read_area(0x4321, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Another firmware on the same image is turned away (the lock is per open file).
    FlashSim* other = flash_sim_alloc(0x5000, 0x1000);
    EXPECT_EQ(flash_sim_attach_image(other, image.c_str(), nullptr), FlashSimImageErrorLocked);
    flash_sim_free(other);
}

TEST_F(NwpKeys, EngineSignsVerifiesAndKeepsItsWrappingSecret) {
    Scratch dir;
    const std::string secret = dir / "keys.img.secret";
    ASSERT_TRUE(nwp_crypto_engine_set_secret_file(secret.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    uint8_t scalar[32];
    for(int i = 0; i < 32; i++) scalar[i] = uint8_t(0x11 + i);
    const uint8_t iv[16] = {9};
    uint8_t wrapped[32];
    uint32_t wrapped_size = sizeof(wrapped);
    ASSERT_EQ(vexo_hal_nwp_wrap(scalar, 32, false, iv, wrapped, &wrapped_size), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(wrapped_size, 32u);
    EXPECT_NE(memcmp(wrapped, scalar, 32), 0);

    // The same secret after a restart: the wrapped key still signs as the plain one.
    nwp_crypto_engine_reset();
    ASSERT_TRUE(nwp_crypto_engine_set_secret_file(secret.c_str()));
    uint8_t again[32];
    uint32_t again_size = sizeof(again);
    ASSERT_EQ(vexo_hal_nwp_wrap(scalar, 32, false, iv, again, &again_size), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(memcmp(again, wrapped, 32), 0);

    const uint8_t message[] = "signed by the engine";
    uint8_t plain_sig[80], wrapped_sig[80];
    uint32_t plain_size = sizeof(plain_sig), wrapped_sig_size = sizeof(wrapped_sig);
    ASSERT_EQ(vexo_hal_nwp_ecdsa_sign(VexoHalNwpShaSha256, scalar, 32, nullptr, message, sizeof(message), plain_sig,
                                      &plain_size),
              VEXO_HAL_NWP_STATUS_OK);
    ASSERT_EQ(vexo_hal_nwp_ecdsa_sign(VexoHalNwpShaSha256, wrapped, 32, iv, message, sizeof(message), wrapped_sig,
                                      &wrapped_sig_size),
              VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(std::vector<uint8_t>(plain_sig, plain_sig + plain_size),
              std::vector<uint8_t>(wrapped_sig, wrapped_sig + wrapped_sig_size))
        << "deterministic ECDSA with one key";

    // Padding: always a whole block more than a multiple of 16.
    uint8_t hmac[48];
    uint32_t hmac_size = sizeof(hmac);
    ASSERT_EQ(vexo_hal_nwp_wrap(scalar, 32, true, iv, hmac, &hmac_size), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(hmac_size, 48u);
    // Refusals: key sizes, an unpadded odd size, too little room.
    uint32_t size = 80;
    EXPECT_EQ(vexo_hal_nwp_ecdsa_sign(VexoHalNwpShaSha256, scalar, 31, nullptr, message, 3, plain_sig, &size),
              VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    size = 10;
    EXPECT_EQ(vexo_hal_nwp_ecdsa_sign(VexoHalNwpShaSha256, scalar, 32, nullptr, message, 3, plain_sig, &size),
              VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    size = 32;
    EXPECT_EQ(vexo_hal_nwp_wrap(scalar, 20, false, iv, again, &size), VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    size = 16;
    EXPECT_EQ(vexo_hal_nwp_wrap(scalar, 32, false, iv, again, &size), VEXO_HAL_NWP_STATUS_ERROR_PARAMETER);
    // A scalar of zero is no key.
    const uint8_t zero[32] = {};
    size = 80;
    EXPECT_EQ(vexo_hal_nwp_ecdsa_sign(VexoHalNwpShaSha256, zero, 32, nullptr, message, 3, plain_sig, &size),
              VEXO_HAL_NWP_STATUS_ERROR_CRYPTO);
}

TEST_F(NwpKeys, SeededGeneratorRepeatsItselfAndTheTrngNeedsItsKey) {
    const uint8_t trng_key[16] = {};
    std::vector<uint8_t> a(64), b(64);
    nwp_crypto_engine_set_seed(42);
    EXPECT_EQ(vexo_hal_nwp_trng_get_random(a.data(), 64), VEXO_HAL_NWP_STATUS_ERROR_CRYPTO) << "not programmed yet";
    ASSERT_EQ(vexo_hal_nwp_trng_program_key(trng_key, 16), VEXO_HAL_NWP_STATUS_OK);
    ASSERT_EQ(vexo_hal_nwp_trng_get_random(a.data(), 64), VEXO_HAL_NWP_STATUS_OK);
    nwp_crypto_engine_set_seed(42);
    ASSERT_EQ(vexo_hal_nwp_trng_program_key(trng_key, 16), VEXO_HAL_NWP_STATUS_OK);
    ASSERT_EQ(vexo_hal_nwp_trng_get_random(b.data(), 64), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_EQ(a, b);
    nwp_crypto_engine_set_seed(0); // the host's entropy
    ASSERT_EQ(vexo_hal_nwp_trng_program_key(trng_key, 16), VEXO_HAL_NWP_STATUS_OK);
    ASSERT_EQ(vexo_hal_nwp_trng_get_random(b.data(), 64), VEXO_HAL_NWP_STATUS_OK);
    EXPECT_NE(a, b);
}

} // namespace
