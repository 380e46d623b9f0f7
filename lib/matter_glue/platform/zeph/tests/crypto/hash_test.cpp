// SHA-256, HMAC, HKDF, PBKDF2 and random bytes against their published vectors, and the
// arguments each one refuses before Mbed TLS is called.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

struct HashCase {
    std::string message;
    const char* digest;
};

// FIPS 180-2's examples.
std::vector<HashCase> Sha256Cases() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(MatterCryptoHash, Sha256OneShot) {
    Booted([] {
        for(const HashCase& c : Sha256Cases()) {
            std::vector<uint8_t> message = Bytes(c.message);
            std::vector<uint8_t> digest(kSHA256_Hash_Length);
            ASSERT_EQ(Hash_SHA256(message.data(), message.size(), digest.data()), CHIP_NO_ERROR);
            EXPECT_EQ(digest, Hex(c.digest)) << c.message.substr(0, 20);
        }
    });
}

TEST(MatterCryptoHash, Sha256StreamInPiecesWithDigestsOnTheWay) {
    Booted([] {
        for(const HashCase& c : Sha256Cases()) {
            std::vector<uint8_t> message = Bytes(c.message);
            Hash_SHA256_stream stream;
            ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
            // Uneven pieces; after each, the digest so far is the hash of the prefix.
            size_t done = 0;
            for(size_t piece = 1; done < message.size(); piece = piece * 7 + 3) {
                size_t n = std::min(piece, message.size() - done);
                ASSERT_EQ(stream.AddData(ByteSpan(message.data() + done, n)), CHIP_NO_ERROR);
                done += n;
                if(message.size() > 1000) continue; // the prefix check is for the short ones
                std::vector<uint8_t> sofar(kSHA256_Hash_Length), expected(kSHA256_Hash_Length);
                MutableByteSpan sofarSpan(sofar.data(), sofar.size());
                ASSERT_EQ(stream.GetDigest(sofarSpan), CHIP_NO_ERROR);
                ASSERT_EQ(Hash_SHA256(message.data(), done, expected.data()), CHIP_NO_ERROR);
                EXPECT_EQ(sofar, expected);
            }
            uint8_t out[kSHA256_Hash_Length + 3];
            MutableByteSpan outSpan(out);
            ASSERT_EQ(stream.Finish(outSpan), CHIP_NO_ERROR);
            EXPECT_EQ(outSpan.size(), kSHA256_Hash_Length); // shortened to the digest
            EXPECT_EQ(std::vector<uint8_t>(outSpan.begin(), outSpan.end()), Hex(c.digest));
        }
    });
}

TEST(MatterCryptoHash, Sha256StreamRefusals) {
    Booted([] {
        Hash_SHA256_stream stream;
        uint8_t out[kSHA256_Hash_Length];
        MutableByteSpan outSpan(out);
        // Nothing begun (and nothing after Finish) takes data or gives a digest.
        EXPECT_EQ(stream.AddData(ByteSpan(out)), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(stream.GetDigest(outSpan), CHIP_ERROR_INCORRECT_STATE);
        ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
        MutableByteSpan shortSpan(out, kSHA256_Hash_Length - 1);
        EXPECT_EQ(stream.GetDigest(shortSpan), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(stream.Finish(shortSpan), CHIP_ERROR_BUFFER_TOO_SMALL);
        ASSERT_EQ(stream.Finish(outSpan), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), Hex(Sha256Cases()[0].digest));
        EXPECT_EQ(stream.AddData(ByteSpan(out)), CHIP_ERROR_INCORRECT_STATE);
        // Begin starts over after a Clear half-way.
        ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
        ASSERT_EQ(stream.AddData(ByteSpan(out)), CHIP_NO_ERROR);
        stream.Clear();
        EXPECT_EQ(stream.AddData(ByteSpan(out)), CHIP_ERROR_INCORRECT_STATE);
    });
}

struct HmacCase {
    std::vector<uint8_t> key;
    std::vector<uint8_t> message;
    const char* mac;
};

TEST(MatterCryptoHash, HmacSha256Rfc4231) {
    const std::vector<HmacCase> cases = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
               "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    Booted([&] {
        for(const HmacCase& c : cases) {
            std::vector<uint8_t> mac(kSHA256_Hash_Length);
            ASSERT_EQ(HMAC_sha().HMAC_SHA256(c.key.data(), c.key.size(), c.message.data(), c.message.size(),
                                             mac.data(), mac.size()),
                      CHIP_NO_ERROR);
            EXPECT_EQ(mac, Hex(c.mac)) << c.mac;
        }
    });
}

