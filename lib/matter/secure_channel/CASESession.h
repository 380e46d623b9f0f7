// The responder's side of CASE: Sigma1 in, Sigma2 (or Sigma2Resume) out, Sigma3 in, a status
// report out, and the session's keys handed to a CaseSessionSink. It knows nothing of exchanges
// or packet buffers: each call takes one received message of the handshake and writes the one
// to send back, so the message layer (or a test) carries them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Span.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/secure_channel/CASEMessages.h"
#include "matter/secure_channel/SessionResumptionStorage.h"
#include "matter/transport/Session.h"

namespace chip {

// I2R key, R2I key, attestation challenge.
inline constexpr size_t kCaseSessionKeysLength = 3 * Crypto::kAES_CCM128_Key_Length;

// A finished handshake, as the session manager needs it to make the secure session.
struct CaseSessionEstablished {
    uint16_t localSessionId = 0;
    uint16_t peerSessionId = 0;
    uint8_t sessionKeys[kCaseSessionKeysLength] = {}; // wiped after the call
    NodeId localNodeId = kUndefinedNodeId;
    NodeId peerNodeId = kUndefinedNodeId;
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    CATValues peerCATs;
    CASE::SessionParameters peerParams; // the peer's MRP intervals, when it announced them
    bool resumed = false;
};

// Where CASE meets the session manager.
class CaseSessionSink {
public:
    virtual ~CaseSessionSink() = default;
    // A local session id to offer the peer: not 0, not used by a live session.
    virtual CHIP_ERROR AllocateLocalSessionId(uint16_t& id) = 0;
    // The handshake succeeded: make the session. An error fails the handshake.
    virtual CHIP_ERROR OnCaseSessionEstablished(const CaseSessionEstablished& session) = 0;
};

class CASESession {
public:
    struct Context {
        FabricTable* fabrics = nullptr;
        Credentials::GroupDataProvider* groups = nullptr;
        SessionResumptionStorage* resumption = nullptr; // optional
        CaseSessionSink* sink = nullptr;
        CASE::SessionParameters localParams; // what this node announces
    };

    enum class State : uint8_t { kIdle, kSentSigma2, kSentSigma2Resume };

    CASESession() = default;
    CASESession(const CASESession&) = delete;
    CASESession& operator=(const CASESession&) = delete;
    ~CASESession() { Clear(); }

    void Init(const Context& context) { mContext = context; }

    // One received message of the handshake (`messageType` a CASE::MsgType). On return,
    // `reply` holds the message to send (its type in `replyType`), or is empty when there is none.
    // A failure is answered with a status report and ends the handshake; the returned error says why.
    CHIP_ERROR HandleMessage(uint8_t messageType, const ByteSpan& message, uint8_t& replyType, MutableByteSpan& reply);

    State GetState() const { return mState; }
    // Abandons a handshake (a time-out): back to waiting for a Sigma1, secrets wiped.
    void Clear();

private:
    CHIP_ERROR HandleSigma1(const ByteSpan& message, uint8_t& replyType, MutableByteSpan& reply);
    CHIP_ERROR TryResume(const CASE::Sigma1& sigma1, uint8_t& replyType, MutableByteSpan& reply, bool& resumed);
    CHIP_ERROR FindDestination(const CASE::Sigma1& sigma1);
    CHIP_ERROR SendSigma2(const ByteSpan& sigma1Bytes, const CASE::Sigma1& sigma1, MutableByteSpan& reply);
    CHIP_ERROR HandleSigma3(const ByteSpan& message);
    CHIP_ERROR HandleResumeStatus(const ByteSpan& message);
    CHIP_ERROR Establish(const uint8_t* salt, size_t saltLength, bool resumed);
    void SaveResumption();

    Context mContext;
    State mState = State::kIdle;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    NodeId mPeerNodeId = kUndefinedNodeId;
    CATValues mPeerCATs;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    CASE::SessionParameters mPeerParams;
    uint8_t mIpk[Credentials::kIpkLength] = {};
    uint8_t mInitiatorRandom[CASE::kRandomLength] = {};
    uint8_t mPeerEphPubKey[Crypto::kP256_PublicKey_Length] = {};
    uint8_t mNewResumptionId[kResumptionIdLength] = {};
    uint8_t mPeerResumptionId[kResumptionIdLength] = {};
    Crypto::P256Keypair mEphemeralKey;
    Crypto::P256ECDHDerivedSecret mSharedSecret;
    Crypto::Hash_SHA256_stream mTranscript; // Sigma1, Sigma2, Sigma3 as sent
};

} // namespace chip
