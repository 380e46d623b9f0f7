// Mbed TLS's memory is the firmware heap's: while an operation runs its blocks are counted
// there, and when it ends every one is given back, on the refusal paths too.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "matter/core/CHIPMem.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"
#include "vexo/core/memmgr.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

struct Operation {
    const char* name;
    std::function<void(P256Keypair& keypair)> run; // with a key pair made beforehand
};

void SpakeExchange(uint32_t proverPasscode) {
    const std::vector<uint8_t> salt = Bytes("SPAKE2P Key Salt"), context(32, 7);
    std::vector<uint8_t> ws(2 * kSpake2p_WS_Length);
    ASSERT_EQ(Spake2pVerifier::ComputeWS(1000, ByteSpan(salt.data(), salt.size()), proverPasscode, ws.data(),
                                         uint32_t(ws.size())),
              CHIP_NO_ERROR);
    Spake2pVerifier verifier;
    ASSERT_EQ(verifier.Generate(1000, ByteSpan(salt.data(), salt.size()), 20202021), CHIP_NO_ERROR);
    Spake2p_P256_SHA256_HKDF_HMAC prover, device;
    ASSERT_EQ(prover.Init(context.data(), context.size()), CHIP_NO_ERROR);
    ASSERT_EQ(device.Init(context.data(), context.size()), CHIP_NO_ERROR);
    ASSERT_EQ(prover.BeginProver(nullptr, 0, nullptr, 0, ws.data(), kSpake2p_WS_Length, ws.data() + kSpake2p_WS_Length,
                                 kSpake2p_WS_Length),
              CHIP_NO_ERROR);
    ASSERT_EQ(device.BeginVerifier(nullptr, 0, nullptr, 0, verifier.mW0, sizeof(verifier.mW0), verifier.mL,
                                   sizeof(verifier.mL)),
              CHIP_NO_ERROR);
    uint8_t X[65], Y[65], cA[32], cB[32];
    size_t xLen = sizeof(X), yLen = sizeof(Y), aLen = sizeof(cA), bLen = sizeof(cB);
    ASSERT_EQ(prover.ComputeRoundOne(nullptr, 0, X, &xLen), CHIP_NO_ERROR);
    ASSERT_EQ(device.ComputeRoundOne(X, xLen, Y, &yLen), CHIP_NO_ERROR);
    ASSERT_EQ(device.ComputeRoundTwo(X, xLen, cB, &bLen), CHIP_NO_ERROR);
    ASSERT_EQ(prover.ComputeRoundTwo(Y, yLen, cA, &aLen), CHIP_NO_ERROR);
    CHIP_ERROR expected = proverPasscode == 20202021 ? CHIP_NO_ERROR : CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    EXPECT_EQ(device.KeyConfirm(cA, aLen), expected);
}

TEST(MatterCryptoHeap, OperationsUseTheFirmwareHeapAndGiveItBack) {
    const std::vector<uint8_t> message = Bytes("heap");
    const Operation operations[] = {
        {"new key pair", [](P256Keypair& k) { ASSERT_EQ(k.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR); }},
        {"ECDSA sign",
         [&](P256Keypair& k) {
             P256ECDSASignature signature;
             ASSERT_EQ(k.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_NO_ERROR);
         }},
        {"ECDSA verify, refused",
         [&](P256Keypair& k) {
             P256ECDSASignature signature;
             std::memset(signature.Bytes(), 0x11, 64);
             ASSERT_EQ(signature.SetLength(64), CHIP_NO_ERROR);
             EXPECT_EQ(k.Pubkey().ECDSA_validate_msg_signature(message.data(), message.size(), signature),
                       CHIP_ERROR_INVALID_SIGNATURE);
         }},
        {"ECDH",
         [](P256Keypair& k) {
             P256ECDHDerivedSecret secret;
             ASSERT_EQ(k.ECDH_derive_secret(k.Pubkey(), secret), CHIP_NO_ERROR);
         }},
        {"stored pair refused",
         [](P256Keypair& k) {
             P256SerializedKeypair stored;
             ASSERT_EQ(k.Serialize(stored), CHIP_NO_ERROR);
             stored.Bytes()[10] ^= 1;
             P256Keypair other;
             EXPECT_EQ(other.Deserialize(stored), CHIP_ERROR_INVALID_ARGUMENT);
         }},
        {"certificate signing request",
         [](P256Keypair& k) {
             uint8_t csr[kMAX_CSR_Length];
             size_t length = sizeof(csr);
             ASSERT_EQ(k.NewCertificateSigningRequest(csr, length), CHIP_NO_ERROR);
         }},
        {"AES-CCM decryption, refused",
         [](P256Keypair&) {
             Aes128KeyHandle key;
             uint8_t data[16] = {}, tag[16] = {}, nonce[13] = {};
             EXPECT_EQ(AES_CCM_decrypt(data, sizeof(data), nullptr, 0, tag, sizeof(tag), key, nonce, sizeof(nonce), data),
                       CHIP_ERROR_INTERNAL);
         }},
        {"SPAKE2+ exchange", [](P256Keypair&) { SpakeExchange(20202021); }},
        {"SPAKE2+ exchange, wrong passcode", [](P256Keypair&) { SpakeExchange(20202022); }},
    };
    for(const Operation& op : operations) {
        Booted([&] {
            P256Keypair keypair;
            ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
            // Raise the use to just above its peak so far: any block the operation takes from
            // the firmware heap then shows as a new low.
            const size_t before = memmgr_get_free_heap();
            void* ballast = Platform::MemoryAlloc(before - memmgr_get_minimum_free_heap() + 64);
            ASSERT_NE(ballast, nullptr);
            const size_t low = memmgr_get_minimum_free_heap();
            op.run(keypair);
            EXPECT_LT(memmgr_get_minimum_free_heap(), low) << op.name << ": nothing taken from the firmware heap";
            Platform::MemoryFree(ballast);
            EXPECT_EQ(memmgr_get_free_heap(), before) << op.name << ": blocks not given back";
        });
    }
}

} // namespace
