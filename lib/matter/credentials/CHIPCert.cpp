#include "matter/credentials/CHIPCert.h"

#include <cstring>

#include "matter/core/CHIPMem.h"
#include "matter/core/TLVReader.h"
#include "matter/credentials/ASN1Writer.h"

namespace chip {

size_t CATValues::GetNumTagsPresent() const {
    size_t n = 0;
    for(CASEAuthTag tag : values) n += tag != kUndefinedCAT;
    return n;
}

bool CATValues::Contains(CASEAuthTag tag) const {
    if(tag == kUndefinedCAT) return false;
    for(CASEAuthTag value : values) {
        if(value == tag) return true;
    }
    return false;
}

bool CATValues::operator==(const CATValues& other) const {
    if(GetNumTagsPresent() != other.GetNumTagsPresent()) return false;
    for(CASEAuthTag tag : values) {
        if(tag != kUndefinedCAT && !other.Contains(tag)) return false;
    }
    return true;
}

namespace Credentials {

using namespace TLV;

namespace {

// Certificate fields, by context tag.
enum : uint8_t {
    kTag_SerialNumber = 1,
    kTag_SignatureAlgorithm = 2,
    kTag_Issuer = 3,
    kTag_NotBefore = 4,
    kTag_NotAfter = 5,
    kTag_Subject = 6,
    kTag_PublicKeyAlgorithm = 7,
    kTag_EllipticCurveIdentifier = 8,
    kTag_EllipticCurvePublicKey = 9,
    kTag_Extensions = 10,
    kTag_ECDSASignature = 11,
};
enum : uint8_t { kTag_BasicConstraints_IsCA = 1, kTag_BasicConstraints_PathLen = 2 };

constexpr uint8_t kSignatureAlgorithm_ECDSAWithSHA256 = 1;
constexpr uint8_t kPublicKeyAlgorithm_EC = 1;
constexpr uint8_t kEllipticCurve_Prime256v1 = 1;
constexpr size_t kMaxSerialNumberLength = 20;
constexpr size_t kMaxDNStringLength = 64;
constexpr uint16_t kKeyUsageAll = 0x01FF;

CHIP_ERROR DecodeDN(TLVReader& reader, Tag tag, ChipDN& dn) {
    ReturnErrorOnFailure(reader.Next(kTLVType_List, tag));
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while((err = reader.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
        const uint32_t number = TagNumFromTag(reader.GetTag());
        const uint8_t base = uint8_t(number & ~kDNTag_PrintableStringFlag);
        ChipRDN rdn;
        rdn.mTag = uint8_t(number);
        if(base >= kDNTag_MatterNodeId && base <= kDNTag_MatterCASEAuthTag) {
            VerifyOrReturnError(number == base, CHIP_ERROR_INVALID_TLV_TAG);
            VerifyOrReturnError(reader.GetType() == kTLVType_UnsignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
            if(base == kDNTag_MatterCASEAuthTag) {
                uint32_t cat;
                ReturnErrorOnFailure(reader.Get(cat));
                rdn.mChipVal = cat;
            } else {
                ReturnErrorOnFailure(reader.Get(rdn.mChipVal));
            }
        } else {
            VerifyOrReturnError(base >= kDNTag_CommonName && base <= kDNTag_DomainComponent, CHIP_ERROR_INVALID_TLV_TAG);
            // The domain component has one text form, IA5String.
            VerifyOrReturnError(number != (kDNTag_DomainComponent | kDNTag_PrintableStringFlag), CHIP_ERROR_INVALID_TLV_TAG);
            ReturnErrorOnFailure(reader.Expect(kTLVType_UTF8String, reader.GetTag()));
            ReturnErrorOnFailure(reader.Get(rdn.mString));
            VerifyOrReturnError(!rdn.mString.empty() && rdn.mString.size() <= kMaxDNStringLength,
                                CHIP_ERROR_INVALID_STRING_LENGTH);
        }
        ReturnErrorOnFailure(dn.Add(rdn));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    VerifyOrReturnError(!dn.IsEmpty(), CHIP_ERROR_WRONG_CERT_DN);
    return reader.ExitContainer(outer);
}

// A DER header within `der` at `at`: the tag, and the content's place.
bool ReadDERHeader(ByteSpan der, size_t& at, uint8_t& tag, size_t& length) {
    if(at + 2 > der.size()) return false;
    tag = der[at++];
    uint8_t first = der[at++];
    if(first < 0x80) {
        length = first;
    } else if(first == 0x81 || first == 0x82) {
        const size_t n = first & 0x7F;
        if(at + n > der.size()) return false;
        length = 0;
        for(size_t i = 0; i < n; i++) length = length << 8 | der[at++];
        if(length < (n == 1 ? 0x80u : 0x100u)) return false; // not minimal
    } else {
        return false;
    }
    return length <= der.size() - at;
}

// A future extension is carried as its whole Extension in DER: SEQUENCE { OID, [critical],
// OCTET STRING }. Only its criticality matters to us (a critical one we do not know is refused
// at validation).
CHIP_ERROR CheckFutureExtension(ByteSpan der, bool& critical) {
    size_t at = 0, length = 0;
    uint8_t tag = 0;
    VerifyOrReturnError(ReadDERHeader(der, at, tag, length) && tag == ASN1::kTag_Sequence && at + length == der.size(),
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    VerifyOrReturnError(ReadDERHeader(der, at, tag, length) && tag == ASN1::kTag_ObjectId && length > 0,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    at += length;
    VerifyOrReturnError(ReadDERHeader(der, at, tag, length), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    critical = false;
    if(tag == ASN1::kTag_Boolean) {
        // DER leaves out a FALSE default: only TRUE (0xFF) may appear.
        VerifyOrReturnError(length == 1 && der[at] == 0xFF, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        critical = true;
        at += length;
        VerifyOrReturnError(ReadDERHeader(der, at, tag, length), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    }
    VerifyOrReturnError(tag == ASN1::kTag_OctetString && at + length == der.size(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DecodeExtension(TLVReader& reader, ChipCertificateData& cert) {
    VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
    const uint32_t number = TagNumFromTag(reader.GetTag());
    VerifyOrReturnError(number >= 1 && number <= kMaxCertExtensions, CHIP_ERROR_INVALID_TLV_TAG);
    const auto ext = CertExtension(number);
    VerifyOrReturnError(cert.mExtensionCount < kMaxCertExtensions, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);

    auto once = [&](CertFlags flag) -> CHIP_ERROR {
        VerifyOrReturnError(!cert.mCertFlags.Has(flag), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        cert.mCertFlags.Set(flag);
        return CHIP_NO_ERROR;
    };

    switch(ext) {
    case CertExtension::kBasicConstraints: {
        ReturnErrorOnFailure(once(CertFlags::kExtPresent_BasicConstraints));
        ReturnErrorOnFailure(reader.Expect(kTLVType_Structure, reader.GetTag()));
        TLVType outer;
        ReturnErrorOnFailure(reader.EnterContainer(outer));
        bool isCA;
        ReturnErrorOnFailure(reader.Next(kTLVType_Boolean, ContextTag(kTag_BasicConstraints_IsCA)));
        ReturnErrorOnFailure(reader.Get(isCA));
        cert.mCertFlags.Set(CertFlags::kIsCA, isCA);
        CHIP_ERROR err = reader.Next();
        if(err == CHIP_NO_ERROR) {
            ReturnErrorOnFailure(reader.Expect(kTLVType_UnsignedInteger, ContextTag(kTag_BasicConstraints_PathLen)));
            ReturnErrorOnFailure(reader.Get(cert.mPathLenConstraint));
            // Only a CA's path can be constrained.
            VerifyOrReturnError(isCA, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            cert.mCertFlags.Set(CertFlags::kPathLenConstraintPresent);
            err = reader.Next();
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err == CHIP_NO_ERROR ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err);
        ReturnErrorOnFailure(reader.ExitContainer(outer));
        break;
    }
    case CertExtension::kKeyUsage: {
        ReturnErrorOnFailure(once(CertFlags::kExtPresent_KeyUsage));
        ReturnErrorOnFailure(reader.Expect(kTLVType_UnsignedInteger, reader.GetTag()));
        uint16_t usage;
        ReturnErrorOnFailure(reader.Get(usage));
        VerifyOrReturnError(usage != 0 && (usage & ~kKeyUsageAll) == 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        cert.mKeyUsageFlags.SetRaw(usage);
        break;
    }
    case CertExtension::kExtendedKeyUsage: {
        ReturnErrorOnFailure(once(CertFlags::kExtPresent_ExtendedKeyUsage));
        ReturnErrorOnFailure(reader.Expect(kTLVType_Array, reader.GetTag()));
        TLVType outer;
        ReturnErrorOnFailure(reader.EnterContainer(outer));
        CHIP_ERROR err;
        while((err = reader.Next(AnonymousTag())) == CHIP_NO_ERROR) {
            uint8_t purpose;
            ReturnErrorOnFailure(reader.Expect(kTLVType_UnsignedInteger, AnonymousTag()));
            ReturnErrorOnFailure(reader.Get(purpose));
            VerifyOrReturnError(purpose >= 1 && purpose <= kMaxExtendedKeyUsages, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            const auto flag = KeyPurposeFlags(1u << (purpose - 1));
            VerifyOrReturnError(!cert.mKeyPurposeFlags.Has(flag), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            cert.mKeyPurposeFlags.Set(flag);
            cert.mKeyPurposeOrder[cert.mKeyPurposeCount++] = purpose;
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
        VerifyOrReturnError(cert.mKeyPurposeCount > 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        ReturnErrorOnFailure(reader.ExitContainer(outer));
        break;
    }
    case CertExtension::kSubjectKeyId:
    case CertExtension::kAuthorityKeyId: {
        const bool subject = ext == CertExtension::kSubjectKeyId;
        ReturnErrorOnFailure(once(subject ? CertFlags::kExtPresent_SubjectKeyId : CertFlags::kExtPresent_AuthKeyId));
        ReturnErrorOnFailure(reader.Expect(kTLVType_ByteString, reader.GetTag()));
        ByteSpan id;
        ReturnErrorOnFailure(reader.Get(id));
        VerifyOrReturnError(id.size() == kKeyIdentifierLength, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        (subject ? cert.mSubjectKeyId : cert.mAuthKeyId) = CertificateKeyId(id.data());
        break;
    }
    case CertExtension::kFutureExtension: {
        VerifyOrReturnError(cert.mFutureExtensionCount < kMaxFutureExtensions, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        ReturnErrorOnFailure(reader.Expect(kTLVType_ByteString, reader.GetTag()));
        ByteSpan der;
        ReturnErrorOnFailure(reader.Get(der));
        bool critical = false;
        ReturnErrorOnFailure(CheckFutureExtension(der, critical));
        if(critical) cert.mCertFlags.Set(CertFlags::kExtPresent_FutureIsCritical);
        cert.mFutureExtensions[cert.mFutureExtensionCount++] = der;
        break;
    }
    }
    cert.mExtensionOrder[cert.mExtensionCount++] = ext;
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR GetExpected(TLVReader& reader, TLVType type, uint8_t tag, T& value) {
    ReturnErrorOnFailure(reader.Next(type, ContextTag(tag)));
    return reader.Get(value);
}

CHIP_ERROR ExpectValue(TLVReader& reader, uint8_t tag, uint8_t expected) {
    uint8_t value;
    ReturnErrorOnFailure(GetExpected(reader, kTLVType_UnsignedInteger, tag, value));
    return value == expected ? CHIP_NO_ERROR : CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
}

} // namespace

bool ChipRDN::operator==(const ChipRDN& other) const {
    if(mTag != other.mTag) return false;
    return IsMatterId() ? mChipVal == other.mChipVal : mString.data_equal(other.mString);
}

CHIP_ERROR ChipDN::Add(const ChipRDN& rdn) {
    VerifyOrReturnError(mCount < kMaxChipDNAttributes, CHIP_ERROR_WRONG_CERT_DN);
    mRDN[mCount++] = rdn;
    return CHIP_NO_ERROR;
}

bool ChipDN::IsEqual(const ChipDN& other) const {
    if(mCount != other.mCount) return false;
    for(uint8_t i = 0; i < mCount; i++) {
        if(!(mRDN[i] == other.mRDN[i])) return false;
    }
    return true;
}

CHIP_ERROR ChipDN::GetUnique(uint8_t tag, uint64_t& value) const {
    bool found = false;
    for(uint8_t i = 0; i < mCount; i++) {
        if(mRDN[i].mTag != tag) continue;
        VerifyOrReturnError(!found, CHIP_ERROR_WRONG_CERT_DN);
        found = true;
        value = mRDN[i].mChipVal;
    }
    return found ? CHIP_NO_ERROR : CHIP_ERROR_NOT_FOUND;
}

CHIP_ERROR ChipDN::GetCATs(CATValues& cats) const {
    cats = CATValues();
    size_t n = 0;
    for(uint8_t i = 0; i < mCount; i++) {
        if(mRDN[i].mTag != kDNTag_MatterCASEAuthTag) continue;
        const auto tag = CASEAuthTag(mRDN[i].mChipVal);
        // Version 0 is not a tag; one identifier appears once.
        VerifyOrReturnError((tag & 0xFFFF) != 0, CHIP_ERROR_WRONG_CERT_DN);
        for(size_t j = 0; j < n; j++) VerifyOrReturnError((cats.values[j] >> 16) != (tag >> 16), CHIP_ERROR_WRONG_CERT_DN);
        VerifyOrReturnError(n < kMaxSubjectCATAttributeCount, CHIP_ERROR_WRONG_CERT_DN);
        cats.values[n++] = tag;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR ChipDN::GetCertType(CertType& type) const {
    type = CertType::kNotSpecified;
    size_t ids = 0, fabricIds = 0, cats = 0;
    for(uint8_t i = 0; i < mCount; i++) {
        switch(mRDN[i].mTag) {
        case kDNTag_MatterNodeId:
            VerifyOrReturnError(IsOperationalNodeId(mRDN[i].mChipVal), CHIP_ERROR_WRONG_NODE_ID);
            type = CertType::kNode;
            ids++;
            break;
        case kDNTag_MatterFirmwareSigningId:
            type = CertType::kFirmwareSigning;
            ids++;
            break;
        case kDNTag_MatterICACId:
            type = CertType::kICA;
            ids++;
            break;
        case kDNTag_MatterRCACId:
            type = CertType::kRoot;
            ids++;
            break;
        case kDNTag_MatterFabricId:
            VerifyOrReturnError(mRDN[i].mChipVal != kUndefinedFabricId, CHIP_ERROR_WRONG_CERT_DN);
            fabricIds++;
            break;
        case kDNTag_MatterCASEAuthTag:
            cats++;
            break;
        default:
            break;
        }
    }
    VerifyOrReturnError(ids == 1 && fabricIds <= 1, CHIP_ERROR_WRONG_CERT_DN);
    // CATs name a node; a node needs its fabric.
    VerifyOrReturnError(cats == 0 || type == CertType::kNode, CHIP_ERROR_WRONG_CERT_DN);
    VerifyOrReturnError(type != CertType::kNode || fabricIds == 1, CHIP_ERROR_WRONG_CERT_DN);
    if(type == CertType::kNode) {
        CATValues values;
        ReturnErrorOnFailure(GetCATs(values));
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR DecodeChipCert(const ByteSpan& chipCert, ChipCertificateData& cert) {
    cert = ChipCertificateData();
    VerifyOrReturnError(!chipCert.empty() && chipCert.size() <= kMaxCHIPCertLength, CHIP_ERROR_INVALID_ARGUMENT);
    cert.mCertificate = chipCert;

    TLVReader reader;
    reader.Init(chipCert);
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));

    ReturnErrorOnFailure(GetExpected(reader, kTLVType_ByteString, kTag_SerialNumber, cert.mSerialNumber));
    VerifyOrReturnError(!cert.mSerialNumber.empty() && cert.mSerialNumber.size() <= kMaxSerialNumberLength,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(ExpectValue(reader, kTag_SignatureAlgorithm, kSignatureAlgorithm_ECDSAWithSHA256));
    ReturnErrorOnFailure(DecodeDN(reader, ContextTag(kTag_Issuer), cert.mIssuerDN));
    ReturnErrorOnFailure(GetExpected(reader, kTLVType_UnsignedInteger, kTag_NotBefore, cert.mNotBeforeTime));
    ReturnErrorOnFailure(GetExpected(reader, kTLVType_UnsignedInteger, kTag_NotAfter, cert.mNotAfterTime));
    VerifyOrReturnError(cert.mNotAfterTime == kNullCertTime || cert.mNotAfterTime >= cert.mNotBeforeTime,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(DecodeDN(reader, ContextTag(kTag_Subject), cert.mSubjectDN));
    ReturnErrorOnFailure(ExpectValue(reader, kTag_PublicKeyAlgorithm, kPublicKeyAlgorithm_EC));
    ReturnErrorOnFailure(ExpectValue(reader, kTag_EllipticCurveIdentifier, kEllipticCurve_Prime256v1));

    ByteSpan bytes;
    ReturnErrorOnFailure(GetExpected(reader, kTLVType_ByteString, kTag_EllipticCurvePublicKey, bytes));
    VerifyOrReturnError(bytes.size() == Crypto::kP256_PublicKey_Length && bytes[0] == 0x04,
                        CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE);
    cert.mPublicKey = P256PublicKeySpan(bytes.data());

    ReturnErrorOnFailure(reader.Next(kTLVType_List, ContextTag(kTag_Extensions)));
    TLVType extensionsOuter;
    ReturnErrorOnFailure(reader.EnterContainer(extensionsOuter));
    CHIP_ERROR err;
    while((err = reader.Next()) == CHIP_NO_ERROR) ReturnErrorOnFailure(DecodeExtension(reader, cert));
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(reader.ExitContainer(extensionsOuter));

    ReturnErrorOnFailure(GetExpected(reader, kTLVType_ByteString, kTag_ECDSASignature, bytes));
    VerifyOrReturnError(bytes.size() == Crypto::kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE);
    cert.mSignature = P256ECDSASignatureSpan(bytes.data());

    ReturnErrorOnFailure(reader.VerifyEndOfContainer());
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // Nothing may follow the certificate.
    VerifyOrReturnError(reader.Next() == CHIP_ERROR_END_OF_TLV, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);

    // The signed form, rebuilt and hashed; it lives on the heap only meanwhile.
    Platform::ScopedMemoryBuffer<uint8_t> tbs;
    VerifyOrReturnError(tbs.Alloc(kMaxDERCertLength), CHIP_ERROR_NO_MEMORY);
    MutableByteSpan tbsSpan(tbs.Get(), kMaxDERCertLength);
    ReturnErrorOnFailure(EncodeX509TBS(cert, tbsSpan));
    ReturnErrorOnFailure(Crypto::Hash_SHA256(tbsSpan.data(), tbsSpan.size(), cert.mTBSHash));
    cert.mCertFlags.Set(CertFlags::kTBSHashPresent);
    return CHIP_NO_ERROR;
}

// --- Validation ------------------------------------------------------------------------------

namespace {

// What every certificate of an operational chain must carry and allow, by its kind.
CHIP_ERROR CheckCertificate(const ChipCertificateData& cert, CertType expected, const ValidationContext& context) {
    CertType type;
    ReturnErrorOnFailure(cert.mSubjectDN.GetCertType(type));
    VerifyOrReturnError(type == expected, CHIP_ERROR_WRONG_CERT_TYPE);
    VerifyOrReturnError(cert.mCertFlags.HasAll(CertFlags::kExtPresent_BasicConstraints, CertFlags::kExtPresent_KeyUsage,
                                               CertFlags::kExtPresent_SubjectKeyId, CertFlags::kExtPresent_AuthKeyId),
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // An extension we cannot interpret but must obey.
    VerifyOrReturnError(!cert.mCertFlags.Has(CertFlags::kExtPresent_FutureIsCritical), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);

    if(expected == CertType::kNode) {
        VerifyOrReturnError(!cert.mCertFlags.Has(CertFlags::kIsCA), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
        VerifyOrReturnError(cert.mKeyUsageFlags.Has(KeyUsageFlags::kDigitalSignature), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
        VerifyOrReturnError(!cert.mKeyUsageFlags.HasAny(KeyUsageFlags::kKeyCertSign, KeyUsageFlags::kCRLSign),
                            CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
        VerifyOrReturnError(cert.mKeyPurposeFlags.HasAll(KeyPurposeFlags::kServerAuth, KeyPurposeFlags::kClientAuth),
                            CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
    } else {
        VerifyOrReturnError(cert.mCertFlags.Has(CertFlags::kIsCA), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
        VerifyOrReturnError(cert.mKeyUsageFlags.Has(KeyUsageFlags::kKeyCertSign), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
    }

    if(cert.mNotAfterTime != kNullCertTime && cert.mNotAfterTime < context.mEffectiveTime) return CHIP_ERROR_CERT_EXPIRED;
    if(!context.mTimeIsLastKnownGood && cert.mNotBeforeTime > context.mEffectiveTime) return CHIP_ERROR_CERT_NOT_VALID_YET;
    return CHIP_NO_ERROR;
}

// `cert` names `issuer` as its issuer, by name and key identifier, and carries its signature.
CHIP_ERROR CheckSignedBy(const ChipCertificateData& cert, const ChipCertificateData& issuer) {
    VerifyOrReturnError(cert.mIssuerDN.IsEqual(issuer.mSubjectDN), CHIP_ERROR_CA_CERT_NOT_FOUND);
    VerifyOrReturnError(cert.mAuthKeyId.data_equal(ByteSpan(issuer.mSubjectKeyId)), CHIP_ERROR_CA_CERT_NOT_FOUND);
    VerifyOrReturnError(cert.mCertFlags.Has(CertFlags::kTBSHashPresent), CHIP_ERROR_INCORRECT_STATE);
    Crypto::P256ECDSASignature signature;
    std::memcpy(signature.Bytes(), cert.mSignature.data(), cert.mSignature.size());
    ReturnErrorOnFailure(signature.SetLength(cert.mSignature.size()));
    const Crypto::P256PublicKey key(issuer.mPublicKey);
    CHIP_ERROR err = key.ECDSA_validate_hash_signature(cert.mTBSHash, sizeof(cert.mTBSHash), signature);
    // Whatever the reason, a signature that does not check out is a bad signature.
    return err == CHIP_NO_ERROR ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_SIGNATURE;
}

CHIP_ERROR CheckRoot(const ChipCertificateData& root, const ValidationContext& context) {
    ReturnErrorOnFailure(CheckCertificate(root, CertType::kRoot, context));
    VerifyOrReturnError(root.mIssuerDN.IsEqual(root.mSubjectDN), CHIP_ERROR_WRONG_CERT_DN);
    return CheckSignedBy(root, root);
}

// A fabric id in a CA's subject binds the chain below it to that fabric.
CHIP_ERROR CheckFabricBinding(const ChipCertificateData& ca, FabricId fabricId) {
    uint64_t caFabric;
    CHIP_ERROR err = ca.mSubjectDN.GetUnique(kDNTag_MatterFabricId, caFabric);
    if(err == CHIP_ERROR_NOT_FOUND) return CHIP_NO_ERROR;
    ReturnErrorOnFailure(err);
    return caFabric == fabricId ? CHIP_NO_ERROR : CHIP_ERROR_WRONG_CERT_DN;
}

struct ChainCerts {
    ChipCertificateData root, icac, noc;
};

} // namespace

CHIP_ERROR ValidateChipRCAC(const ByteSpan& rcac, const ValidationContext& context) {
    Platform::UniquePtr<ChipCertificateData> root(Platform::New<ChipCertificateData>());
    VerifyOrReturnError(root, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(DecodeChipCert(rcac, *root));
    return CheckRoot(*root, context);
}

CHIP_ERROR VerifyOperationalCertChain(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& rcac,
                                      const ValidationContext& context, OperationalCertInfo& info) {
    // Three decoded certificates are too large for the Matter thread's stack.
    Platform::UniquePtr<ChainCerts> certs(Platform::New<ChainCerts>());
    VerifyOrReturnError(certs, CHIP_ERROR_NO_MEMORY);
    ChipCertificateData& root = certs->root;
    ChipCertificateData& node = certs->noc;
    const bool hasIcac = !icac.empty();

    ReturnErrorOnFailure(DecodeChipCert(rcac, root));
    ReturnErrorOnFailure(CheckRoot(root, context));
    ReturnErrorOnFailure(DecodeChipCert(noc, node));
    ReturnErrorOnFailure(CheckCertificate(node, CertType::kNode, context));

    uint64_t nodeId = 0, fabricId = 0;
    ReturnErrorOnFailure(node.mSubjectDN.GetUnique(kDNTag_MatterNodeId, nodeId));
    ReturnErrorOnFailure(node.mSubjectDN.GetUnique(kDNTag_MatterFabricId, fabricId));

    uint32_t latestNotBefore = root.mNotBeforeTime > node.mNotBeforeTime ? root.mNotBeforeTime : node.mNotBeforeTime;
    if(hasIcac) {
        ChipCertificateData& ca = certs->icac;
        ReturnErrorOnFailure(DecodeChipCert(icac, ca));
        ReturnErrorOnFailure(CheckCertificate(ca, CertType::kICA, context));
        // The root's path length counts the CAs that may follow it.
        VerifyOrReturnError(!root.mCertFlags.Has(CertFlags::kPathLenConstraintPresent) || root.mPathLenConstraint >= 1,
                            CHIP_ERROR_CERT_PATH_LEN_CONSTRAINT_EXCEEDED);
        ReturnErrorOnFailure(CheckSignedBy(ca, root));
        ReturnErrorOnFailure(CheckSignedBy(node, ca));
        ReturnErrorOnFailure(CheckFabricBinding(ca, fabricId));
        if(ca.mNotBeforeTime > latestNotBefore) latestNotBefore = ca.mNotBeforeTime;
    } else {
        ReturnErrorOnFailure(CheckSignedBy(node, root));
    }
    ReturnErrorOnFailure(CheckFabricBinding(root, fabricId));

    info = OperationalCertInfo();
    info.nodeId = nodeId;
    info.fabricId = fabricId;
    ReturnErrorOnFailure(node.mSubjectDN.GetCATs(info.cats));
    info.nocPublicKey = Crypto::P256PublicKey(node.mPublicKey);
    info.rootPublicKey = Crypto::P256PublicKey(root.mPublicKey);
    info.latestNotBefore = latestNotBefore;
    return CHIP_NO_ERROR;
}

// --- Extraction ------------------------------------------------------------------------------

namespace {

// Decodes into heap memory for the length of one call.
template <typename F>
CHIP_ERROR WithDecoded(const ByteSpan& chipCert, F&& use) {
    Platform::UniquePtr<ChipCertificateData> cert(Platform::New<ChipCertificateData>());
    VerifyOrReturnError(cert, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(DecodeChipCert(chipCert, *cert));
    return use(*cert);
}

} // namespace

CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ChipCertificateData& opcert, NodeId* nodeId, FabricId* fabricId) {
    CertType type;
    ReturnErrorOnFailure(opcert.mSubjectDN.GetCertType(type));
    VerifyOrReturnError(type == CertType::kNode, CHIP_ERROR_WRONG_CERT_TYPE);
    uint64_t node, fabric;
    ReturnErrorOnFailure(opcert.mSubjectDN.GetUnique(kDNTag_MatterNodeId, node));
    ReturnErrorOnFailure(opcert.mSubjectDN.GetUnique(kDNTag_MatterFabricId, fabric));
    if(nodeId) *nodeId = node;
    if(fabricId) *fabricId = fabric;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ByteSpan& opcert, NodeId* nodeId, FabricId* fabricId) {
    return WithDecoded(opcert, [&](const ChipCertificateData& cert) {
        return ExtractNodeIdFabricIdFromOpCert(cert, nodeId, fabricId);
    });
}

CHIP_ERROR ExtractCATsFromOpCert(const ByteSpan& opcert, CATValues& cats) {
    return WithDecoded(opcert, [&](const ChipCertificateData& cert) { return cert.mSubjectDN.GetCATs(cats); });
}

CHIP_ERROR ExtractPublicKeyFromChipCert(const ByteSpan& chipCert, Crypto::P256PublicKey& publicKey) {
    return WithDecoded(chipCert, [&](const ChipCertificateData& cert) {
        publicKey = Crypto::P256PublicKey(cert.mPublicKey);
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR ExtractSKIDFromChipCert(const ByteSpan& chipCert, MutableByteSpan& skid) {
    return WithDecoded(chipCert, [&](const ChipCertificateData& cert) {
        VerifyOrReturnError(cert.mCertFlags.Has(CertFlags::kExtPresent_SubjectKeyId), CHIP_ERROR_NOT_FOUND);
        return CopySpanToMutableSpan(ByteSpan(cert.mSubjectKeyId), skid);
    });
}

CHIP_ERROR ExtractNotBeforeFromChipCert(const ByteSpan& chipCert, uint32_t& notBefore) {
    return WithDecoded(chipCert, [&](const ChipCertificateData& cert) {
        notBefore = cert.mNotBeforeTime;
        return CHIP_NO_ERROR;
    });
}

} // namespace Credentials
} // namespace chip
