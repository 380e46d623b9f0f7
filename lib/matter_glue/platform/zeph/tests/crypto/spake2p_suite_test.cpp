// The SPAKE2+ P-256 suite's primitives: its constants, scalar arithmetic modulo the group
// order, and the point operations with the points they must refuse.
#include <gtest/gtest.h>

#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

// Gives the tests the suite's constants.
class Suite : public Spake2p_P256_SHA256_HKDF_HMAC {
public:
    Suite() { EXPECT_EQ(InitInternal(), CHIP_NO_ERROR); }
    const Spake2pPoint& m() const { return *M; }
    const Spake2pPoint& n() const { return *N; }
    const Spake2pPoint& g() const { return *G; }
};

Spake2pPoint PointOf(const std::string& hex) {
    Spake2pPoint point;
    std::vector<uint8_t> bytes = Hex(hex);
    EXPECT_EQ(bytes.size(), sizeof(point.bytes));
    std::memcpy(point.bytes, bytes.data(), sizeof(point.bytes));
    return point;
}

std::vector<uint8_t> Vec(const Spake2pPoint& point) { return std::vector<uint8_t>(point.bytes, point.bytes + 65); }
std::vector<uint8_t> Vec(const Spake2pFE& fe) { return std::vector<uint8_t>(fe.bytes, fe.bytes + 32); }

TEST(MatterCryptoSpake2pSuite, ConstantsAreTheSuitesPoints) {
    Booted([] {
        Suite suite;
        // M and N as published, compressed: the X coordinate and the parity of Y.
        struct Constant {
            const Spake2pPoint& point;
            const char* compressed;
        };
        const Constant constants[] = {
            {suite.m(), "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"},
            {suite.n(), "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"},
            {suite.g(), "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"},
        };
        for(const Constant& c : constants) {
            std::vector<uint8_t> compressed = Hex(c.compressed);
            EXPECT_EQ(c.point.bytes[0], 0x04);
            EXPECT_EQ(std::vector<uint8_t>(c.point.bytes + 1, c.point.bytes + 33),
                      std::vector<uint8_t>(compressed.begin() + 1, compressed.end()));
            EXPECT_EQ(2 + (c.point.bytes[64] & 1), compressed[0]) << c.compressed;
            EXPECT_EQ(suite.PointIsValid(&c.point), CHIP_NO_ERROR) << c.compressed;
        }
        // G is the generator: 1 * G = G.
        Spake2pFE one = {};
        one.bytes[31] = 1;
        Spake2pPoint product;
        ASSERT_EQ(suite.PointMul(&product, &suite.g(), &one), CHIP_NO_ERROR);
        EXPECT_EQ(Vec(product), Vec(suite.g()));
    });
}

TEST(MatterCryptoSpake2pSuite, ScalarsModuloTheOrder) {
    struct Load {
        const char* in;
        const char* reduced;
    };
    const Load loads[] = {
        // 2^320 - 1, the largest PBKDF2 half.
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "fffffffe00000001431905529c0166cd22159165b6faae70f756a571fc632550"},
        // The order itself, and the order plus one.
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
         "0000000000000000000000000000000000000000000000000000000000000001"},
        // Short input, below the order: unchanged, left-padded.
        {"0102", "0000000000000000000000000000000000000000000000000000000000000102"},
    };
    Booted([&] {
        Suite suite;
        for(const Load& c : loads) {
            std::vector<uint8_t> in = Hex(c.in);
            Spake2pFE fe;
            ASSERT_EQ(suite.FELoad(in.data(), in.size(), &fe), CHIP_NO_ERROR) << c.in;
            EXPECT_EQ(Vec(fe), Hex(c.reduced)) << c.in;
        }
        Spake2pFE a, b, product;
        std::vector<uint8_t> aBytes = Hex("e6887cf9bdfb7579c69bf47928a84514b5e355ac034863f7ffaf4390e67d798c");
        std::vector<uint8_t> bBytes = Hex("24b5ae4abda868ec9336ffc3b78ee31c5755bef1759227ef5372ca139b94e512");
        ASSERT_EQ(suite.FELoad(aBytes.data(), aBytes.size(), &a), CHIP_NO_ERROR);
        ASSERT_EQ(suite.FELoad(bBytes.data(), bBytes.size(), &b), CHIP_NO_ERROR);
        ASSERT_EQ(suite.FEMul(&product, &a, &b), CHIP_NO_ERROR);
        EXPECT_EQ(Vec(product), Hex("0c7b46955c816634494aa8464c08a78dc157fdedc3ec1610ed4b23e62d8f39f0"));
        // Generated scalars are fresh and never zero.
        Spake2pFE first, second;
        ASSERT_EQ(suite.FEGenerate(&first), CHIP_NO_ERROR);
        ASSERT_EQ(suite.FEGenerate(&second), CHIP_NO_ERROR);
        EXPECT_NE(Vec(first), Vec(second));
        EXPECT_NE(Vec(first), std::vector<uint8_t>(32, 0));
    });
}

