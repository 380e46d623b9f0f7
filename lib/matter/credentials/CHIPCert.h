// Operational certificates in their Matter TLV form: decoding (every field checked, nothing
// read outside the input), the X.509 DER form they are signed in, chain validation from a
// trusted root, and what the stack takes out of them (node, fabric, CASE authenticated tags,
// public key, key identifiers).
//
// A decoded certificate refers into the bytes it was decoded from; keep them alive with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/BitFlags.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

// CASE authenticated tags: up to three per NOC (upper 16 bits identifier, lower 16 version).
using CASEAuthTag = uint32_t;
inline constexpr size_t kMaxSubjectCATAttributeCount = 3;
inline constexpr CASEAuthTag kUndefinedCAT = 0;

struct CATValues {
    CASEAuthTag values[kMaxSubjectCATAttributeCount] = {};

    size_t GetNumTagsPresent() const;
    bool Contains(CASEAuthTag tag) const;
    bool operator==(const CATValues& other) const;
};

namespace Credentials {

// Matter TLV certificates are at most this long.
inline constexpr size_t kMaxCHIPCertLength = 400;
inline constexpr size_t kKeyIdentifierLength = 20;
inline constexpr size_t kMaxChipDNAttributes = 5;
// The longest X.509 form of a certificate that fits kMaxCHIPCertLength in TLV.
inline constexpr size_t kMaxDERCertLength = 600;
// Root, at most one intermediate, the node.
inline constexpr size_t kMaxCertificateChainDepth = 3;
// A notAfter of 0: no well-defined expiry (X.509 99991231235959Z).
inline constexpr uint32_t kNullCertTime = 0;
// Seconds from 1970-01-01 to the Matter epoch, 2000-01-01 00:00:00 UTC.
inline constexpr uint64_t kChipEpochSecondsSinceUnixEpoch = 946684800;
// This firmware's build time in Matter epoch seconds: the least a device without a clock
// may take as "now" for certificate validity.
inline constexpr uint32_t kFirmwareBuildChipEpochTime = 750270532;

using CertificateKeyId = FixedByteSpan<kKeyIdentifierLength>;
using P256PublicKeySpan = FixedByteSpan<Crypto::kP256_PublicKey_Length>;
using P256ECDSASignatureSpan = FixedByteSpan<Crypto::kP256_ECDSA_Signature_Length_Raw>;

enum class CertType : uint8_t {
    kNotSpecified = 0,
    kRoot,
    kICA,
    kNode,
    kFirmwareSigning,
};

// The context tags of a distinguished name's attributes. 1 to 16 are text attributes
// (UTF8String; with 0x80 added, PrintableString), 17 to 22 Matter's own identifiers.
enum DNAttrTag : uint8_t {
    kDNTag_CommonName = 1,
    kDNTag_DomainComponent = 16,
    kDNTag_MatterNodeId = 17,
    kDNTag_MatterFirmwareSigningId = 18,
    kDNTag_MatterICACId = 19,
    kDNTag_MatterRCACId = 20,
    kDNTag_MatterFabricId = 21,
    kDNTag_MatterCASEAuthTag = 22,
    kDNTag_PrintableStringFlag = 0x80,
};

struct ChipRDN {
    uint8_t mTag = 0;       // a DNAttrTag, with the PrintableString flag for text
    uint64_t mChipVal = 0;  // Matter identifiers
    CharSpan mString;       // text attributes

    bool IsMatterId() const { return mTag >= kDNTag_MatterNodeId && mTag <= kDNTag_MatterCASEAuthTag; }
    bool operator==(const ChipRDN& other) const;
};

class ChipDN {
public:
    uint8_t RDNCount() const { return mCount; }
    const ChipRDN& RDN(uint8_t i) const { return mRDN[i]; }
    CHIP_ERROR Add(const ChipRDN& rdn);
    void Clear() { mCount = 0; }
    bool IsEqual(const ChipDN& other) const;
    bool IsEmpty() const { return mCount == 0; }
    // What kind of certificate this subject names, from its Matter identifiers: one of root,
    // ICA, node or firmware signing (more than one, or a node id out of range, is invalid).
    CHIP_ERROR GetCertType(CertType& type) const;
    // The value of the single attribute with this tag (CHIP_ERROR_NOT_FOUND when absent,
    // CHIP_ERROR_WRONG_CERT_DN when repeated).
    CHIP_ERROR GetUnique(uint8_t tag, uint64_t& value) const;
    CHIP_ERROR GetCATs(CATValues& cats) const;

private:
    ChipRDN mRDN[kMaxChipDNAttributes];
    uint8_t mCount = 0;
};

enum class KeyUsageFlags : uint16_t {
    kDigitalSignature = 0x0001,
    kNonRepudiation = 0x0002,
    kKeyEncipherment = 0x0004,
    kDataEncipherment = 0x0008,
    kKeyAgreement = 0x0010,
    kKeyCertSign = 0x0020,
    kCRLSign = 0x0040,
    kEncipherOnly = 0x0080,
    kDecipherOnly = 0x0100,
};

// Extended key usage purposes, by their TLV numbers 1 to 6 (bit n-1).
enum class KeyPurposeFlags : uint8_t {
    kServerAuth = 0x01,
    kClientAuth = 0x02,
    kCodeSigning = 0x04,
    kEmailProtection = 0x08,
    kTimeStamping = 0x10,
    kOCSPSigning = 0x20,
};

enum class CertFlags : uint16_t {
    kExtPresent_BasicConstraints = 0x0001,
    kExtPresent_KeyUsage = 0x0002,
    kExtPresent_ExtendedKeyUsage = 0x0004,
    kExtPresent_SubjectKeyId = 0x0008,
    kExtPresent_AuthKeyId = 0x0010,
    kExtPresent_FutureIsCritical = 0x0020,
    kPathLenConstraintPresent = 0x0040,
    kIsCA = 0x0080,
    kIsTrustAnchor = 0x0100,
    kTBSHashPresent = 0x0200,
};

// The extensions in the order the certificate lists them (the signed form keeps it).
enum class CertExtension : uint8_t {
    kBasicConstraints = 1,
    kKeyUsage = 2,
    kExtendedKeyUsage = 3,
    kSubjectKeyId = 4,
    kAuthorityKeyId = 5,
    kFutureExtension = 6,
};
inline constexpr size_t kMaxCertExtensions = 6;
inline constexpr size_t kMaxExtendedKeyUsages = 6;
inline constexpr size_t kMaxFutureExtensions = 2;

struct ChipCertificateData {
    ByteSpan mCertificate; // the TLV it was decoded from
    ByteSpan mSerialNumber;
    ChipDN mIssuerDN;
    ChipDN mSubjectDN;
    uint32_t mNotBeforeTime = 0;
    uint32_t mNotAfterTime = 0;
    P256PublicKeySpan mPublicKey;
    CertificateKeyId mSubjectKeyId;
    CertificateKeyId mAuthKeyId;
    BitFlags<CertFlags> mCertFlags;
    BitFlags<KeyUsageFlags> mKeyUsageFlags;
    BitFlags<KeyPurposeFlags> mKeyPurposeFlags;
    uint8_t mPathLenConstraint = 0;
    P256ECDSASignatureSpan mSignature;
    uint8_t mTBSHash[Crypto::kSHA256_Hash_Length] = {};

