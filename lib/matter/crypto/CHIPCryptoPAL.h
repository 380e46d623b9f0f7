// The stack's cryptography: hashes, MACs, key derivation, AES-CCM, P-256 key pairs (ECDSA, ECDH,
// certificate requests), random bytes and SPAKE2+. The SPAKE2+ protocol and the passcode
// verifier are generic (matter_crypto); every primitive is the platform's (matter_glue's
// CHIPCryptoPAL*.cpp). Nothing here allocates: key pairs and SPAKE2+ contexts are plain members
// of their owners, and secrets are wiped when their holders go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::Crypto {

inline constexpr size_t kP256_FE_Length = 32;
inline constexpr size_t kP256_Point_Length = 2 * kP256_FE_Length + 1; // 0x04, X, Y
inline constexpr size_t kP256_ECDSA_Signature_Length_Raw = 2 * kP256_FE_Length; // r, s
inline constexpr size_t kP256_PrivateKey_Length = kP256_FE_Length;
inline constexpr size_t kP256_PublicKey_Length = kP256_Point_Length;
inline constexpr size_t kSHA256_Hash_Length = 32;
inline constexpr size_t kSHA1_Hash_Length = 20;

inline constexpr size_t kMAX_FE_Length = kP256_FE_Length;
inline constexpr size_t kMAX_Point_Length = kP256_Point_Length;
inline constexpr size_t kMAX_Hash_Length = kSHA256_Hash_Length;
inline constexpr size_t kMax_ECDH_Secret_Length = kP256_FE_Length;
inline constexpr size_t kMax_ECDSA_Signature_Length = kP256_ECDSA_Signature_Length_Raw;
// DER form of a P-256 signature: SEQUENCE { INTEGER r, INTEGER s }, each up to 33 bytes.
inline constexpr size_t kMax_ECDSA_Signature_Length_Der = 72;
// A certificate signing request must fit this; it is also the least room a caller hands over.
inline constexpr size_t kMAX_CSR_Length = 255;

inline constexpr size_t kAES_CCM128_Key_Length = 16;
inline constexpr size_t kAES_CCM128_Block_Length = kAES_CCM128_Key_Length;
inline constexpr size_t kAES_CCM128_Nonce_Length = 13;
inline constexpr size_t kAES_CCM128_Tag_Length = 16;

// SPAKE2+: each PBKDF2 half (w0s, w1s) is 8 bytes longer than a scalar, so that reducing it
// modulo the group order leaves no usable bias.
inline constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;
inline constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_FE_Length + kP256_Point_Length; // w0, L
inline constexpr size_t kSpake2p_Min_PBKDF_Salt_Length = 16;
inline constexpr size_t kSpake2p_Max_PBKDF_Salt_Length = 32;
inline constexpr uint32_t kSpake2p_Min_PBKDF_Iterations = 1000;
inline constexpr uint32_t kSpake2p_Max_PBKDF_Iterations = 100000;
inline constexpr size_t kSpake2p_Key_Confirmation_Length = kSHA256_Hash_Length; // cA, cB
inline constexpr size_t kSpake2p_Session_Key_Length = kSHA256_Hash_Length / 2;   // Ke

// Zeroes memory in a way the compiler cannot leave out.
void ClearSecretData(uint8_t* buf, size_t len);
template <size_t N>
void ClearSecretData(uint8_t (&buf)[N]) {
    ClearSecretData(buf, N);
}
inline void ClearSecretData(MutableByteSpan buf) { ClearSecretData(buf.data(), buf.size()); }

// Compares without an early exit, so the time taken tells nothing about where they differ.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n);

// A buffer of up to kCapacity bytes and the length in use.
template <size_t kCapacity>
class CapacityBoundBuffer {
public:
    // A length above the capacity is refused and leaves the buffer as it was.
    CHIP_ERROR SetLength(size_t length) {
        VerifyOrReturnError(length <= kCapacity, CHIP_ERROR_INVALID_ARGUMENT);
        mLength = length;
        return CHIP_NO_ERROR;
    }
    size_t Length() const { return mLength; }
    static constexpr size_t Capacity() { return kCapacity; }
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    operator uint8_t*() { return mBytes; }
    operator const uint8_t*() const { return mBytes; }
    ByteSpan Span() const { return ByteSpan(mBytes, mLength); }

protected:
    uint8_t mBytes[kCapacity] = {};
    size_t mLength = 0;
};

