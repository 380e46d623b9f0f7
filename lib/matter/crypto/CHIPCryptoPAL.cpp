// The generic algorithms of the crypto layer: the SPAKE2+ protocol over the platform's
// primitives, and the passcode verifier.
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip::Crypto {

bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n) {
    const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
    const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    for(size_t i = 0; i < n; i++) diff = uint8_t(diff | (x[i] ^ y[i]));
    return diff == 0;
}

// --- Session keys ------------------------------------------------------------------------------

CHIP_ERROR RawKeySessionKeystore::CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Aes128KeyHandle& key) {
    std::memcpy(key.AsMutable<Symmetric128BitsKeyByteArray>(), keyMaterial, sizeof(Symmetric128BitsKeyByteArray));
    return CHIP_NO_ERROR;
}

CHIP_ERROR RawKeySessionKeystore::CreateKey(const Symmetric128BitsKeyByteArray& keyMaterial, Hmac128KeyHandle& key) {
    std::memcpy(key.AsMutable<Symmetric128BitsKeyByteArray>(), keyMaterial, sizeof(Symmetric128BitsKeyByteArray));
    return CHIP_NO_ERROR;
}

void RawKeySessionKeystore::DestroyKey(Symmetric128BitsKeyHandle& key) {
    ClearSecretData(key.AsMutable<Symmetric128BitsKeyByteArray>());
}

CHIP_ERROR RawKeySessionKeystore::DeriveSessionKeys(const ByteSpan& secret, const ByteSpan& salt, const ByteSpan& info,
                                                    Aes128KeyHandle& i2rKey, Aes128KeyHandle& r2iKey,
                                                    AttestationChallenge& attestationChallenge) {
    constexpr size_t kKeyLength = sizeof(Symmetric128BitsKeyByteArray);
    static_assert(AttestationChallenge::Capacity() == kKeyLength);
    uint8_t keys[3 * kKeyLength];
    CHIP_ERROR err = HKDF_sha().HKDF_SHA256(secret.data(), secret.size(), salt.data(), salt.size(), info.data(),
                                            info.size(), keys, sizeof(keys));
    if(err.IsSuccess()) {
        std::memcpy(i2rKey.AsMutable<Symmetric128BitsKeyByteArray>(), keys, kKeyLength);
        std::memcpy(r2iKey.AsMutable<Symmetric128BitsKeyByteArray>(), keys + kKeyLength, kKeyLength);
        std::memcpy(attestationChallenge.Bytes(), keys + 2 * kKeyLength, kKeyLength);
    }
    ClearSecretData(keys);
    return err;
}

// --- SPAKE2+ -------------------------------------------------------------------------------------

namespace {

constexpr uint8_t kConfirmationKeysInfo[] = {'C', 'o', 'n', 'f', 'i', 'r', 'm', 'a', 't', 'i',
                                             'o', 'n', 'K', 'e', 'y', 's'};

// A span argument: data, or nothing at all.
bool IsValidInput(const uint8_t* data, size_t length) { return data != nullptr || length == 0; }

} // namespace

CHIP_ERROR Spake2p::HashWithLength(const uint8_t* in, size_t in_len) {
    uint8_t length[8];
    uint64_t value = in_len;
    for(uint8_t& byte : length) {
        byte = uint8_t(value);
        value >>= 8;
    }
    ReturnErrorOnFailure(Hash(length, sizeof(length)));
    return in_len ? Hash(in, in_len) : CHIP_NO_ERROR;
}

void Spake2p::Clear() {
    mState = CHIP_SPAKE2P_STATE::PREINIT;
    mRole = CHIP_SPAKE2P_ROLE::VERIFIER;
    mHaveX = false;
    for(Spake2pFE* fe : {&mW0, &mW1, &mXY, &mTempFE}) ClearSecretData(fe->bytes);
    // Z and V carry the secret; the shares and L are public but go too.
    for(Spake2pPoint* point : {&mL, &mX, &mY, &mZ, &mV, &mTempPoint}) ClearSecretData(point->bytes);
    ClearSecretData(mKcA);
    ClearSecretData(mKcB);
    ClearSecretData(mKe);
}

