#include "matter/secure_channel/CASESession.h"

#include <cinttypes>
#include <cstring>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"

namespace chip {

using namespace CASE;

namespace {

constexpr size_t kNonceLength = Crypto::kAES_CCM128_Nonce_Length;
constexpr uint8_t kSigma2Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
constexpr uint8_t kSigma3Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};
constexpr uint8_t kResume1Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', 'S', '1'};
constexpr uint8_t kResume2Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', 'S', '2'};
constexpr char kSigma2Info[] = "Sigma2";
constexpr char kSigma3Info[] = "Sigma3";
constexpr char kResume1Info[] = "Sigma1_Resume";
constexpr char kResume2Info[] = "Sigma2_Resume";
constexpr char kSessionKeysInfo[] = "SessionKeys";
constexpr char kResumptionKeysInfo[] = "SessionResumptionKeys";

// Working room for one message's certificates and encrypted data: on the heap, for the length
// of one step (the Matter thread's stack is small).
struct Scratch {
    uint8_t cert[Credentials::kMaxCHIPCertLength];
    uint8_t icac[Credentials::kMaxCHIPCertLength];
    uint8_t data[kMaxSigmaLength];
    uint8_t tbs[kMaxSigmaLength];
};

template <size_t N>
CHIP_ERROR DeriveKey(const Crypto::P256ECDHDerivedSecret& secret, const uint8_t* salt, size_t saltLength,
                     const char (&info)[N], uint8_t* out, size_t outLength) {
    Crypto::HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(secret.ConstBytes(), secret.Length(), salt, saltLength, reinterpret_cast<const uint8_t*>(info),
                            N - 1, out, outLength);
}

void LoadKey(const uint8_t (&material)[Crypto::kAES_CCM128_Key_Length], Crypto::Aes128KeyHandle& key) {
    std::memcpy(key.AsMutable<Crypto::Symmetric128BitsKeyByteArray>(), material, sizeof(material));
}

// The MIC of an empty message under a key derived for resumption: what proves the secret.
template <size_t N>
CHIP_ERROR ResumeMIC(const Crypto::P256ECDHDerivedSecret& secret, const uint8_t (&random)[kRandomLength],
                     const uint8_t* resumptionId, const char (&info)[N], const uint8_t (&nonce)[kNonceLength],
                     uint8_t (&mic)[kMICLength]) {
    uint8_t salt[kRandomLength + kResumptionIdLength];
    std::memcpy(salt, random, kRandomLength);
    std::memcpy(salt + kRandomLength, resumptionId, kResumptionIdLength);
    uint8_t material[Crypto::kAES_CCM128_Key_Length];
    ReturnErrorOnFailure(DeriveKey(secret, salt, sizeof(salt), info, material, sizeof(material)));
    Crypto::Aes128KeyHandle key;
    LoadKey(material, key);
    Crypto::ClearSecretData(material);
    return Crypto::AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, nonce, kNonceLength, nullptr, mic, kMICLength);
}

CHIP_ERROR WriteStatus(const StatusReport& status, uint8_t& replyType, MutableByteSpan& reply) {
    replyType = uint8_t(MsgType::StatusReport);
    return status.Encode(reply);
}

} // namespace

void CASESession::Clear() {
    mState = State::kIdle;
    mFabricIndex = kUndefinedFabricIndex;
    mPeerNodeId = kUndefinedNodeId;
    mPeerCATs = CATValues();
    mLocalSessionId = mPeerSessionId = 0;
    mPeerParams = SessionParameters();
    Crypto::ClearSecretData(mIpk);
    Crypto::ClearSecretData(mNewResumptionId);
    Crypto::ClearSecretData(mPeerResumptionId);
    mEphemeralKey.Clear();
    Crypto::ClearSecretData(mSharedSecret.Bytes(), mSharedSecret.Capacity());
    (void)mSharedSecret.SetLength(0);
    mTranscript.Clear();
}

