// AES-128-CCM against NIST's CCM vectors (16-byte tags) and RFC 3610's first packet (8-byte
// tag), and what it refuses: any change to the tag, the ciphertext or the data it
// authenticates, and tag or nonce lengths it does not take.
#include <gtest/gtest.h>

#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

struct CcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

const CcmCase kCases[] = {
    {"NIST DVPT128 225", "26511fb51fcfa75cb4b44da75a6e5a0e", "5a8aa485c316e9403aff859fbb",
     "a16a2e741f1cd9717285b6d882c1fc53655e9773761ad697a7ee6410184c7982",
     "8739b4bea1a099fe547499cbc6d1b13d849b8084c9b6acc5", "50038b5fdd364ee747b70d00bd36840ece4ea19998123375",
     "c0a458bfcafa3b2609afe0f825cbf503"},
    {"NIST VPT128 0 (no payload)", "2ebf60f0969013a54a3dedb19d20f6c8", "1de8c5e21f9db33123ff870add",
     "e1de6c6119d7db471136285d10b47a450221b16978569190ef6a22b055295603", "", "", "0ead29ef205fbb86d11abe5ed704b880"},
    {"NIST VADT128 190", "f1908328edf2996ebfc9655472ca5ad0", "4c693364546930b6c5250e2699",
     "4a3634e5028df97fbe00eb016e8ea4f1918faa", "eede01b08f9a303cdf14c99d7a45732972c6eff2a1db06eb",
     "90c850790b0b380f5aeb2488fdf43c9d5ef1759861e86f6e", "52570e769629dcc2e568737ba53a1195"},
    {"NIST VPT128 110", "006ff7d3153caf906ec7929f5aef9276", "57db1541a185bd9cdc34d62025",
     "7d9681cac38e778fba11f4464f69ed9ebfea31b7ffcaf2925b3381c65d975974", "31be1b241cae79c54c2446",
     "9dd8a4244fbdb30b624578", "a625c43233476bbb959acd9edebe2883"},
    {"RFC 3610 packet 1", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e", "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384",
     "17e8d12cfdf926e0"},
};

struct Vector {
    explicit Vector(const CcmCase& c)
        : nonce(Hex(c.nonce)), aad(Hex(c.aad)), plaintext(Hex(c.plaintext)), ciphertext(Hex(c.ciphertext)),
          tag(Hex(c.tag)) {
        std::vector<uint8_t> material = Hex(c.key);
        Symmetric128BitsKeyByteArray bytes;
        std::memcpy(bytes, material.data(), sizeof(bytes));
        EXPECT_EQ(RawKeySessionKeystore().CreateKey(bytes, key), CHIP_NO_ERROR);
    }
    CHIP_ERROR Decrypt(std::vector<uint8_t>& out) const {
        out.assign(ciphertext.size(), 0xEE);
        return AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), aad.data(), aad.size(), tag.data(), tag.size(),
                               key, nonce.data(), nonce.size(), out.data());
    }
    Aes128KeyHandle key;
    std::vector<uint8_t> nonce, aad, plaintext, ciphertext, tag;
};

TEST(MatterCryptoAesCcm, PublishedVectorsBothWays) {
    Booted([] {
        for(const CcmCase& c : kCases) {
            Vector v(c);
            std::vector<uint8_t> ciphertext(v.plaintext.size()), tag(v.tag.size());
            ASSERT_EQ(AES_CCM_encrypt(v.plaintext.data(), v.plaintext.size(), v.aad.data(), v.aad.size(), v.key,
                                      v.nonce.data(), v.nonce.size(), ciphertext.data(), tag.data(), tag.size()),
                      CHIP_NO_ERROR)
                << c.name;
            EXPECT_EQ(ciphertext, v.ciphertext) << c.name;
            EXPECT_EQ(tag, v.tag) << c.name;
            std::vector<uint8_t> plaintext;
            ASSERT_EQ(v.Decrypt(plaintext), CHIP_NO_ERROR) << c.name;
            EXPECT_EQ(plaintext, v.plaintext) << c.name;
        }
    });
}