CHIP_ERROR Spake2p::Init(const uint8_t* context, size_t context_len) {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::PREINIT, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidInput(context, context_len), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(InitInternal());
    VerifyOrReturnError(M != nullptr && N != nullptr && G != nullptr, CHIP_ERROR_INTERNAL);
    ReturnErrorOnFailure(HashWithLength(context, context_len));
    mState = CHIP_SPAKE2P_STATE::INIT;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::BeginCommon(const uint8_t* prover_identity, size_t prover_identity_len,
                                const uint8_t* verifier_identity, size_t verifier_identity_len, const uint8_t* w0in,
                                size_t w0in_len) {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::INIT, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidInput(prover_identity, prover_identity_len) &&
                            IsValidInput(verifier_identity, verifier_identity_len),
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(w0in != nullptr && w0in_len > 0 && w0in_len <= kSpake2p_WS_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(HashWithLength(prover_identity, prover_identity_len));
    ReturnErrorOnFailure(HashWithLength(verifier_identity, verifier_identity_len));
    ReturnErrorOnFailure(HashWithLength(M->bytes, sizeof(M->bytes)));
    ReturnErrorOnFailure(HashWithLength(N->bytes, sizeof(N->bytes)));
    return FELoad(w0in, w0in_len, &mW0);
}

CHIP_ERROR Spake2p::BeginVerifier(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                                  size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* Lin,
                                  size_t Lin_len) {
    VerifyOrReturnError(Lin != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(BeginCommon(peer_identity, peer_identity_len, my_identity, my_identity_len, w0in, w0in_len));
    // L comes from storage: a point off the curve would make V meaningless.
    ReturnErrorOnFailure(PointLoad(Lin, Lin_len, &mL));
    ReturnErrorOnFailure(PointIsValid(&mL));
    mRole = CHIP_SPAKE2P_ROLE::VERIFIER;
    mState = CHIP_SPAKE2P_STATE::STARTED;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::BeginProver(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                                size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* w1in,
                                size_t w1in_len) {
    VerifyOrReturnError(w1in != nullptr && w1in_len > 0 && w1in_len <= kSpake2p_WS_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(BeginCommon(my_identity, my_identity_len, peer_identity, peer_identity_len, w0in, w0in_len));
    ReturnErrorOnFailure(FELoad(w1in, w1in_len, &mW1));
    mRole = CHIP_SPAKE2P_ROLE::PROVER;
    mState = CHIP_SPAKE2P_STATE::STARTED;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len) {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::STARTED, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_len != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(*out_len >= kP256_Point_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    if(mRole == CHIP_SPAKE2P_ROLE::VERIFIER && pab != nullptr) {
        ReturnErrorOnFailure(PointLoad(pab, pab_len, &mX));
        ReturnErrorOnFailure(PointIsValid(&mX));
        mHaveX = true;
    }
    ReturnErrorOnFailure(FEGenerate(&mXY));
    // X = x*G + w0*M for the prover, Y = y*G + w0*N for the verifier.
    Spake2pPoint* share = mRole == CHIP_SPAKE2P_ROLE::PROVER ? &mX : &mY;
    const Spake2pPoint* mask = mRole == CHIP_SPAKE2P_ROLE::PROVER ? M : N;
    ReturnErrorOnFailure(PointAddMul(share, G, &mXY, mask, &mW0));
    ReturnErrorOnFailure(PointWrite(share, out, kP256_Point_Length));
    *out_len = kP256_Point_Length;
    mState = CHIP_SPAKE2P_STATE::R1;
    return CHIP_NO_ERROR;
}

// Z and V, the secret points both sides reach:
//   prover:   Z = x*(Y - w0*N),  V = w1*(Y - w0*N)
//   verifier: Z = y*(X - w0*M),  V = y*L
// Subtracting w0*N is folded into one multiply-and-add: x*(Y - w0*N) = x*Y + (x*w0)*(-N).
CHIP_ERROR Spake2p::ComputeSharedPoints() {
    const bool prover = mRole == CHIP_SPAKE2P_ROLE::PROVER;
    const Spake2pPoint* peer = prover ? &mY : &mX;
    mTempPoint = prover ? *N : *M;
    ReturnErrorOnFailure(PointInvert(&mTempPoint));
    ReturnErrorOnFailure(FEMul(&mTempFE, &mXY, &mW0));
    ReturnErrorOnFailure(PointAddMul(&mZ, peer, &mXY, &mTempPoint, &mTempFE));
    if(prover) {
        ReturnErrorOnFailure(FEMul(&mTempFE, &mW1, &mW0));
        ReturnErrorOnFailure(PointAddMul(&mV, peer, &mW1, &mTempPoint, &mTempFE));
    } else {
        ReturnErrorOnFailure(PointMul(&mV, &mL, &mXY));
    }
    ClearSecretData(mTempFE.bytes);
    ReturnErrorOnFailure(PointCofactorMul(&mZ));
    return PointCofactorMul(&mV);
}

CHIP_ERROR Spake2p::ComputeKeySchedule() {
    for(const Spake2pPoint* point : {&mX, &mY, &mZ, &mV}) {
        ReturnErrorOnFailure(HashWithLength(point->bytes, sizeof(point->bytes)));
    }
    uint8_t w0[kP256_FE_Length];
    CHIP_ERROR err = FEWrite(&mW0, w0, sizeof(w0));
    if(err.IsSuccess()) err = HashWithLength(w0, sizeof(w0));
    ClearSecretData(w0);
    ReturnErrorOnFailure(err);

    uint8_t kae[kSHA256_Hash_Length]; // Ka || Ke
    MutableByteSpan kaeSpan(kae);
    err = HashFinalize(kaeSpan);
    if(err.IsSuccess() && kaeSpan.size() != sizeof(kae)) err = CHIP_ERROR_INTERNAL;
    uint8_t kc[sizeof(mKcA) + sizeof(mKcB)];
    if(err.IsSuccess()) {
        err = KDF(kae, sizeof(kae) / 2, nullptr, 0, kConfirmationKeysInfo, sizeof(kConfirmationKeysInfo), kc,
                  sizeof(kc));
    }
    if(err.IsSuccess()) {
        std::memcpy(mKcA, kc, sizeof(mKcA));
        std::memcpy(mKcB, kc + sizeof(mKcA), sizeof(mKcB));
        std::memcpy(mKe, kae + sizeof(kae) / 2, sizeof(mKe));
    }
    ClearSecretData(kae);
    ClearSecretData(kc);
    return err;
}

CHIP_ERROR Spake2p::ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len) {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::R1, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(in != nullptr && out != nullptr && out_len != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(*out_len >= kSpake2p_Key_Confirmation_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    const bool prover = mRole == CHIP_SPAKE2P_ROLE::PROVER;
    if(prover) {
        ReturnErrorOnFailure(PointLoad(in, in_len, &mY));
        ReturnErrorOnFailure(PointIsValid(&mY));
    } else if(mHaveX) {
        // The share this side's Y answered is the one the transcript must hold.
        VerifyOrReturnError(in_len == sizeof(mX.bytes) && std::memcmp(in, mX.bytes, in_len) == 0,
                            CHIP_ERROR_INVALID_ARGUMENT);
    } else {
        ReturnErrorOnFailure(PointLoad(in, in_len, &mX));
        ReturnErrorOnFailure(PointIsValid(&mX));
    }
    ReturnErrorOnFailure(ComputeSharedPoints());
    ReturnErrorOnFailure(ComputeKeySchedule());

    // cA = MAC(KcA, Y) from the prover, cB = MAC(KcB, X) from the verifier.
    MutableByteSpan confirmation(out, kSpake2p_Key_Confirmation_Length);
    ReturnErrorOnFailure(prover ? Mac(mKcA, sizeof(mKcA), mY.bytes, sizeof(mY.bytes), confirmation)
                                : Mac(mKcB, sizeof(mKcB), mX.bytes, sizeof(mX.bytes), confirmation));
    *out_len = confirmation.size();
    mState = CHIP_SPAKE2P_STATE::R2;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::KeyConfirm(const uint8_t* in, size_t in_len) {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::R2, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(in != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    const bool prover = mRole == CHIP_SPAKE2P_ROLE::PROVER;
    ReturnErrorOnFailure(prover ? MacVerify(mKcB, sizeof(mKcB), in, in_len, mX.bytes, sizeof(mX.bytes))
                                : MacVerify(mKcA, sizeof(mKcA), in, in_len, mY.bytes, sizeof(mY.bytes)));
    mState = CHIP_SPAKE2P_STATE::KC;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::GetKeys(uint8_t* out, size_t* out_len) const {
    VerifyOrReturnError(mState == CHIP_SPAKE2P_STATE::KC, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_len != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(*out_len >= sizeof(mKe), CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(out, mKe, sizeof(mKe));
    *out_len = sizeof(mKe);
    return CHIP_NO_ERROR;
}

// --- The passcode verifier -------------------------------------------------------------------

CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& outSerialized) const {
    VerifyOrReturnError(outSerialized.size() >= kSpake2p_VerifierSerialized_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(outSerialized.data(), mW0, sizeof(mW0));
    std::memcpy(outSerialized.data() + sizeof(mW0), mL, sizeof(mL));
    outSerialized.reduce_size(kSpake2p_VerifierSerialized_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::Deserialize(const ByteSpan& inSerialized) {
    VerifyOrReturnError(inSerialized.size() == kSpake2p_VerifierSerialized_Length, CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mW0, inSerialized.data(), sizeof(mW0));
    std::memcpy(mL, inSerialized.data() + sizeof(mW0), sizeof(mL));
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::ComputeWS(uint32_t pbkdf2IterCount, const ByteSpan& salt, uint32_t setupPin, uint8_t* ws,
                                      uint32_t ws_len) {
    VerifyOrReturnError(ws != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t pin[4] = {uint8_t(setupPin), uint8_t(setupPin >> 8), uint8_t(setupPin >> 16), uint8_t(setupPin >> 24)};
    CHIP_ERROR err = PBKDF2_sha256().pbkdf2_sha256(pin, sizeof(pin), salt.data(), salt.size(), pbkdf2IterCount,
                                                   ws_len, ws);
    ClearSecretData(pin);
    return err;
}

CHIP_ERROR Spake2pVerifier::Generate(uint32_t pbkdf2IterCount, const ByteSpan& salt, uint32_t setupPin) {
    VerifyOrReturnError(salt.size() >= kSpake2p_Min_PBKDF_Salt_Length && salt.size() <= kSpake2p_Max_PBKDF_Salt_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(pbkdf2IterCount >= kSpake2p_Min_PBKDF_Iterations &&
                            pbkdf2IterCount <= kSpake2p_Max_PBKDF_Iterations,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t ws[2 * kSpake2p_WS_Length];
    CHIP_ERROR err = ComputeWS(pbkdf2IterCount, salt, setupPin, ws, sizeof(ws));
    if(err.IsSuccess()) {
        Spake2p_P256_SHA256_HKDF_HMAC suite;
        Spake2pFE w0;
        err = suite.FELoad(ws, kSpake2p_WS_Length, &w0);
        if(err.IsSuccess()) err = suite.FEWrite(&w0, mW0, sizeof(mW0));
        ClearSecretData(w0.bytes);
        size_t length = sizeof(mL);
        if(err.IsSuccess()) err = suite.ComputeL(mL, &length, ws + kSpake2p_WS_Length, kSpake2p_WS_Length);
    }
    ClearSecretData(ws);
    return err;
}

} // namespace chip::Crypto