TEST(MatterCryptoHash, HmacWithKeyHandleMatchesRawKey) {
    Booted([] {
        const std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
        const std::vector<uint8_t> message = Bytes("a session's message");
        Symmetric128BitsKeyByteArray material;
        std::memcpy(material, key.data(), sizeof(material));
        Hmac128KeyHandle handle;
        RawKeySessionKeystore keystore;
        ASSERT_EQ(keystore.CreateKey(material, handle), CHIP_NO_ERROR);
        std::vector<uint8_t> byHandle(kSHA256_Hash_Length), byRaw(kSHA256_Hash_Length);
        ASSERT_EQ(HMAC_sha().HMAC_SHA256(handle, message.data(), message.size(), byHandle.data(), byHandle.size()),
                  CHIP_NO_ERROR);
        ASSERT_EQ(HMAC_sha().HMAC_SHA256(key.data(), key.size(), message.data(), message.size(), byRaw.data(),
                                         byRaw.size()),
                  CHIP_NO_ERROR);
        EXPECT_EQ(byHandle, byRaw);
        // A destroyed key is gone from the handle.
        keystore.DestroyKey(handle);
        EXPECT_EQ(std::vector<uint8_t>(handle.As<Symmetric128BitsKeyByteArray>(),
                                       handle.As<Symmetric128BitsKeyByteArray>() + 16),
                  std::vector<uint8_t>(16, 0));
    });
}

struct HkdfCase {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
};