TEST(MatterCryptoAesCcm, EncryptsInPlace) {
    Booted([] {
        Vector v(kCases[0]);
        std::vector<uint8_t> buffer = v.plaintext, tag(v.tag.size());
        ASSERT_EQ(AES_CCM_encrypt(buffer.data(), buffer.size(), v.aad.data(), v.aad.size(), v.key, v.nonce.data(),
                                  v.nonce.size(), buffer.data(), tag.data(), tag.size()),
                  CHIP_NO_ERROR);
        EXPECT_EQ(buffer, v.ciphertext);
        EXPECT_EQ(tag, v.tag);
    });
}

// One flipped bit anywhere the tag covers: refused, logged, and nothing of the plaintext
// handed out.
TEST(MatterCryptoAesCcm, TamperedMessagesRefused) {
    enum Part { Tag, Ciphertext, Aad, Nonce };
    const Part parts[] = {Tag, Ciphertext, Aad, Nonce};
    Booted([&] {
        for(Part part : parts) {
            Vector v(kCases[2]);
            std::vector<uint8_t>& target = part == Tag          ? v.tag
                                           : part == Ciphertext ? v.ciphertext
                                           : part == Aad        ? v.aad
                                                                : v.nonce;
            target[target.size() / 2] ^= 0x10;
            LogCapture log;
            std::vector<uint8_t> plaintext;
            EXPECT_EQ(v.Decrypt(plaintext), CHIP_ERROR_INTERNAL) << part;
            EXPECT_EQ(plaintext, std::vector<uint8_t>(plaintext.size(), 0)) << part;
            EXPECT_TRUE(log.Contains("[E][Matter] \x1b[0m\b[CR] mbedTLS error: CCM - Authenticated decryption failed"))
                << log.text;
        }
    });
}

TEST(MatterCryptoAesCcm, TagAndNonceLengths) {
    struct Lengths {
        size_t tag;
        size_t nonce;
        CHIP_ERROR expected;
    };
    const Lengths cases[] = {
        {8, 13, CHIP_NO_ERROR},  {12, 13, CHIP_NO_ERROR}, {16, 13, CHIP_NO_ERROR}, {16, 7, CHIP_NO_ERROR},
        {4, 13, CHIP_ERROR_INVALID_ARGUMENT}, {6, 13, CHIP_ERROR_INVALID_ARGUMENT}, {10, 13, CHIP_ERROR_INVALID_ARGUMENT},
        {14, 13, CHIP_ERROR_INVALID_ARGUMENT}, {0, 13, CHIP_ERROR_INVALID_ARGUMENT}, {16, 6, CHIP_ERROR_INVALID_ARGUMENT},
        {16, 14, CHIP_ERROR_INVALID_ARGUMENT},
    };
    Booted([&] {
        Vector v(kCases[0]);
        LogCapture log;
        for(const Lengths& c : cases) {
            std::vector<uint8_t> nonce(c.nonce, 0x42), ciphertext(v.plaintext.size()), tag(c.tag ? c.tag : 1);
            EXPECT_EQ(AES_CCM_encrypt(v.plaintext.data(), v.plaintext.size(), v.aad.data(), v.aad.size(), v.key,
                                      nonce.data(), nonce.size(), ciphertext.data(), tag.data(), c.tag),
                      c.expected)
                << c.tag << " " << c.nonce;
            if(c.expected != CHIP_NO_ERROR) continue;
            std::vector<uint8_t> plaintext(ciphertext.size());
            EXPECT_EQ(AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), v.aad.data(), v.aad.size(), tag.data(),
                                      c.tag, v.key, nonce.data(), nonce.size(), plaintext.data()),
                      CHIP_NO_ERROR);
            EXPECT_EQ(plaintext, v.plaintext);
        }
        // The refused lengths never reached the back end.
        EXPECT_FALSE(log.Contains("mbedTLS error")) << log.text;
    });
}

} // namespace
