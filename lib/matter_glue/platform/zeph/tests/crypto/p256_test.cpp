// P-256 key pairs: ECDSA against RFC 6979's P-256/SHA-256 answers, ECDH against a NIST CAVS
// answer and both ways, the stored form and what it refuses, the certificate request as an
// independent parser (the host's Mbed TLS) reads it, and the signature forms.
#include <gtest/gtest.h>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>

#include <string>
#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

std::vector<uint8_t> Vec(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

// RFC 6979 A.2.5: the P-256 key and its deterministic SHA-256 signatures.
constexpr char kRfc6979Private[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr char kRfc6979Public[] = "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                  "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
struct SignatureCase {
    const char* message;
    const char* signature; // r, s
};
const SignatureCase kRfc6979Signatures[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
               "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
             "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

void Serialized(const std::string& publicHex, const std::string& privateHex, P256SerializedKeypair& out) {
    std::vector<uint8_t> bytes = Hex(publicHex + privateHex);
    ASSERT_LE(bytes.size(), out.Capacity());
    std::memcpy(out.Bytes(), bytes.data(), bytes.size());
    ASSERT_EQ(out.SetLength(bytes.size()), CHIP_NO_ERROR);
}

P256ECDSASignature Signature(const std::vector<uint8_t>& raw) {
    P256ECDSASignature signature;
    std::memcpy(signature.Bytes(), raw.data(), raw.size());
    EXPECT_EQ(signature.SetLength(raw.size()), CHIP_NO_ERROR);
    return signature;
}

TEST(MatterCryptoP256, Rfc6979SignaturesSignedAndVerified) {
    Booted([] {
        P256SerializedKeypair stored;
        Serialized(kRfc6979Public, kRfc6979Private, stored);
        P256Keypair keypair;
        ASSERT_EQ(keypair.Deserialize(stored), CHIP_NO_ERROR);
        for(const SignatureCase& c : kRfc6979Signatures) {
            std::vector<uint8_t> message = Bytes(c.message);
            P256ECDSASignature signature;
            ASSERT_EQ(keypair.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_NO_ERROR);
            EXPECT_EQ(Vec(signature.ConstBytes(), signature.Length()), Hex(c.signature)) << c.message;
            EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(),
                                                                    Signature(Hex(c.signature))),
                      CHIP_NO_ERROR);
        }
    });
}

TEST(MatterCryptoP256, VerificationRefusesWhatTheKeyDidNotSign) {
    Booted([] {
        P256Keypair keypair, other;
        ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        ASSERT_EQ(other.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        const std::vector<uint8_t> message = Bytes("commissioning complete");
        P256ECDSASignature signature;
        ASSERT_EQ(keypair.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_NO_ERROR);
        ASSERT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), signature),
                  CHIP_NO_ERROR);

        LogCapture log;
        std::vector<uint8_t> altered = message;
        altered.back() ^= 1;
        EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(altered.data(), altered.size(), signature),
                  CHIP_ERROR_INVALID_SIGNATURE);
        EXPECT_EQ(other.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), signature),
                  CHIP_ERROR_INVALID_SIGNATURE);
        for(size_t at : {size_t(0), size_t(40)}) {
            std::vector<uint8_t> raw = Vec(signature.ConstBytes(), signature.Length());
            raw[at] ^= 0x80;
            EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), Signature(raw)),
                      CHIP_ERROR_INVALID_SIGNATURE)
                << at;
        }
        // r = 0 and s = n are out of range, not merely wrong.
        std::vector<uint8_t> zero(64, 0);
        EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), Signature(zero)),
                  CHIP_ERROR_INVALID_SIGNATURE);
        // A rejected signature is an answer, not a fault of the back end.
        EXPECT_FALSE(log.Contains("mbedTLS error")) << log.text;

        // A key that is not a curve point is.
        uint8_t bad[kP256_PublicKey_Length] = {0x04};
        EXPECT_EQ(P256PublicKey(bad).ECDSA_validate_msg_signature(message.data(), message.size(), signature),
                  CHIP_ERROR_INTERNAL);
        EXPECT_TRUE(log.Contains("[E][Matter] \x1b[0m\b[CR] mbedTLS error: ECP - ")) << log.text;

        // Sizes are checked first.
        P256ECDSASignature shortSignature = Signature(std::vector<uint8_t>(63, 1));
        EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), shortSignature),
                  CHIP_ERROR_INVALID_ARGUMENT);
        uint8_t digest[kSHA256_Hash_Length] = {};
        EXPECT_EQ(keypair.Pubkey().ECDSA_validate_hash_signature(digest, sizeof(digest) - 1, signature),
                  CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(keypair.ECDSA_sign_msg(message.data(), 0, signature), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterCryptoP256, EcdhKnownAnswerAndBothWays) {
    Booted([] {
        // NIST CAVS ECC CDH primitive, P-256, count 0.
        P256SerializedKeypair stored;
        Serialized("04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
                   "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
                   "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534", stored);
        P256Keypair iut;
        ASSERT_EQ(iut.Deserialize(stored), CHIP_NO_ERROR);
        std::vector<uint8_t> peerBytes = Hex("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                                             "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac");
        P256PublicKey peer(FixedByteSpan<kP256_PublicKey_Length>(peerBytes.data()));
        P256ECDHDerivedSecret secret;
        ASSERT_EQ(iut.ECDH_derive_secret(peer, secret), CHIP_NO_ERROR);
        EXPECT_EQ(Vec(secret.ConstBytes(), secret.Length()),
                  Hex("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"));

        P256Keypair a, b;
        ASSERT_EQ(a.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
        ASSERT_EQ(b.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
        P256ECDHDerivedSecret ab, ba;
        ASSERT_EQ(a.ECDH_derive_secret(b.Pubkey(), ab), CHIP_NO_ERROR);
        ASSERT_EQ(b.ECDH_derive_secret(a.Pubkey(), ba), CHIP_NO_ERROR);
        ASSERT_EQ(ab.Length(), kP256_FE_Length);
        EXPECT_EQ(Vec(ab.ConstBytes(), ab.Length()), Vec(ba.ConstBytes(), ba.Length()));

        // A peer key off the curve gives no secret.
        peerBytes.back() ^= 1;
        P256PublicKey offCurve(FixedByteSpan<kP256_PublicKey_Length>(peerBytes.data()));
        EXPECT_EQ(iut.ECDH_derive_secret(offCurve, secret), CHIP_ERROR_INTERNAL);
    });
}

TEST(MatterCryptoP256, NewKeysDifferAndFollowTheSeed) {
    auto publicKey = [](uint64_t seed) {
        std::vector<uint8_t> out;
        Booted(
            [&] {
                P256Keypair keypair;
                ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
                out = Vec(keypair.Pubkey().ConstBytes(), keypair.Pubkey().Length());
            },
            seed);
        return out;
    };
    const std::vector<uint8_t> first = publicKey(11);
    EXPECT_EQ(first.size(), kP256_PublicKey_Length);
    EXPECT_EQ(first[0], 0x04);
    EXPECT_EQ(publicKey(11), first);
    EXPECT_NE(publicKey(12), first);
}

TEST(MatterCryptoP256, StoredFormRoundTrip) {
    Booted([] {
        P256Keypair original;
        ASSERT_EQ(original.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        P256SerializedKeypair stored;
        ASSERT_EQ(original.Serialize(stored), CHIP_NO_ERROR);
        ASSERT_EQ(stored.Length(), 97u);
        // Public key first.
        EXPECT_EQ(Vec(stored.ConstBytes(), kP256_PublicKey_Length),
                  Vec(original.Pubkey().ConstBytes(), kP256_PublicKey_Length));

        P256Keypair restored;
        ASSERT_EQ(restored.Deserialize(stored), CHIP_NO_ERROR);
        EXPECT_TRUE(restored.Pubkey().Matches(original.Pubkey()));
        const std::vector<uint8_t> message = Bytes("restored");
        P256ECDSASignature signature;
        ASSERT_EQ(restored.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_NO_ERROR);
        EXPECT_EQ(original.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), signature),
                  CHIP_NO_ERROR);

        // Cleared, it signs nothing and stores nothing.
        restored.Clear();
        EXPECT_EQ(restored.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(restored.Serialize(stored), CHIP_ERROR_INCORRECT_STATE);
    });
}

TEST(MatterCryptoP256, StoredFormRefusals) {
    const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    std::string wrongPublic = kRfc6979Public;
    wrongPublic[20] = wrongPublic[20] == '0' ? '1' : '0';
    struct Refusal {
        const char* name;
        std::string publicHex, privateHex;
    };
    const Refusal cases[] = {
        {"one byte short", kRfc6979Public, std::string(kRfc6979Private).substr(2)},
        {"private key zero", kRfc6979Public, std::string(64, '0')},
        {"private key the order", kRfc6979Public, order},
        {"private key all ones", kRfc6979Public, std::string(64, 'f')},
        {"public key not the private key's", wrongPublic, kRfc6979Private},
    };
    Booted([&] {
        for(const Refusal& c : cases) {
            P256SerializedKeypair stored;
            Serialized(c.publicHex, c.privateHex, stored);
            P256Keypair keypair;
            EXPECT_EQ(keypair.Deserialize(stored), CHIP_ERROR_INVALID_ARGUMENT) << c.name;
            uint8_t message = 1;
            P256ECDSASignature signature;
            EXPECT_EQ(keypair.ECDSA_sign_msg(&message, 1, signature), CHIP_ERROR_INCORRECT_STATE) << c.name;
        }
        // A key pair that refuses a stored pair keeps the one it had.
        P256SerializedKeypair good, bad;
        Serialized(kRfc6979Public, kRfc6979Private, good);
        Serialized(wrongPublic, kRfc6979Private, bad);
        P256Keypair keypair;
        ASSERT_EQ(keypair.Deserialize(good), CHIP_NO_ERROR);
        EXPECT_EQ(keypair.Deserialize(bad), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(Vec(keypair.Pubkey().ConstBytes(), kP256_PublicKey_Length), Hex(kRfc6979Public));
    });
}

// The request as a commissioner reads it: PKCS#10 version 1, subject O=CSA, our public key,
// ECDSA with SHA-256 over the request information, and the (empty) attributes present.
TEST(MatterCryptoP256, CertificateSigningRequestParsesAndVerifies) {
    std::vector<uint8_t> der, publicKey;
    std::string log;
    Booted([&] {
        P256Keypair keypair;
        ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        publicKey = Vec(keypair.Pubkey().ConstBytes(), kP256_PublicKey_Length);
        std::vector<uint8_t> buffer(kMAX_CSR_Length);
        size_t length = buffer.size() - 1;
        EXPECT_EQ(keypair.NewCertificateSigningRequest(buffer.data(), length), CHIP_ERROR_BUFFER_TOO_SMALL);
        length = buffer.size();
        LogCapture capture;
        ASSERT_EQ(keypair.NewCertificateSigningRequest(buffer.data(), length), CHIP_NO_ERROR);
        log = capture.text;
        der.assign(buffer.begin(), buffer.begin() + length);
    });
    ASSERT_FALSE(der.empty());
    // Logged at detail level.
    EXPECT_NE(log.find("[D][Matter]"), std::string::npos) << log;

    mbedtls_x509_csr csr;
    mbedtls_x509_csr_init(&csr);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr, der.data(), der.size()), 0);
    EXPECT_EQ(csr.version, 1); // Mbed TLS counts from 1: the encoded version is 0
    char subject[64];
    ASSERT_GT(mbedtls_x509_dn_gets(subject, sizeof(subject), &csr.subject), 0);
    EXPECT_STREQ(subject, "O=CSA");
    EXPECT_EQ(csr.sig_md, MBEDTLS_MD_SHA256);
    ASSERT_EQ(mbedtls_pk_get_type(&csr.pk), MBEDTLS_PK_ECKEY);
    uint8_t point[kP256_PublicKey_Length];
    size_t pointLength = 0;
    const mbedtls_ecp_keypair* key = mbedtls_pk_ec(csr.pk);
    ASSERT_EQ(mbedtls_ecp_point_write_binary(&key->grp, &key->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &pointLength, point,
                                             sizeof(point)),
              0);
    EXPECT_EQ(Vec(point, pointLength), publicKey);
    EXPECT_EQ(key->grp.id, MBEDTLS_ECP_DP_SECP256R1);
    uint8_t digest[32];
    ASSERT_EQ(mbedtls_sha256_ret(csr.cri.p, csr.cri.len, digest, 0), 0);
    EXPECT_EQ(mbedtls_pk_verify(&csr.pk, MBEDTLS_MD_SHA256, digest, sizeof(digest), csr.sig.p, csr.sig.len), 0);
    // The request information ends with the attributes' [0] (commissioners count four parts).
    ASSERT_GE(csr.cri.len, 2u);
    EXPECT_EQ(csr.cri.p[csr.cri.len - 2], 0xA0);
    EXPECT_EQ(csr.cri.p[csr.cri.len - 1], 0x00);
    mbedtls_x509_csr_free(&csr);
}

struct DerCase {
    const char* name;
    const char* raw; // r, s
    const char* der;
};

TEST(MatterCryptoP256, SignatureFormsRoundTrip) {
    static const std::string zeros(128, '0');
    const char* kZeros = zeros.c_str();
    const DerCase cases[] = {
        {"RFC 6979 sample (s has its top bit set)", kRfc6979Signatures[0].signature,
         "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
         "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"RFC 6979 test (s has a leading zero byte)", kRfc6979Signatures[1].signature,
         "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
         "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
        {"small values",
         "0000000000000000000000000000000000000000000000000000000000000001"
         "0000000000000000000000000000000000000000000000000000000000000080",
         "3007020101020200" "80"},
        {"zeros", kZeros, "3006020100020100"},
    };
    for(const DerCase& c : cases) {
        std::vector<uint8_t> raw = Hex(c.raw), expected = Hex(c.der);
        std::vector<uint8_t> der(kMax_ECDSA_Signature_Length_Der);
        MutableByteSpan derSpan(der.data(), der.size());
        ASSERT_EQ(EcdsaRawSignatureToAsn1(kP256_FE_Length, ByteSpan(raw.data(), raw.size()), derSpan), CHIP_NO_ERROR)
            << c.name;
        EXPECT_EQ(Vec(derSpan.data(), derSpan.size()), expected) << c.name;

        std::vector<uint8_t> back(kP256_ECDSA_Signature_Length_Raw);
        MutableByteSpan backSpan(back.data(), back.size());
        ASSERT_EQ(EcdsaAsn1SignatureToRaw(kP256_FE_Length, ByteSpan(expected.data(), expected.size()), backSpan),
                  CHIP_NO_ERROR)
            << c.name;
        EXPECT_EQ(back, raw) << c.name;
    }
}

TEST(MatterCryptoP256, SignatureFormRefusals) {
    const std::string r = "022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
    const std::string s = "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";
    const std::pair<const char*, std::string> cases[] = {
        {"trailing byte inside", "3046" + r + s + "00"},
        {"trailing byte outside", "3045" + r + s + "00"},
        {"short sequence", "3044" + r + s},
        {"not a sequence", "3145" + r + s},
        {"one integer", "3023" + r},
        {"negative integer", "3006020180020101"},
        {"needless zero byte", "3007020200010201" "01"},
        {"integer of 33 bytes", "3045022101" + r.substr(6) + s},
        {"empty integer", "300502000201" "01"},
        {"truncated", ("3045" + r + s).substr(0, 80)},
        {"empty", ""},
        {"long-form length", "308145" + r + s},
        {"long-form integer length", "3046028121" + r.substr(4) + s},
    };
    for(const auto& [name, hex] : cases) {
        std::vector<uint8_t> der = Hex(hex);
        std::vector<uint8_t> raw(kP256_ECDSA_Signature_Length_Raw);
        MutableByteSpan rawSpan(raw.data(), raw.size());
        EXPECT_EQ(EcdsaAsn1SignatureToRaw(kP256_FE_Length, ByteSpan(der.data(), der.size()), rawSpan),
                  CHIP_ERROR_INVALID_ARGUMENT)
            << name;
    }
    // Room for the output is checked too.
    std::vector<uint8_t> der = Hex("3045" + r + s), raw(kP256_ECDSA_Signature_Length_Raw - 1);
    MutableByteSpan rawSpan(raw.data(), raw.size());
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(kP256_FE_Length, ByteSpan(der.data(), der.size()), rawSpan),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    std::vector<uint8_t> rawSignature = Hex(kRfc6979Signatures[0].signature), small(71);
    MutableByteSpan smallSpan(small.data(), small.size());
    EXPECT_EQ(EcdsaRawSignatureToAsn1(kP256_FE_Length, ByteSpan(rawSignature.data(), rawSignature.size()), smallSpan),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

} // namespace