// The same for secrets: wiped on destruction, and never copied.
template <size_t kCapacity>
class SensitiveDataBuffer : public CapacityBoundBuffer<kCapacity> {
public:
    SensitiveDataBuffer() = default;
    SensitiveDataBuffer(const SensitiveDataBuffer&) = delete;
    SensitiveDataBuffer& operator=(const SensitiveDataBuffer&) = delete;
    ~SensitiveDataBuffer() { ClearSecretData(this->mBytes); }
};

// A secret of exactly kLength bytes.
template <size_t kLength>
class SensitiveDataFixedBuffer {
public:
    SensitiveDataFixedBuffer() = default;
    SensitiveDataFixedBuffer(const SensitiveDataFixedBuffer&) = delete;
    SensitiveDataFixedBuffer& operator=(const SensitiveDataFixedBuffer&) = delete;
    ~SensitiveDataFixedBuffer() { ClearSecretData(mBytes); }
    static constexpr size_t Capacity() { return kLength; }
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    FixedByteSpan<kLength> Span() const { return FixedByteSpan<kLength>(mBytes); }

private:
    uint8_t mBytes[kLength] = {};
};

// The challenge both ends of a secure session derive with its keys (bound into attestation).
inline constexpr size_t kAttestationChallengeLength = 16;
using AttestationChallenge = SensitiveDataFixedBuffer<kAttestationChallengeLength>;

// --- Random bytes ----------------------------------------------------------------------------

// From the chip's random generator. A null buffer or a length of 0 is an invalid argument.
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

// --- Hashes, MACs, key derivation --------------------------------------------------------------

// SHA-256 of `data_length` bytes into 32 bytes at `out_buffer`.
CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer);

// Room for the back end's SHA-256 state (checked where the back end is compiled).
inline constexpr size_t kMAX_Hash_SHA256_Context_Size = 128;
struct HashSHA256OpaqueContext {
    alignas(8) uint8_t mOpaque[kMAX_Hash_SHA256_Context_Size];
};

// SHA-256 over data that arrives in pieces: Begin, AddData..., then GetDigest (the digest so
// far; the stream goes on) or Finish (the stream ends). Cleared on destruction.
class Hash_SHA256_stream {
public:
    Hash_SHA256_stream() = default;
    Hash_SHA256_stream(const Hash_SHA256_stream&) = delete;
    Hash_SHA256_stream& operator=(const Hash_SHA256_stream&) = delete;
    ~Hash_SHA256_stream() { Clear(); }

    CHIP_ERROR Begin();
    CHIP_ERROR AddData(const ByteSpan data);
    // `out_buffer` needs 32 bytes; it is shortened to the digest.
    CHIP_ERROR GetDigest(MutableByteSpan& out_buffer);
    CHIP_ERROR Finish(MutableByteSpan& out_buffer);
    void Clear();

private:
    HashSHA256OpaqueContext mContext = {};
    bool mStarted = false;
};

// A 128-bit symmetric key held for its user: the key material lives in the handle (this
// device has no key store) and is wiped when the handle goes.
using Symmetric128BitsKeyByteArray = uint8_t[kAES_CCM128_Key_Length];

class Symmetric128BitsKeyHandle {
public:
    Symmetric128BitsKeyHandle() = default;
    Symmetric128BitsKeyHandle(const Symmetric128BitsKeyHandle&) = delete;
    Symmetric128BitsKeyHandle& operator=(const Symmetric128BitsKeyHandle&) = delete;
    ~Symmetric128BitsKeyHandle() { ClearSecretData(mKey); }

    // For the key store and the primitives only.
    template <class T>
    const T& As() const {
        static_assert(sizeof(T) <= sizeof(mKey));
        return *reinterpret_cast<const T*>(mKey);
    }
    template <class T>
    T& AsMutable() {
        static_assert(sizeof(T) <= sizeof(mKey));
        return *reinterpret_cast<T*>(mKey);
    }

private:
    alignas(8) uint8_t mKey[sizeof(Symmetric128BitsKeyByteArray)] = {};
};

