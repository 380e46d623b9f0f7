// The pairing toolbox against published sample data: RFC 4493 for AES-CMAC, the Bluetooth
// Core's sample data for f4, f5, f6, g2, h6 and its first P-256 data set (the debug key
// pair and a second pair with their DHKey). Sample values are written most significant first,
// as published; the toolbox takes them least significant first, as the PDUs carry them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "bluetooth/smp_crypto.h"

namespace {

// Parses hex, ignoring spaces, into N bytes in written order. A wrong digit count fails the test,
// and the loop bound keeps short input from reading past the string, leaving the remaining bytes
// zero.
template <size_t N>
std::array<uint8_t, N> bytes(std::string hex) {
    std::erase(hex, ' ');
    EXPECT_EQ(hex.size(), 2 * N) << hex;
    std::array<uint8_t, N> out{};
    for(size_t i = 0; i < N && 2 * i + 1 < hex.size(); i++)
        out[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// A published (most significant first) value in PDU order.
template <size_t N>
std::array<uint8_t, N> le(const std::string& hex) {
    // Reversing the published, most-significant-first bytes gives the order the toolbox takes.
    auto out = bytes<N>(hex);
    std::reverse(out.begin(), out.end());
    return out;
}

// Address octets are reversed the same way; type 0 is public.
SmpAddress address(uint8_t type, const std::string& hex) { return SmpAddress{type, le<6>(hex)}; }

// U is also the X coordinate of the first key pair in the P-256 test below.
const auto U = le<32>("20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6");
const auto V = le<32>("55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd");
const auto N1 = le<16>("d5cb8454 d177733e ffffb2ec 712baeab");
const auto N2 = le<16>("a6e8e7cc 25a75f6e 216583f7 ff3dc4cf");
// Both P-256 Diffie-Hellman computations below must also produce this value.
const auto DHKEY = le<32>("ec0234a3 57c8ad05 341010a6 0a397d9b 99796b13 b4f866f1 868d34f3 73bfa698");
const auto A1 = address(0x00, "561237 37bfce");
const auto A2 = address(0x00, "a71370 2dcfc1");

// Each case takes a prefix of the message: 0, 16, 40 or 64 bytes, covering empty input, one whole
// block, a partial last block and several blocks. MACs are compared unreversed, since smp_aes_cmac
// works on plain byte strings.
TEST(SmpCrypto, AesCmacMeetsTheRfcExamples) {
    const auto key = bytes<16>("2b7e1516 28aed2a6 abf71588 09cf4f3c");
    const auto message = bytes<64>("6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
                                   "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");
    struct Case {
        size_t length;
        const char* mac;
    };
    const Case cases[] = {
        {0, "bb1d6929 e9593728 7fa37d12 9b756746"},
        {16, "070a16b4 6b4d4144 f79bdd9d d04a287c"},
        {40, "dfa66747 de9ae630 30ca3261 1497c827"},
        {64, "51f0bebf 7e3b9d92 fc497417 79363cfe"},
    };
    for(const Case& c : cases) {
        std::array<uint8_t, 16> mac{};
        smp_aes_cmac(key.data(), message.data(), c.length, mac.data());
        EXPECT_EQ(mac, bytes<16>(c.mac)) << c.length << " bytes";
    }
}

TEST(SmpCrypto, SecureConnectionsFunctionsMeetTheSampleData) {
    EXPECT_EQ(smp_f4(U.data(), V.data(), N1, 0), le<16>("f2c916f1 07a9bd1c f1eda1be a974872d"));

    const SmpF5Keys keys = smp_f5(DHKEY.data(), N1, N2, A1, A2);
    EXPECT_EQ(keys.mac_key, le<16>("2965f176 a1084a02 fd3f6a20 ce636e20"));
    EXPECT_EQ(keys.ltk, le<16>("69867911 69d7cd23 980522b5 94750a38"));

    // le<3> turns "010102" into {02, 01, 01}: IO capability first and AuthReq last, the order
    // smp_f6 expects.
    const auto io_cap = le<3>("010102"); // AuthReq 01, OOB 01, IO capability 02
    EXPECT_EQ(smp_f6(keys.mac_key, N1, N2, le<16>("12a3343b b453bb54 08da42d2 0c2d0fc8"), io_cap.data(), A1, A2),
              le<16>("e3c47398 9cd0e8c5 d26c0b09 da958f61"));

    const uint32_t g2 = smp_g2(U.data(), V.data(), N1, N2);
    EXPECT_EQ(g2, 0x2f9ed5bau);
    // 0x2f9ed5ba is 798938554, and its value mod 10^6 is 938554, the six digits shown.
    EXPECT_EQ(smp_numeric_digits(g2), 938554u);

    EXPECT_EQ(smp_h6(le<16>("ec0234a3 57c8ad05 341010a6 0a397d9b"), 0x6C656272), // "lebr"
              le<16>("2d9ae102 e76dc91c e8d3a9e2 80b16399"));
}

// Reversing all three values leaves AES in its standard order inside, so the result matches the
// published block.
TEST(SmpCrypto, EIsAes128InPduOrder) {
    // FIPS-197's example block, both ends reversed.
    EXPECT_EQ(smp_e(le<16>("000102030405060708090a0b0c0d0e0f"), le<16>("00112233445566778899aabbccddeeff")),
              le<16>("69c4e0d8 6a7b0430 d8cdb780 70b4c55a"));
}

// Each private key must derive its published public key, and each side's DHKey with the other's
// public key must equal DHKEY.
TEST(SmpCrypto, P256DebugKeysAndDataSetOneAgreeOnTheDhKey) {
    const auto private_a = le<32>("3f49f6d4 a3c55f38 74c9b3e3 d2103f50 4aff607b eb40b799 5899b8a6 cd3c1abd");
    const auto private_b = le<32>("55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd");
    std::array<uint8_t, 64> public_a{}, public_b{};
    const auto ax = le<32>("20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6");
    const auto ay = le<32>("dc809c49 652aeb6d 63329abf 5a52155c 766345c2 8fed3024 741c8ed0 1589d28b");
    const auto bx = le<32>("1ea1f0f0 1faf1d96 09592284 f19e4c00 47b58afd 8615a69f 559077b2 2faaa190");
    const auto by = le<32>("4c55f33e 429dad37 7356703a 9ab85160 472d1130 e28e3676 5f89aff9 15b1214a");
    // Public keys are assembled X then Y, as the Public Key PDU carries them.
    memcpy(public_a.data(), ax.data(), 32);
    memcpy(public_a.data() + 32, ay.data(), 32);
    memcpy(public_b.data(), bx.data(), 32);
    memcpy(public_b.data() + 32, by.data(), 32);

    SmpP256KeyPair a{}, b{};
    ASSERT_TRUE(smp_p256_from_private(private_a.data(), &a));
    ASSERT_TRUE(smp_p256_from_private(private_b.data(), &b));
    EXPECT_EQ(a.public_key, public_a) << "the debug public key";
    EXPECT_EQ(b.public_key, public_b);
    EXPECT_TRUE(smp_p256_public_valid(public_a.data()));

    std::array<uint8_t, 32> ab{}, ba{};
    ASSERT_TRUE(smp_p256_dhkey(private_a.data(), public_b.data(), ab.data()));
    ASSERT_TRUE(smp_p256_dhkey(private_b.data(), public_a.data(), ba.data()));
    EXPECT_EQ(ab, DHKEY);
    EXPECT_EQ(ba, DHKEY);
}

// A deterministic generator that never fails: each byte is the incremented counter times the
// constant, mod 256. Sharing the counter across calls makes the two generated pairs differ.
bool counter_random(void* context, uint8_t* out, size_t size) {
    auto* counter = static_cast<uint8_t*>(context);
    for(size_t i = 0; i < size; i++) out[i] = uint8_t(++*counter * 37);
    return true;
}

// Always reports failure, so key generation must fail.
bool no_random(void*, uint8_t*, size_t) { return false; }

TEST(SmpCrypto, GeneratedPairsAgreeAndRefusePointsOffTheCurve) {
    uint8_t counter = 0;
    SmpP256KeyPair a{}, b{};
    ASSERT_TRUE(smp_p256_generate(counter_random, &counter, &a));
    ASSERT_TRUE(smp_p256_generate(counter_random, &counter, &b));
    EXPECT_NE(a.public_key, b.public_key);
    std::array<uint8_t, 32> ab{}, ba{};
    ASSERT_TRUE(smp_p256_dhkey(a.private_key.data(), b.public_key.data(), ab.data()));
    ASSERT_TRUE(smp_p256_dhkey(b.private_key.data(), a.public_key.data(), ba.data()));
    EXPECT_EQ(ab, ba);

    SmpP256KeyPair none{};
    EXPECT_FALSE(smp_p256_generate(no_random, nullptr, &none)) << "no randomness, no key";

    // A point moved off the curve (the invalid-curve attack), the point at infinity's zero
    // coordinates, and coordinates beyond the field are all refused.
    auto bent = b.public_key;
    // Octet 40 lies in Y, which starts at offset 32, so one flipped bit moves the point off the
    // curve.
    bent[40] ^= 0x01;
    std::array<uint8_t, 64> zero{}, ones;
    // All-0xFF coordinates lie beyond the field prime.
    ones.fill(0xFF);
    // Each key must be refused both by the validity check and by smp_p256_dhkey.
    for(const auto* key : {&bent, &zero, &ones}) {
        EXPECT_FALSE(smp_p256_public_valid(key->data()));
        EXPECT_FALSE(smp_p256_dhkey(a.private_key.data(), key->data(), ab.data()));
    }
    // A private key of zero is no key.
    std::array<uint8_t, 32> zero_private{};
    // Zero lies outside the range of valid private scalars.
    EXPECT_FALSE(smp_p256_from_private(zero_private.data(), &none));
}

} // namespace