TEST(MatterCryptoSpake2pSuite, PointArithmetic) {
    Booted([] {
        Suite suite;
        // L = w1 * G (the RFC 9383 vector's).
        std::vector<uint8_t> w1 = Hex("7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba");
        uint8_t L[kP256_Point_Length];
        size_t length = sizeof(L);
        ASSERT_EQ(suite.ComputeL(L, &length, w1.data(), w1.size()), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(L, L + length),
                  Hex("04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064"
                      "ef31dfaa903b91d1faea7093d835966efd"));
        length = sizeof(L) - 1;
        EXPECT_EQ(suite.ComputeL(L, &length, w1.data(), w1.size()), CHIP_ERROR_BUFFER_TOO_SMALL);

        // a*P + b*(-P) = (a - b)*P.
        Spake2pFE three = {}, five = {}, two = {};
        three.bytes[31] = 3;
        five.bytes[31] = 5;
        two.bytes[31] = 2;
        Spake2pPoint minusM = suite.m(), sum, twoM;
        ASSERT_EQ(suite.PointInvert(&minusM), CHIP_NO_ERROR);
        EXPECT_NE(Vec(minusM), Vec(suite.m()));
        ASSERT_EQ(suite.PointAddMul(&sum, &suite.m(), &five, &minusM, &three), CHIP_NO_ERROR);
        ASSERT_EQ(suite.PointMul(&twoM, &suite.m(), &two), CHIP_NO_ERROR);
        EXPECT_EQ(Vec(sum), Vec(twoM));
        // Inverting twice gives the point back.
        ASSERT_EQ(suite.PointInvert(&minusM), CHIP_NO_ERROR);
        EXPECT_EQ(Vec(minusM), Vec(suite.m()));

        // A sum that cancels out is the identity, which has no 65-byte form.
        Spake2pPoint negative = suite.m();
        ASSERT_EQ(suite.PointInvert(&negative), CHIP_NO_ERROR);
        EXPECT_EQ(suite.PointAddMul(&sum, &suite.m(), &three, &negative, &three), CHIP_ERROR_INVALID_ARGUMENT);
        // So does a scalar of zero.
        Spake2pFE zero = {};
        EXPECT_NE(suite.PointMul(&sum, &suite.m(), &zero), CHIP_NO_ERROR);
    });
}

TEST(MatterCryptoSpake2pSuite, PointsRefused) {
    Booted([] {
        Suite suite;
        std::string m = "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
                        "5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20";
        std::string offCurve = m;
        offCurve.back() = '1';
        std::string compressedPrefix = m;
        compressedPrefix[1] = '2';
        const std::pair<const char*, std::string> cases[] = {
            {"off the curve", offCurve},
            {"compressed prefix", compressedPrefix},
            {"all zero", std::string(130, '0')},
            {"zero coordinates", "04" + std::string(128, '0')},
        };
        for(const auto& [name, hex] : cases) {
            Spake2pPoint point = PointOf(hex);
            LogCapture log;
            EXPECT_EQ(suite.PointIsValid(&point), CHIP_ERROR_INTERNAL) << name;
            EXPECT_TRUE(log.Contains("mbedTLS error: ")) << name << log.text;
            // Nothing is computed from it either.
            Spake2pFE two = {};
            two.bytes[31] = 2;
            Spake2pPoint out;
            EXPECT_NE(suite.PointMul(&out, &point, &two), CHIP_NO_ERROR) << name;
        }
        // Lengths are checked before anything else.
        uint8_t bytes[kP256_Point_Length + 1] = {0x04};
        Spake2pPoint point;
        EXPECT_EQ(suite.PointLoad(bytes, kP256_Point_Length - 1, &point), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(suite.PointLoad(bytes, kP256_Point_Length + 1, &point), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(suite.PointWrite(&point, bytes, kP256_Point_Length - 1), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterCryptoSpake2pSuite, MacVerifyComparesTheWholeMac) {
    Booted([] {
        Suite suite;
        const uint8_t key[16] = {1, 2, 3};
        const uint8_t message[] = {'X'};
        uint8_t mac[kSHA256_Hash_Length];
        MutableByteSpan macSpan(mac);
        ASSERT_EQ(suite.Mac(key, sizeof(key), message, sizeof(message), macSpan), CHIP_NO_ERROR);
        EXPECT_EQ(suite.MacVerify(key, sizeof(key), mac, sizeof(mac), message, sizeof(message)), CHIP_NO_ERROR);
        for(size_t at : {size_t(0), size_t(31)}) {
            mac[at] ^= 1;
            EXPECT_EQ(suite.MacVerify(key, sizeof(key), mac, sizeof(mac), message, sizeof(message)),
                      CHIP_ERROR_INTEGRITY_CHECK_FAILED)
                << at;
            mac[at] ^= 1;
        }
        // A truncated MAC is not a shorter match.
        EXPECT_EQ(suite.MacVerify(key, sizeof(key), mac, 16, message, sizeof(message)), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

} // namespace