class Aes128KeyHandle : public Symmetric128BitsKeyHandle {};
class Hmac128KeyHandle : public Symmetric128BitsKeyHandle {};

class HMAC_sha {
public:
    // HMAC-SHA256: 32 bytes into `out_buffer` (`out_length` at least 32). An empty key is refused.
    CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                           uint8_t* out_buffer, size_t out_length);
    CHIP_ERROR HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
                           uint8_t* out_buffer, size_t out_length);
};

class HKDF_sha {
public:
    // HKDF-SHA256 (RFC 5869): `out_length` bytes (1 to 8160); salt and info may be empty.
    CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                           const uint8_t* info, size_t info_length, uint8_t* out_buffer, size_t out_length);
};

class PBKDF2_sha256 {
public:
    // PBKDF2-HMAC-SHA256: `key_length` bytes; at least one iteration, a salt.
    CHIP_ERROR pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                             unsigned int iteration_count, uint32_t key_length, uint8_t* output);
};

// --- Session keys --------------------------------------------------------------------------------

class SessionKeystore {
public:
    virtual ~SessionKeystore() = default;
    virtual CHIP_ERROR CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Aes128KeyHandle& key) = 0;
    virtual CHIP_ERROR CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Hmac128KeyHandle& key) = 0;
    virtual void DestroyKey(Symmetric128BitsKeyHandle& key) = 0;
    // HKDF-SHA256 of `secret` into the two session keys and the attestation challenge, in
    // that order (16 bytes each).
    virtual CHIP_ERROR DeriveSessionKeys(const ByteSpan& secret, const ByteSpan& salt, const ByteSpan& info,
                                         Aes128KeyHandle& i2rKey, Aes128KeyHandle& r2iKey,
                                         AttestationChallenge& attestationChallenge) = 0;
};

// Keys kept as raw bytes in their handles.
class RawKeySessionKeystore : public SessionKeystore {
public:
    CHIP_ERROR CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Aes128KeyHandle& key) override;
    CHIP_ERROR CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Hmac128KeyHandle& key) override;
    void DestroyKey(Symmetric128BitsKeyHandle& key) override;
    CHIP_ERROR DeriveSessionKeys(const ByteSpan& secret, const ByteSpan& salt, const ByteSpan& info,
                                 Aes128KeyHandle& i2rKey, Aes128KeyHandle& r2iKey,
                                 AttestationChallenge& attestationChallenge) override;
};

// --- AES-CCM -----------------------------------------------------------------------------------

// AES-128-CCM. Tags of 8, 12 or 16 bytes; nonces of 7 to 13 bytes (Matter's are 13). The
// ciphertext may overwrite the plaintext in place. A tag that does not match is refused and
// leaves `plaintext` zeroed.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext);

// --- P-256 -------------------------------------------------------------------------------------

enum class SupportedECPKeyTypes : uint8_t {
    ECP256R1 = 0,
};

// What a new key pair is for (both use the same curve here).
enum class ECPKeyTarget : uint8_t {
    ECDH = 0,
    ECDSA = 1,
};

// A raw signature: r and s, 32 bytes each, big-endian.
class P256ECDSASignature : public CapacityBoundBuffer<kMax_ECDSA_Signature_Length> {};

class P256ECDHDerivedSecret : public SensitiveDataBuffer<kMax_ECDH_Secret_Length> {};

// A key pair as stored: the 65-byte public key, then the 32-byte private key.
class P256SerializedKeypair : public SensitiveDataBuffer<kP256_PublicKey_Length + kP256_PrivateKey_Length> {};

// The uncompressed public key: 0x04, X, Y.
class P256PublicKey {
public:
    P256PublicKey() = default;
    explicit P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]) { std::memcpy(mBytes, raw, sizeof(mBytes)); }
    explicit P256PublicKey(const FixedByteSpan<kP256_PublicKey_Length>& value) {
        std::memcpy(mBytes, value.data(), sizeof(mBytes));
    }

    SupportedECPKeyTypes Type() const { return SupportedECPKeyTypes::ECP256R1; }
    static constexpr size_t Length() { return kP256_PublicKey_Length; }
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    operator uint8_t*() { return mBytes; }
    operator const uint8_t*() const { return mBytes; }
    bool Matches(const P256PublicKey& other) const { return std::memcmp(mBytes, other.mBytes, sizeof(mBytes)) == 0; }

    // Checks an ECDSA-with-SHA256 signature of `msg` (not empty) by this key. A signature that
    // does not verify is CHIP_ERROR_INVALID_SIGNATURE; a key that is not a curve point, an
    // internal error.
    CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                            const P256ECDSASignature& signature) const;
    // The same over a SHA-256 digest (32 bytes).
    CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                             const P256ECDSASignature& signature) const;