CHIP_ERROR CASESession::HandleMessage(uint8_t messageType, const ByteSpan& message, uint8_t& replyType,
                                      MutableByteSpan& reply) {
    VerifyOrReturnError(mContext.fabrics != nullptr && mContext.groups != nullptr && mContext.sink != nullptr,
                        CHIP_ERROR_INCORRECT_STATE);
    const size_t room = reply.size();
    CHIP_ERROR err;
    bool answerFailure = true;
    if(messageType == uint8_t(MsgType::Sigma1)) {
        // A new Sigma1 starts over, whatever was going on.
        Clear();
        err = HandleSigma1(message, replyType, reply);
    } else if(mState == State::kSentSigma2 && messageType == uint8_t(MsgType::Sigma3)) {
        err = HandleSigma3(message);
        if(err == CHIP_NO_ERROR) {
            Clear();
            return WriteStatus(StatusReport(), replyType, reply);
        }
    } else if(mState == State::kSentSigma2Resume && messageType == uint8_t(MsgType::StatusReport)) {
        err = HandleResumeStatus(message);
        answerFailure = false; // a status report is not answered
        reply.reduce_size(0);
        Clear();
    } else if(messageType == uint8_t(MsgType::StatusReport)) {
        // The peer gave up.
        answerFailure = false;
        reply.reduce_size(0);
        err = mState == State::kIdle ? CHIP_ERROR_INCORRECT_STATE : CHIP_ERROR_INVALID_CASE_PARAMETER;
        Clear();
    } else {
        err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
    if(err == CHIP_NO_ERROR || !answerFailure) return err;

    ChipLogError(SecureChannel, "CASE failed: %" CHIP_ERROR_FORMAT, err.Format());
    Clear();
    StatusReport status;
    status.generalCode = StatusReport::kFailure;
    if(err == CHIP_ERROR_NO_SHARED_TRUSTED_ROOT) {
        status.protocolCode = StatusReport::kNoSharedTrustRoots;
    } else if(err == CHIP_ERROR_NO_MEMORY) {
        status.generalCode = StatusReport::kBusy;
        status.protocolCode = StatusReport::kBusyCode;
    } else {
        status.protocolCode = StatusReport::kInvalidParameter;
    }
    reply = MutableByteSpan(reply.data(), room);
    ReturnErrorOnFailure(WriteStatus(status, replyType, reply));
    return err;
}

CHIP_ERROR CASESession::HandleSigma1(const ByteSpan& message, uint8_t& replyType, MutableByteSpan& reply) {
    Sigma1 sigma1;
    ReturnErrorOnFailure(ParseSigma1(message, sigma1));
    std::memcpy(mInitiatorRandom, sigma1.initiatorRandom.data(), kRandomLength);
    std::memcpy(mPeerEphPubKey, sigma1.initiatorEphPubKey.data(), sizeof(mPeerEphPubKey));
    mPeerSessionId = sigma1.initiatorSessionId;
    mPeerParams = sigma1.params;

    if(!sigma1.resumptionId.empty() && mContext.resumption != nullptr) {
        bool resumed = false;
        ReturnErrorOnFailure(TryResume(sigma1, replyType, reply, resumed));
        if(resumed) return CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(FindDestination(sigma1));
    replyType = uint8_t(MsgType::Sigma2);
    return SendSigma2(message, sigma1, reply);
}

CHIP_ERROR CASESession::TryResume(const Sigma1& sigma1, uint8_t& replyType, MutableByteSpan& reply, bool& resumed) {
    resumed = false;
    uint8_t id[kResumptionIdLength];
    std::memcpy(id, sigma1.resumptionId.data(), sizeof(id));
    ScopedNodeId peer;
    CATValues cats;
    // No entry, a fabric gone or a MIC that does not match: a full handshake instead.
    if(mContext.resumption->FindByResumptionId(id, peer, mSharedSecret, cats) != CHIP_NO_ERROR) return CHIP_NO_ERROR;
    const FabricInfo* fabric = mContext.fabrics->FindFabricWithIndex(peer.fabricIndex);
    if(fabric == nullptr) return CHIP_NO_ERROR;
    uint8_t mic[kMICLength];
    ReturnErrorOnFailure(ResumeMIC(mSharedSecret, mInitiatorRandom, id, kResume1Info, kResume1Nonce, mic));
    if(!Crypto::IsBufferContentEqualConstantTime(mic, sigma1.initiatorResumeMIC.data(), kMICLength)) {
        ChipLogProgress(SecureChannel, "CASE resumption refused (MIC): full handshake");
        return CHIP_NO_ERROR;
    }

    mFabricIndex = peer.fabricIndex;
    mPeerNodeId = peer.nodeId;
    mPeerCATs = cats;
    std::memcpy(mPeerResumptionId, id, sizeof(id));
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mNewResumptionId, sizeof(mNewResumptionId)));
    ReturnErrorOnFailure(mContext.sink->AllocateLocalSessionId(mLocalSessionId));
    ReturnErrorOnFailure(ResumeMIC(mSharedSecret, mInitiatorRandom, mNewResumptionId, kResume2Info, kResume2Nonce, mic));

    Sigma2Resume sigma2;
    sigma2.resumptionId = ByteSpan(mNewResumptionId);
    sigma2.sigma2ResumeMIC = ByteSpan(mic);
    sigma2.responderSessionId = mLocalSessionId;
    sigma2.params = mContext.localParams;
    ReturnErrorOnFailure(EncodeSigma2Resume(sigma2, reply));
    replyType = uint8_t(MsgType::Sigma2Resume);
    mState = State::kSentSigma2Resume;
    resumed = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::FindDestination(const Sigma1& sigma1) {
    const FabricInfo* candidates[kMaxFabrics + 1];
    const size_t count = mContext.fabrics->FabricsForCase(candidates);
    // initiator random || root public key || fabric id || node id (little-endian).
    uint8_t message[kRandomLength + Crypto::kP256_PublicKey_Length + 2 * sizeof(uint64_t)];
    std::memcpy(message, sigma1.initiatorRandom.data(), kRandomLength);
    for(size_t i = 0; i < count; i++) {
        const FabricInfo& fabric = *candidates[i];
        MutableByteSpan ipk(mIpk);
        if(mContext.groups->GetIpkOperationalKey(fabric.GetFabricIndex(), ipk) != CHIP_NO_ERROR) continue;
        std::memcpy(message + kRandomLength, fabric.GetRootPubkey().ConstBytes(), Crypto::kP256_PublicKey_Length);
        Encoding::LittleEndian::Put64(message + kRandomLength + Crypto::kP256_PublicKey_Length, fabric.GetFabricId());
        Encoding::LittleEndian::Put64(message + kRandomLength + Crypto::kP256_PublicKey_Length + 8, fabric.GetNodeId());
        uint8_t candidate[kDestinationIdLength];
        Crypto::HMAC_sha hmac;
        ReturnErrorOnFailure(hmac.HMAC_SHA256(mIpk, sizeof(mIpk), message, sizeof(message), candidate, sizeof(candidate)));
        if(Crypto::IsBufferContentEqualConstantTime(candidate, sigma1.destinationId.data(), kDestinationIdLength)) {
            mFabricIndex = fabric.GetFabricIndex();
            return CHIP_NO_ERROR;
        }
    }
    Crypto::ClearSecretData(mIpk);
    return CHIP_ERROR_NO_SHARED_TRUSTED_ROOT;
}

CHIP_ERROR CASESession::SendSigma2(const ByteSpan& sigma1Bytes, const Sigma1& sigma1, MutableByteSpan& reply) {
    ReturnErrorOnFailure(mEphemeralKey.Initialize(Crypto::ECPKeyTarget::ECDH));
    const Crypto::P256PublicKey peerKey{FixedByteSpan<Crypto::kP256_PublicKey_Length>(mPeerEphPubKey)};
    VerifyOrReturnError(mEphemeralKey.ECDH_derive_secret(peerKey, mSharedSecret) == CHIP_NO_ERROR,
                        CHIP_ERROR_INVALID_PUBLIC_KEY);
    (void)sigma1;

    Platform::UniquePtr<Scratch> scratch(Platform::New<Scratch>());
    VerifyOrReturnError(scratch, CHIP_ERROR_NO_MEMORY);
    MutableByteSpan noc(scratch->cert), icac(scratch->icac);
    ReturnErrorOnFailure(mContext.fabrics->FetchNOCCert(mFabricIndex, noc));
    ReturnErrorOnFailure(mContext.fabrics->FetchICACert(mFabricIndex, icac));
    const ByteSpan ownEph(mEphemeralKey.Pubkey().ConstBytes(), Crypto::kP256_PublicKey_Length);

    MutableByteSpan tbs(scratch->tbs);
    ReturnErrorOnFailure(EncodeTBSData(noc, icac, ownEph, ByteSpan(mPeerEphPubKey), tbs));
    Crypto::P256ECDSASignature signature;
    ReturnErrorOnFailure(mContext.fabrics->SignWithOpKeypair(mFabricIndex, tbs, signature));

    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mNewResumptionId, sizeof(mNewResumptionId)));
    TBEData tbe;
    tbe.noc = noc;
    tbe.icac = icac;
    tbe.signature = ByteSpan(signature.ConstBytes(), signature.Length());
    tbe.resumptionId = ByteSpan(mNewResumptionId);
    MutableByteSpan encrypted(scratch->data, sizeof(scratch->data) - kMICLength);
    ReturnErrorOnFailure(EncodeTBEData(tbe, encrypted));

    uint8_t responderRandom[kRandomLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
    // Salt: IPK || responder random || responder ephemeral key || SHA-256(Sigma1).
    uint8_t salt[sizeof(mIpk) + kRandomLength + Crypto::kP256_PublicKey_Length + Crypto::kSHA256_Hash_Length];
    uint8_t* at = salt;
    std::memcpy(at, mIpk, sizeof(mIpk));
    std::memcpy(at += sizeof(mIpk), responderRandom, kRandomLength);
    std::memcpy(at += kRandomLength, ownEph.data(), ownEph.size());
    ReturnErrorOnFailure(Crypto::Hash_SHA256(sigma1Bytes.data(), sigma1Bytes.size(), at + ownEph.size()));
    uint8_t material[Crypto::kAES_CCM128_Key_Length];
    ReturnErrorOnFailure(DeriveKey(mSharedSecret, salt, sizeof(salt), kSigma2Info, material, sizeof(material)));
    Crypto::Aes128KeyHandle key;
    LoadKey(material, key);
    Crypto::ClearSecretData(material);
    ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(encrypted.data(), encrypted.size(), nullptr, 0, key, kSigma2Nonce,
                                                 kNonceLength, encrypted.data(), encrypted.data() + encrypted.size(),
                                                 kMICLength));

    ReturnErrorOnFailure(mContext.sink->AllocateLocalSessionId(mLocalSessionId));
    Sigma2 sigma2;
    sigma2.responderRandom = ByteSpan(responderRandom);
    sigma2.responderSessionId = mLocalSessionId;
    sigma2.responderEphPubKey = ownEph;
    sigma2.encrypted2 = ByteSpan(encrypted.data(), encrypted.size() + kMICLength);
    sigma2.params = mContext.localParams;
    ReturnErrorOnFailure(EncodeSigma2(sigma2, reply));

    ReturnErrorOnFailure(mTranscript.Begin());
    ReturnErrorOnFailure(mTranscript.AddData(sigma1Bytes));
    ReturnErrorOnFailure(mTranscript.AddData(reply));
    mState = State::kSentSigma2;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleSigma3(const ByteSpan& message) {
    Sigma3 sigma3;
    ReturnErrorOnFailure(ParseSigma3(message, sigma3));
    const FabricInfo* fabric = mContext.fabrics->FindFabricWithIndex(mFabricIndex);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);

    Platform::UniquePtr<Scratch> scratch(Platform::New<Scratch>());
    VerifyOrReturnError(scratch, CHIP_ERROR_NO_MEMORY);
    VerifyOrReturnError(sigma3.encrypted3.size() <= sizeof(scratch->data), CHIP_ERROR_MESSAGE_TOO_LONG);

    // Salt: IPK || SHA-256(Sigma1 || Sigma2).
    uint8_t salt[sizeof(mIpk) + Crypto::kSHA256_Hash_Length];
    std::memcpy(salt, mIpk, sizeof(mIpk));
    MutableByteSpan digest(salt + sizeof(mIpk), Crypto::kSHA256_Hash_Length);
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    uint8_t material[Crypto::kAES_CCM128_Key_Length];
    ReturnErrorOnFailure(DeriveKey(mSharedSecret, salt, sizeof(salt), kSigma3Info, material, sizeof(material)));
    Crypto::Aes128KeyHandle key;
    LoadKey(material, key);
    Crypto::ClearSecretData(material);
    const size_t length = sigma3.encrypted3.size() - kMICLength;
    ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(sigma3.encrypted3.data(), length, nullptr, 0,
                                                 sigma3.encrypted3.data() + length, kMICLength, key, kSigma3Nonce,
                                                 kNonceLength, scratch->data));

    TBEData tbe;
    ReturnErrorOnFailure(ParseTBEData(ByteSpan(scratch->data, length), false, tbe));
    MutableByteSpan root(scratch->cert);
    ReturnErrorOnFailure(mContext.fabrics->FetchRootCert(mFabricIndex, root));
    Credentials::OperationalCertInfo peer;
    ReturnErrorOnFailure(Credentials::VerifyOperationalCertChain(tbe.noc, tbe.icac, root,
                                                                 mContext.fabrics->GetValidationContext(), peer));
    // The peer must belong to the fabric it reached.
    VerifyOrReturnError(peer.fabricId == fabric->GetFabricId(), CHIP_ERROR_INVALID_CASE_PARAMETER);

    MutableByteSpan tbs(scratch->tbs);
    ReturnErrorOnFailure(EncodeTBSData(tbe.noc, tbe.icac, ByteSpan(mPeerEphPubKey),
                                       ByteSpan(mEphemeralKey.Pubkey().ConstBytes(), Crypto::kP256_PublicKey_Length), tbs));
    Crypto::P256ECDSASignature signature;
    std::memcpy(signature.Bytes(), tbe.signature.data(), tbe.signature.size());
    ReturnErrorOnFailure(signature.SetLength(tbe.signature.size()));
    ReturnErrorOnFailure(peer.nocPublicKey.ECDSA_validate_msg_signature(tbs.data(), tbs.size(), signature));
    mPeerNodeId = peer.nodeId;
    mPeerCATs = peer.cats;

    // Session keys' salt: IPK || SHA-256(Sigma1 || Sigma2 || Sigma3).
    ReturnErrorOnFailure(mTranscript.AddData(message));
    ReturnErrorOnFailure(mTranscript.Finish(digest));
    ReturnErrorOnFailure(Establish(salt, sizeof(salt), false));
    SaveResumption();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleResumeStatus(const ByteSpan& message) {
    StatusReport status;
    ReturnErrorOnFailure(StatusReport::Parse(message, status));
    VerifyOrReturnError(status.generalCode == StatusReport::kSuccess && status.protocolId == 0 &&
                            status.protocolCode == StatusReport::kSessionEstablishmentSuccess,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);
    // Salt: initiator random || the resumption id the initiator quoted.
    uint8_t salt[kRandomLength + kResumptionIdLength];
    std::memcpy(salt, mInitiatorRandom, kRandomLength);
    std::memcpy(salt + kRandomLength, mPeerResumptionId, kResumptionIdLength);
    ReturnErrorOnFailure(Establish(salt, sizeof(salt), true));
    SaveResumption();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::Establish(const uint8_t* salt, size_t saltLength, bool resumed) {
    const FabricInfo* fabric = mContext.fabrics->FindFabricWithIndex(mFabricIndex);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    CaseSessionEstablished session;
    session.localSessionId = mLocalSessionId;
    session.peerSessionId = mPeerSessionId;
    session.localNodeId = fabric->GetNodeId();
    session.peerNodeId = mPeerNodeId;
    session.fabricIndex = mFabricIndex;
    session.peerCATs = mPeerCATs;
    session.peerParams = mPeerParams;
    session.resumed = resumed;
    CHIP_ERROR err = resumed ? DeriveKey(mSharedSecret, salt, saltLength, kResumptionKeysInfo, session.sessionKeys,
                                         sizeof(session.sessionKeys))
                             : DeriveKey(mSharedSecret, salt, saltLength, kSessionKeysInfo, session.sessionKeys,
                                         sizeof(session.sessionKeys));
    if(err == CHIP_NO_ERROR) err = mContext.sink->OnCaseSessionEstablished(session);
    Crypto::ClearSecretData(session.sessionKeys);
    ReturnErrorOnFailure(err);
    ChipLogProgress(SecureChannel, "CASE session %u %s with node " ChipLogFormatX64 " on fabric %u",
                    unsigned(mLocalSessionId), resumed ? "resumed" : "established", ChipLogValueX64(mPeerNodeId),
                    unsigned(mFabricIndex));
    return CHIP_NO_ERROR;
}

void CASESession::SaveResumption() {
    if(mContext.resumption == nullptr) return;
    ScopedNodeId peer;
    peer.nodeId = mPeerNodeId;
    peer.fabricIndex = mFabricIndex;
    CHIP_ERROR err = mContext.resumption->Save(peer, mNewResumptionId, ByteSpan(mSharedSecret.ConstBytes(), mSharedSecret.Length()),
                                               mPeerCATs);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "CASE resumption state not stored (%" CHIP_ERROR_FORMAT ")", err.Format());
    }
}

} // namespace chip