TEST(MatterCryptoHash, HkdfSha256Rfc5869) {
    auto range = [](int from, int to) {
        std::vector<uint8_t> out;
        for(int i = from; i < to; i++) out.push_back(uint8_t(i));
        return out;
    };
    const std::vector<HkdfCase> cases = {
        {std::vector<uint8_t>(22, 0x0b), range(0, 13), range(0xf0, 0xfa),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
         "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // Empty salt and info.
        {std::vector<uint8_t>(22, 0x0b), {}, {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    Booted([&] {
        for(const HkdfCase& c : cases) {
            std::vector<uint8_t> okm(Hex(c.okm).size());
            ASSERT_EQ(HKDF_sha().HKDF_SHA256(c.ikm.data(), c.ikm.size(), c.salt.empty() ? nullptr : c.salt.data(),
                                             c.salt.size(), c.info.empty() ? nullptr : c.info.data(), c.info.size(),
                                             okm.data(), okm.size()),
                      CHIP_NO_ERROR);
            EXPECT_EQ(okm, Hex(c.okm));
        }
    });
}

TEST(MatterCryptoHash, SessionKeysAreTheHkdfOutputInOrder) {
    Booted([] {
        const std::vector<uint8_t> secret = Hex("0102030405060708090a0b0c0d0e0f10");
        const std::vector<uint8_t> info = Bytes("SessionKeys");
        std::vector<uint8_t> expected(48);
        ASSERT_EQ(HKDF_sha().HKDF_SHA256(secret.data(), secret.size(), nullptr, 0, info.data(), info.size(),
                                         expected.data(), expected.size()),
                  CHIP_NO_ERROR);
        Aes128KeyHandle i2r, r2i;
        AttestationChallenge challenge;
        RawKeySessionKeystore keystore;
        ASSERT_EQ(keystore.DeriveSessionKeys(ByteSpan(secret.data(), secret.size()), ByteSpan(),
                                             ByteSpan(info.data(), info.size()), i2r, r2i, challenge),
                  CHIP_NO_ERROR);
        const uint8_t* i2rBytes = i2r.As<Symmetric128BitsKeyByteArray>();
        const uint8_t* r2iBytes = r2i.As<Symmetric128BitsKeyByteArray>();
        EXPECT_EQ(std::vector<uint8_t>(i2rBytes, i2rBytes + 16), std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
        EXPECT_EQ(std::vector<uint8_t>(r2iBytes, r2iBytes + 16),
                  std::vector<uint8_t>(expected.begin() + 16, expected.begin() + 32));
        EXPECT_EQ(std::vector<uint8_t>(challenge.ConstBytes(), challenge.ConstBytes() + 16),
                  std::vector<uint8_t>(expected.begin() + 32, expected.end()));
    });
}

struct Pbkdf2Case {
    const char* password;
    const char* salt;
    unsigned iterations;
    const char* key;
};

TEST(MatterCryptoHash, Pbkdf2Sha256Rfc7914) {
    const Pbkdf2Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
         "bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d"
         "078478f62b397f33c8d"},
    };
    Booted([&] {
        for(const Pbkdf2Case& c : cases) {
            std::vector<uint8_t> password = Bytes(c.password), salt = Bytes(c.salt);
            std::vector<uint8_t> key(64);
            ASSERT_EQ(PBKDF2_sha256().pbkdf2_sha256(password.data(), password.size(), salt.data(), salt.size(),
                                                    c.iterations, uint32_t(key.size()), key.data()),
                      CHIP_NO_ERROR);
            EXPECT_EQ(key, Hex(c.key)) << c.password;
        }
    });
}

// Each refusal happens before Mbed TLS is called: no "mbedTLS error" line.
TEST(MatterCryptoHash, ArgumentsRefusedBeforeTheBackEnd) {
    struct Refusal {
        const char* name;
        CHIP_ERROR (*call)();
        CHIP_ERROR expected;
    };
    static uint8_t buf[64];
    static const Refusal refusals[] = {
        {"DRBG null", [] { return DRBG_get_bytes(nullptr, 4); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"DRBG empty", [] { return DRBG_get_bytes(buf, 0); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"SHA null out", [] { return Hash_SHA256(buf, 4, nullptr); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"SHA null data", [] { return Hash_SHA256(nullptr, 4, buf); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"HMAC empty key", [] { return HMAC_sha().HMAC_SHA256(buf, 0, buf, 4, buf, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"HMAC short out", [] { return HMAC_sha().HMAC_SHA256(buf, 4, buf, 4, buf, 31); }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"HKDF empty secret", [] { return HKDF_sha().HKDF_SHA256(buf, 0, nullptr, 0, nullptr, 0, buf, 16); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"HKDF no output", [] { return HKDF_sha().HKDF_SHA256(buf, 4, nullptr, 0, nullptr, 0, buf, 0); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"HKDF too much output", [] { return HKDF_sha().HKDF_SHA256(buf, 4, nullptr, 0, nullptr, 0, buf, 255 * 32 + 1); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"HKDF null salt", [] { return HKDF_sha().HKDF_SHA256(buf, 4, nullptr, 3, nullptr, 0, buf, 16); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"PBKDF2 no iterations", [] { return PBKDF2_sha256().pbkdf2_sha256(buf, 4, buf, 4, 0, 16, buf); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"PBKDF2 no salt", [] { return PBKDF2_sha256().pbkdf2_sha256(buf, 4, nullptr, 0, 1, 16, buf); },
         CHIP_ERROR_INVALID_ARGUMENT},
        {"PBKDF2 no output", [] { return PBKDF2_sha256().pbkdf2_sha256(buf, 4, buf, 4, 1, 0, buf); },
         CHIP_ERROR_INVALID_ARGUMENT},
    };
    Booted([] {
        LogCapture log;
        for(const Refusal& r : refusals) EXPECT_EQ(r.call(), r.expected) << r.name;
        EXPECT_FALSE(log.Contains("mbedTLS error")) << log.text;
    });
}

TEST(MatterCryptoHash, RandomBytesFollowTheSeed) {
    auto draw = [](uint64_t seed) {
        std::vector<uint8_t> out(33);
        Booted([&] { ASSERT_EQ(DRBG_get_bytes(out.data(), out.size()), CHIP_NO_ERROR); }, seed);
        return out;
    };
    EXPECT_EQ(draw(5), draw(5));
    EXPECT_NE(draw(5), draw(6));
}

} // namespace