private:
    uint8_t mBytes[kP256_PublicKey_Length] = {};
};

class P256KeypairBase {
public:
    virtual ~P256KeypairBase() = default;
    virtual CHIP_ERROR Initialize(ECPKeyTarget key_target) = 0;
    virtual CHIP_ERROR Serialize(P256SerializedKeypair& output) const = 0;
    virtual CHIP_ERROR Deserialize(P256SerializedKeypair& input) = 0;
    virtual CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const = 0;
    virtual CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const = 0;
    virtual CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                          P256ECDHDerivedSecret& out_secret) const = 0;
    virtual const P256PublicKey& Pubkey() const = 0;
};

class P256Keypair : public P256KeypairBase {
public:
    P256Keypair() = default;
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;
    ~P256Keypair() override { Clear(); }

    // A new random key pair.
    CHIP_ERROR Initialize(ECPKeyTarget key_target) override;
    CHIP_ERROR Serialize(P256SerializedKeypair& output) const override;
    // Takes a stored pair after checking it: 97 bytes, a private key in range, and the public
    // key that private key gives (stored data is not trusted).
    CHIP_ERROR Deserialize(P256SerializedKeypair& input) override;
    // A PKCS#10 request in DER (subject O=CSA, signed with this key); `csr_length` holds the
    // room (at least kMAX_CSR_Length) and receives the length.
    CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const override;
    // ECDSA with SHA-256 of `msg` (not empty), deterministic nonce (RFC 6979): a raw r, s.
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const override;
    // The X coordinate of the shared point, 32 bytes.
    CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                  P256ECDHDerivedSecret& out_secret) const override;
    const P256PublicKey& Pubkey() const override { return mPublicKey; }
    // Wipes the private key; the pair is unusable until initialised again.
    void Clear();

private:
    P256PublicKey mPublicKey;
    uint8_t mPrivateKey[kP256_PrivateKey_Length] = {};
    bool mInitialized = false;
};

// Converts between the raw r, s form and DER. `fe_length_bytes` is the curve's scalar size (32).
// The DER parser takes canonical DER only (minimal, non-negative integers, nothing after).
CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length_bytes, const ByteSpan& raw_sig, MutableByteSpan& out_asn1_sig);
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length_bytes, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig);

// --- SPAKE2+ -------------------------------------------------------------------------------------

// A scalar modulo the group order, big-endian, and an uncompressed point: the forms the
// protocol holds its values in between primitives.
struct Spake2pFE {
    uint8_t bytes[kP256_FE_Length];
};
struct Spake2pPoint {
    uint8_t bytes[kP256_Point_Length];
};

enum class CHIP_SPAKE2P_ROLE : uint8_t {
    VERIFIER = 0, // the device, holding w0 and L
    PROVER = 1,   // the commissioner, holding w0 and w1
};

enum class CHIP_SPAKE2P_STATE : uint8_t {
    PREINIT = 0, // nothing yet, or cleared
    INIT,        // context taken
    STARTED,     // role and secrets taken
    R1,          // own share sent
    R2,          // peer's share taken, own confirmation sent
    KC,          // peer's confirmation checked: the keys are ready
};

