// Untrusted input to the Matter crypto layer, on a freshly booted runtime per input. Octet 0
// picks what the rest is:
//   0  a DER signature from outside: one that is accepted encodes back to the same bytes
//   1  a stored key pair (97 bytes): one that loads signs what its public key then verifies
//   2  a stored passcode verifier (97 bytes), then a prover's share: a session started from
//      it runs to its end without a fault
//   3  a prover's share X and confirmation cA to the device: the device never confirms (the
//      input cannot know the passcode)
//   4  a peer's public key, a raw signature and a message: verification and ECDH end in an
//      answer, never a fault
// Findings: any stop of the runtime, sanitizer report, or broken promise above.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "vexo_hal/host_entropy.h"
#include "vexo_hal/random.h"

namespace {

using namespace chip;
using namespace chip::Crypto;

constexpr size_t INPUT_MAX = 512;

void check(bool ok, const char* what) {
    if(!ok) firmware_fuzz::finding(what, "");
}

// The device's verifier for passcode 20202021 (salt "SPAKE2P Key Salt", 1000 iterations).
const uint8_t kW0[] = {0xb9, 0x61, 0x70, 0xaa, 0xe8, 0x03, 0x34, 0x68, 0x84, 0x72, 0x4f, 0xe9, 0xa3, 0xb2, 0x87, 0xc3,
                       0x03, 0x30, 0xc2, 0xa6, 0x60, 0x37, 0x5d, 0x17, 0xbb, 0x20, 0x5a, 0x8c, 0xf1, 0xae, 0xcb, 0x35};
const uint8_t kL[] = {0x04, 0x57, 0xf8, 0xab, 0x79, 0xee, 0x25, 0x3a, 0xb6, 0xa8, 0xe4, 0x6b, 0xb0, 0x9e, 0x54,
                      0x3a, 0xe4, 0x22, 0x73, 0x6d, 0xe5, 0x01, 0xe3, 0xdb, 0x37, 0xd4, 0x41, 0xfe, 0x34, 0x49,
                      0x20, 0xd0, 0x95, 0x48, 0xe4, 0xc1, 0x82, 0x40, 0x63, 0x0c, 0x4f, 0xf4, 0x91, 0x3c, 0x53,
                      0x51, 0x38, 0x39, 0xb7, 0xc0, 0x7f, 0xcc, 0x06, 0x27, 0xa1, 0xb8, 0x57, 0x3a, 0x14, 0x9f,
                      0xcd, 0x1f, 0xa4, 0x66, 0xcf};

// Takes up to n bytes from the input, into an exact-size copy.
std::vector<uint8_t> Take(const uint8_t*& data, size_t& size, size_t n) {
    n = n < size ? n : size;
    std::vector<uint8_t> out(data, data + n);
    data += n;
    size -= n;
    return out;
}

void Signature(const uint8_t* data, size_t size) {
    std::vector<uint8_t> der(data, data + size), raw(kP256_ECDSA_Signature_Length_Raw);
    MutableByteSpan rawSpan(raw.data(), raw.size());
    if(EcdsaAsn1SignatureToRaw(kP256_FE_Length, ByteSpan(der.data(), der.size()), rawSpan) != CHIP_NO_ERROR) return;
    std::vector<uint8_t> again(kMax_ECDSA_Signature_Length_Der);
    MutableByteSpan againSpan(again.data(), again.size());
    check(EcdsaRawSignatureToAsn1(kP256_FE_Length, ByteSpan(rawSpan.data(), rawSpan.size()), againSpan) == CHIP_NO_ERROR,
          "an accepted signature does not encode");
    check(againSpan.size() == der.size() && std::memcmp(againSpan.data(), der.data(), der.size()) == 0,
          "an accepted signature is not canonical DER");
}

void StoredKeypair(const uint8_t* data, size_t size) {
    P256SerializedKeypair stored;
    if(size > stored.Capacity()) size = stored.Capacity();
    std::memcpy(stored.Bytes(), data, size);
    check(stored.SetLength(size) == CHIP_NO_ERROR, "length");
    P256Keypair keypair;
    if(keypair.Deserialize(stored) != CHIP_NO_ERROR) return;
    const uint8_t message[] = {'f', 'u', 'z', 'z'};
    P256ECDSASignature signature;
    check(keypair.ECDSA_sign_msg(message, sizeof(message), signature) == CHIP_NO_ERROR, "a loaded pair cannot sign");
    check(keypair.Pubkey().ECDSA_validate_msg_signature(message, sizeof(message), signature) == CHIP_NO_ERROR,
          "a loaded pair's signature does not verify");
}

// A verifier session against a prover's share X, through round two.
CHIP_ERROR VerifierSession(const uint8_t* w0, size_t w0_len, const uint8_t* L, size_t L_len,
                           const std::vector<uint8_t>& X, const std::vector<uint8_t>& cA) {
    const uint8_t context[32] = {};
    Spake2p_P256_SHA256_HKDF_HMAC device;
    ReturnErrorOnFailure(device.Init(context, sizeof(context)));
    ReturnErrorOnFailure(device.BeginVerifier(nullptr, 0, nullptr, 0, w0, w0_len, L, L_len));
    uint8_t Y[kP256_Point_Length], cB[kSHA256_Hash_Length];
    size_t yLen = sizeof(Y), bLen = sizeof(cB);
    ReturnErrorOnFailure(device.ComputeRoundOne(X.data(), X.size(), Y, &yLen));
    check(yLen == sizeof(Y), "share length");
    ReturnErrorOnFailure(device.ComputeRoundTwo(X.data(), X.size(), cB, &bLen));
    check(bLen == sizeof(cB), "confirmation length");
    return device.KeyConfirm(cA.data(), cA.size());
}

void StoredVerifier(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stored = Take(data, size, kSpake2p_VerifierSerialized_Length);
    Spake2pVerifier verifier;
    if(verifier.Deserialize(ByteSpan(stored.data(), stored.size())) != CHIP_NO_ERROR) return;
    std::vector<uint8_t> X = Take(data, size, kP256_Point_Length), cA = Take(data, size, kSHA256_Hash_Length);
    (void) VerifierSession(verifier.mW0, sizeof(verifier.mW0), verifier.mL, sizeof(verifier.mL), X, cA);
}

void ProverMessages(const uint8_t* data, size_t size) {
    std::vector<uint8_t> X = Take(data, size, kP256_Point_Length), cA = Take(data, size, size);
    check(VerifierSession(kW0, sizeof(kW0), kL, sizeof(kL), X, cA) != CHIP_NO_ERROR,
          "the device confirmed a prover that does not know the passcode");
}

void PeerKey(const uint8_t* data, size_t size) {
    std::vector<uint8_t> key = Take(data, size, kP256_PublicKey_Length);
    std::vector<uint8_t> raw = Take(data, size, kP256_ECDSA_Signature_Length_Raw);
    if(key.size() < kP256_PublicKey_Length) return;
    P256PublicKey peer(FixedByteSpan<kP256_PublicKey_Length>(key.data()));
    P256ECDSASignature signature;
    std::memcpy(signature.Bytes(), raw.data(), raw.size());
    check(signature.SetLength(raw.size()) == CHIP_NO_ERROR, "length");
    std::vector<uint8_t> message(data, data + size);
    (void) peer.ECDSA_validate_msg_signature(message.empty() ? nullptr : message.data(), message.size(), signature);
    P256Keypair own;
    check(own.Initialize(ECPKeyTarget::ECDH) == CHIP_NO_ERROR, "key pair");
    P256ECDHDerivedSecret secret;
    if(own.ECDH_derive_secret(peer, secret) == CHIP_NO_ERROR) check(secret.Length() == kP256_FE_Length, "secret length");
}

void Run(const uint8_t* data, size_t size) {
    if(size == 0) return;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    // The signature forms need no runtime: many more inputs a second.
    if(data[0] % 5 == 0) {
        Signature(rest, restSize);
        return;
    }
    tamber_test_run([&] {
        host_entropy_set_seed(1);
        vexo_hal_random_init();
        switch(data[0] % 5) {
        case 1: StoredKeypair(rest, restSize); break;
        case 2: StoredVerifier(rest, restSize); break;
        case 3: ProverMessages(rest, restSize); break;
        default: PeerKey(rest, restSize); break;
        }
    });
}

} // namespace

FIRMWARE_FUZZ_TARGET("matter_crypto_fuzz", INPUT_MAX, Run)
