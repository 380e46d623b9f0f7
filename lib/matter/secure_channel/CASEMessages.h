// The messages of CASE (Sigma1, Sigma2, Sigma2Resume, Sigma3, the encrypted and signed data
// inside them) and the secure channel's status report, as structures that refer into the bytes
// they were parsed from. Parsers check every length; both sides of a handshake use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/secure_channel/SessionResumptionStorage.h"
#include "matter/transport/Session.h"

namespace chip::CASE {

enum class MsgType : uint8_t {
    Sigma1 = 0x30,
    Sigma2 = 0x31,
    Sigma3 = 0x32,
    Sigma2Resume = 0x33,
    StatusReport = 0x40,
};

inline constexpr size_t kRandomLength = 32;
inline constexpr size_t kDestinationIdLength = Crypto::kSHA256_Hash_Length;
inline constexpr size_t kMICLength = Crypto::kAES_CCM128_Tag_Length;
inline constexpr size_t kSignatureLength = Crypto::kP256_ECDSA_Signature_Length_Raw;
// Room for the largest Sigma2 (NOC and ICAC of the largest size, encrypted) and Sigma3.
inline constexpr size_t kMaxSigmaLength = 1100;

// The session parameters a side may announce (MRP intervals in milliseconds).
struct SessionParameters {
    bool present = false;
    ReliableMessageProtocolConfig mrp;
};

struct Sigma1 {
    ByteSpan initiatorRandom;
    uint16_t initiatorSessionId = 0;
    ByteSpan destinationId;
    ByteSpan initiatorEphPubKey;
    SessionParameters params;
    ByteSpan resumptionId;       // empty when absent
    ByteSpan initiatorResumeMIC; // empty when absent
};

struct Sigma2 {
    ByteSpan responderRandom;
    uint16_t responderSessionId = 0;
    ByteSpan responderEphPubKey;
    ByteSpan encrypted2; // TBEData2 and its MIC
    SessionParameters params;
};

struct Sigma2Resume {
    ByteSpan resumptionId;
    ByteSpan sigma2ResumeMIC;
    uint16_t responderSessionId = 0;
    SessionParameters params;
};

struct Sigma3 {
    ByteSpan encrypted3; // TBEData3 and its MIC
};

// TBEData2 (with a resumption id) and TBEData3 (without).
struct TBEData {
    ByteSpan noc;
    ByteSpan icac; // empty when absent
    ByteSpan signature;
    ByteSpan resumptionId;
};

CHIP_ERROR ParseSigma1(const ByteSpan& message, Sigma1& out);
CHIP_ERROR EncodeSigma1(const Sigma1& in, MutableByteSpan& out);
CHIP_ERROR ParseSigma2(const ByteSpan& message, Sigma2& out);
CHIP_ERROR EncodeSigma2(const Sigma2& in, MutableByteSpan& out);
CHIP_ERROR ParseSigma2Resume(const ByteSpan& message, Sigma2Resume& out);
CHIP_ERROR EncodeSigma2Resume(const Sigma2Resume& in, MutableByteSpan& out);
CHIP_ERROR ParseSigma3(const ByteSpan& message, Sigma3& out);
CHIP_ERROR EncodeSigma3(const Sigma3& in, MutableByteSpan& out);
// `expectResumptionId`: TBEData2 carries one, TBEData3 does not.
CHIP_ERROR ParseTBEData(const ByteSpan& data, bool expectResumptionId, TBEData& out);
CHIP_ERROR EncodeTBEData(const TBEData& in, MutableByteSpan& out);
// What each side signs: its NOC and ICAC, its own ephemeral key, then the peer's.
CHIP_ERROR EncodeTBSData(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& senderEphPubKey,
                         const ByteSpan& receiverEphPubKey, MutableByteSpan& out);

// The secure channel's status report: general code, protocol (vendor << 16 | id), protocol code.
struct StatusReport {
    enum GeneralCode : uint16_t { kSuccess = 0, kFailure = 1, kBusy = 7 };
    enum ProtocolCode : uint16_t {
        kSessionEstablishmentSuccess = 0,
        kNoSharedTrustRoots = 1,
        kInvalidParameter = 2,
        kCloseSession = 3,
        kBusyCode = 4,
    };
    static constexpr size_t kLength = 8;
    uint16_t generalCode = kSuccess;
    uint32_t protocolId = 0; // the secure channel protocol
    uint16_t protocolCode = kSessionEstablishmentSuccess;

    CHIP_ERROR Encode(MutableByteSpan& out) const;
    // Protocol data after the eight bytes is allowed and ignored.
    static CHIP_ERROR Parse(const ByteSpan& message, StatusReport& out);
};

} // namespace chip::CASE