// SPAKE2+ as Matter's PASE runs it: the transcript TT of draft-bar-cfrg-spake2plus-01 (each
// item preceded by its length as 8 bytes little-endian: context, prover's and verifier's
// identities, M, N, X, Y, Z, V, w0), Ka || Ke = Hash(TT), KcA || KcB = KDF(Ka,
// "ConfirmationKeys"), cA = MAC(KcA, Y), cB = MAC(KcB, X).
//
// Verifier: Init, BeginVerifier, ComputeRoundOne(X) gives Y, ComputeRoundTwo(X) gives cB,
// KeyConfirm(cA), GetKeys. Prover: Init, BeginProver, ComputeRoundOne(none) gives X,
// ComputeRoundTwo(Y) gives cA, KeyConfirm(cB), GetKeys. Any failure leaves the object to be
// cleared; a call out of turn is CHIP_ERROR_INCORRECT_STATE.
class Spake2p {
public:
    Spake2p() = default;
    Spake2p(const Spake2p&) = delete;
    Spake2p& operator=(const Spake2p&) = delete;
    virtual ~Spake2p() = default;

    CHIP_ERROR Init(const uint8_t* context, size_t context_len);
    // w0 (and w1) of up to kSpake2p_WS_Length bytes, reduced modulo the group order; L 65 bytes.
    CHIP_ERROR BeginVerifier(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                             size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* Lin,
                             size_t Lin_len);
    CHIP_ERROR BeginProver(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                           size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* w1in,
                           size_t w1in_len);
    // Writes this side's share (65 bytes) to `out`; `*out_len` holds the room and receives the
    // length. The verifier passes the prover's share X as `pab` (or nothing, and X in round two).
    CHIP_ERROR ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len);
    // Takes the peer's share (the verifier: X again) and writes this side's confirmation (32 bytes).
    CHIP_ERROR ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len);
    // Checks the peer's confirmation: CHIP_ERROR_INTEGRITY_CHECK_FAILED when it does not match
    // (a wrong passcode on one side).
    CHIP_ERROR KeyConfirm(const uint8_t* in, size_t in_len);
    // Ke, the shared secret the session keys come from (16 bytes).
    CHIP_ERROR GetKeys(uint8_t* out, size_t* out_len) const;
    CHIP_SPAKE2P_STATE State() const { return mState; }

    // Wipes every secret and returns to PREINIT.
    virtual void Clear();

    // The primitives, the platform's.
    virtual CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len,
                           MutableByteSpan& out_span) = 0;
    virtual CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len,
                                 const uint8_t* in, size_t in_len) = 0;
    virtual CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, Spake2pFE* fe) = 0;
    virtual CHIP_ERROR FEWrite(const Spake2pFE* fe, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR FEGenerate(Spake2pFE* fe) = 0;
    virtual CHIP_ERROR FEMul(Spake2pFE* fer, const Spake2pFE* fe1, const Spake2pFE* fe2) = 0;
    virtual CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, Spake2pPoint* R) = 0;
    virtual CHIP_ERROR PointWrite(const Spake2pPoint* R, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR PointMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1) = 0;
    virtual CHIP_ERROR PointAddMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1,
                                   const Spake2pPoint* P2, const Spake2pFE* fe2) = 0;
    virtual CHIP_ERROR PointInvert(Spake2pPoint* R) = 0;
    virtual CHIP_ERROR PointCofactorMul(Spake2pPoint* R) = 0;
    virtual CHIP_ERROR PointIsValid(const Spake2pPoint* R) = 0;
    // L = w1 * G from w1 (up to kSpake2p_WS_Length bytes, reduced); `*L_len` holds the room.
    virtual CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) = 0;

protected:
    // Sets M, N and G and starts the transcript's hash.
    virtual CHIP_ERROR InitInternal() = 0;
    virtual CHIP_ERROR Hash(const uint8_t* in, size_t in_len) = 0;
    virtual CHIP_ERROR HashFinalize(MutableByteSpan& out_span) = 0;
    virtual CHIP_ERROR KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                           const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) = 0;

    // The suite's constants, set by InitInternal.
    const Spake2pPoint* M = nullptr;
    const Spake2pPoint* N = nullptr;
    const Spake2pPoint* G = nullptr;