    // How the signed form is rebuilt, in the certificate's own order.
    CertExtension mExtensionOrder[kMaxCertExtensions] = {};
    uint8_t mExtensionCount = 0;
    uint8_t mKeyPurposeOrder[kMaxExtendedKeyUsages] = {};
    uint8_t mKeyPurposeCount = 0;
    ByteSpan mFutureExtensions[kMaxFutureExtensions]; // each one Extension in DER
    uint8_t mFutureExtensionCount = 0;
};

// Decodes a certificate and hashes its signed form (the X.509 TBSCertificate rebuilt in DER).
// Refuses anything this stack cannot represent faithfully: unknown algorithms, a key that is not
// an uncompressed P-256 point, missing or repeated fields, more than one of an extension.
CHIP_ERROR DecodeChipCert(const ByteSpan& chipCert, ChipCertificateData& certData);

// The certificate in X.509 DER: TBSCertificate, algorithm, DER signature.
CHIP_ERROR ConvertChipCertToX509Cert(const ByteSpan& chipCert, MutableByteSpan& x509Cert);
// The TBSCertificate of decoded data, in DER (what the issuer signed).
CHIP_ERROR EncodeX509TBS(const ChipCertificateData& certData, MutableByteSpan& tbs);

// What validation compares the certificates' validity with. A device without a clock it
// trusts uses its last known good time: a certificate that expired before it is refused, while
// notBefore is not checked (real time may be far ahead of it).
struct ValidationContext {
    uint32_t mEffectiveTime = kFirmwareBuildChipEpochTime;
    bool mTimeIsLastKnownGood = true;
};

// A validated NOC chain: who the node is.
struct OperationalCertInfo {
    NodeId nodeId = kUndefinedNodeId;
    FabricId fabricId = kUndefinedFabricId;
    CATValues cats;
    Crypto::P256PublicKey nocPublicKey;
    Crypto::P256PublicKey rootPublicKey;
    // The latest notBefore in the chain (a lower bound for the last known good time).
    uint32_t latestNotBefore = 0;
};

// A trusted root: self-signed, a CA allowed to sign certificates, an RCAC id in its subject.
CHIP_ERROR ValidateChipRCAC(const ByteSpan& rcac, const ValidationContext& context);

// NOC (signed by the ICAC when there is one, else by the root) up to the root: signatures, CA
// flags, path length, key usages, names and key identifiers, validity, one fabric id throughout.
// `icac` empty when there is none.
CHIP_ERROR VerifyOperationalCertChain(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& rcac,
                                      const ValidationContext& context, OperationalCertInfo& info);

CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ChipCertificateData& opcert, NodeId* nodeId, FabricId* fabricId);
CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ByteSpan& opcert, NodeId* nodeId, FabricId* fabricId);
CHIP_ERROR ExtractCATsFromOpCert(const ByteSpan& opcert, CATValues& cats);
CHIP_ERROR ExtractPublicKeyFromChipCert(const ByteSpan& chipCert, Crypto::P256PublicKey& publicKey);
CHIP_ERROR ExtractSKIDFromChipCert(const ByteSpan& chipCert, MutableByteSpan& skid);
CHIP_ERROR ExtractNotBeforeFromChipCert(const ByteSpan& chipCert, uint32_t& notBefore);

// Matter epoch seconds as a calendar time (UTC), and back.
struct CalendarTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};
CalendarTime ChipEpochToCalendarTime(uint32_t chipEpochSeconds);

} // namespace Credentials
} // namespace chip