private:
    CHIP_ERROR HashWithLength(const uint8_t* in, size_t in_len);
    CHIP_ERROR BeginCommon(const uint8_t* prover_identity, size_t prover_identity_len,
                           const uint8_t* verifier_identity, size_t verifier_identity_len, const uint8_t* w0in,
                           size_t w0in_len);
    CHIP_ERROR ComputeSharedPoints();
    CHIP_ERROR ComputeKeySchedule();

    CHIP_SPAKE2P_STATE mState = CHIP_SPAKE2P_STATE::PREINIT;
    CHIP_SPAKE2P_ROLE mRole = CHIP_SPAKE2P_ROLE::VERIFIER;
    bool mHaveX = false; // the verifier was given X in round one
    Spake2pFE mW0 = {};
    Spake2pFE mW1 = {};     // the prover's
    Spake2pFE mXY = {};     // this side's random scalar: x (prover) or y (verifier)
    Spake2pFE mTempFE = {};
    Spake2pPoint mL = {};   // the verifier's
    Spake2pPoint mX = {};
    Spake2pPoint mY = {};
    Spake2pPoint mZ = {};
    Spake2pPoint mV = {};
    Spake2pPoint mTempPoint = {};
    uint8_t mKcA[kSHA256_Hash_Length / 2] = {};
    uint8_t mKcB[kSHA256_Hash_Length / 2] = {};
    uint8_t mKe[kSpake2p_Session_Key_Length] = {};
};

// The P-256 suite: SHA-256, HKDF-SHA256, HMAC-SHA256.
class Spake2p_P256_SHA256_HKDF_HMAC : public Spake2p {
public:
    Spake2p_P256_SHA256_HKDF_HMAC() = default;
    ~Spake2p_P256_SHA256_HKDF_HMAC() override { Spake2p_P256_SHA256_HKDF_HMAC::Clear(); }

    void Clear() override;
    CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len,
                   MutableByteSpan& out_span) override;
    // Compares in constant time.
    CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len, const uint8_t* in,
                         size_t in_len) override;
    CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, Spake2pFE* fe) override;
    CHIP_ERROR FEWrite(const Spake2pFE* fe, uint8_t* out, size_t out_len) override;
    CHIP_ERROR FEGenerate(Spake2pFE* fe) override;
    CHIP_ERROR FEMul(Spake2pFE* fer, const Spake2pFE* fe1, const Spake2pFE* fe2) override;
    CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, Spake2pPoint* R) override;
    CHIP_ERROR PointWrite(const Spake2pPoint* R, uint8_t* out, size_t out_len) override;
    CHIP_ERROR PointMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1) override;
    CHIP_ERROR PointAddMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1, const Spake2pPoint* P2,
                           const Spake2pFE* fe2) override;
    CHIP_ERROR PointInvert(Spake2pPoint* R) override;
    // The cofactor of P-256 is 1: nothing to do.
    CHIP_ERROR PointCofactorMul(Spake2pPoint* R) override;
    CHIP_ERROR PointIsValid(const Spake2pPoint* R) override;
    CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) override;

protected:
    CHIP_ERROR InitInternal() override;
    CHIP_ERROR Hash(const uint8_t* in, size_t in_len) override;
    CHIP_ERROR HashFinalize(MutableByteSpan& out_span) override;
    CHIP_ERROR KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                   const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) override;

private:
    Hash_SHA256_stream mTranscript;
};

// The device's passcode verifier: w0 and L = w1 * G, where w0s || w1s is PBKDF2-SHA256 of the
// passcode (4 bytes little-endian) with the salt and iteration count, 80 bytes, and each
// 40-byte half is reduced modulo the group order.
class Spake2pVerifier {
public:
    uint8_t mW0[kP256_FE_Length] = {};
    uint8_t mL[kP256_Point_Length] = {};

    ~Spake2pVerifier() { ClearSecretData(mW0); }

    // w0 || L, 97 bytes.
    CHIP_ERROR Serialize(MutableByteSpan& outSerialized) const;
    // Exactly 97 bytes; L is checked when a session starts with it.
    CHIP_ERROR Deserialize(const ByteSpan& inSerialized);
    // Salt of 16 to 32 bytes, 1000 to 100000 iterations.
    CHIP_ERROR Generate(uint32_t pbkdf2IterCount, const ByteSpan& salt, uint32_t setupPin);
    // w0s || w1s into `ws` (`ws_len` bytes, 2 * kSpake2p_WS_Length for both halves).
    static CHIP_ERROR ComputeWS(uint32_t pbkdf2IterCount, const ByteSpan& salt, uint32_t setupPin, uint8_t* ws,
                                uint32_t ws_len);
};

} // namespace chip::Crypto
