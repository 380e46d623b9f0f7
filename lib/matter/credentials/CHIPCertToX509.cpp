// The X.509 DER form of a decoded certificate: what its issuer signed.
#include <cstring>

#include "matter/core/CHIPMem.h"
#include "matter/credentials/ASN1Writer.h"
#include "matter/credentials/CHIPCert.h"

namespace chip::Credentials {

using ASN1::ASN1Writer;

namespace {

// Object identifiers, as their DER content bytes.
constexpr uint8_t kOID_ECDSAWithSHA256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOID_ECPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOID_Prime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOID_DomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
// 2.5.4.x, by DN tag 1 to 15: CN, surname, serialNumber, C, L, ST, O, OU, title, name,
// givenName, initials, generationQualifier, dnQualifier, pseudonym.
constexpr uint8_t kX520AttributeNumbers[] = {3, 4, 5, 6, 7, 8, 10, 11, 12, 41, 42, 43, 44, 46, 65};
// 1.3.6.1.4.1.37244.1.x, x = DN tag - 16 (node id, firmware signing id, ICAC id, RCAC id,
// fabric id, CASE authenticated tag).
constexpr uint8_t kOID_MatterAttributePrefix[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01};
// 2.5.29.x
constexpr uint8_t kExt_BasicConstraints = 19, kExt_KeyUsage = 15, kExt_ExtendedKeyUsage = 37, kExt_SubjectKeyId = 14,
                  kExt_AuthorityKeyId = 35;
// 1.3.6.1.5.5.7.3.x, by extended key usage number 1 to 6.
constexpr uint8_t kOID_KeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
constexpr uint8_t kKeyPurposeNumbers[] = {1, 2, 3, 4, 8, 9};

void PutOID(ASN1Writer& writer, ByteSpan prefix, uint8_t last) {
    uint8_t oid[16];
    std::memcpy(oid, prefix.data(), prefix.size());
    oid[prefix.size()] = last;
    writer.PutElement(ASN1::kTag_ObjectId, oid, prefix.size() + 1);
}

void PutX520OID(ASN1Writer& writer, uint8_t number) {
    constexpr uint8_t prefix[] = {0x55, 0x04};
    PutOID(writer, ByteSpan(prefix), number);
}

void PutExtensionOID(ASN1Writer& writer, uint8_t number) {
    constexpr uint8_t prefix[] = {0x55, 0x1D};
    PutOID(writer, ByteSpan(prefix), number);
}

void PutName(ASN1Writer& writer, const ChipDN& dn) {
    writer.StartConstructed(ASN1::kTag_Sequence);
    for(uint8_t i = 0; i < dn.RDNCount(); i++) {
        const ChipRDN& rdn = dn.RDN(i);
        writer.StartConstructed(ASN1::kTag_Set);
        writer.StartConstructed(ASN1::kTag_Sequence);
        if(rdn.IsMatterId()) {
            PutOID(writer, ByteSpan(kOID_MatterAttributePrefix), uint8_t(rdn.mTag - 16));
            // Identifiers as upper-case hex: 16 digits, a CASE authenticated tag 8.
            const size_t digits = rdn.mTag == kDNTag_MatterCASEAuthTag ? 8 : 16;
            uint8_t hex[16];
            for(size_t i = 0; i < digits; i++) hex[i] = uint8_t("0123456789ABCDEF"[(rdn.mChipVal >> (4 * (digits - 1 - i))) & 0xF]);
            writer.PutElement(ASN1::kTag_UTF8String, hex, digits);
        } else {
            const uint8_t base = uint8_t(rdn.mTag & ~kDNTag_PrintableStringFlag);
            uint8_t stringTag = (rdn.mTag & kDNTag_PrintableStringFlag) ? ASN1::kTag_PrintableString : ASN1::kTag_UTF8String;
            if(base == kDNTag_DomainComponent) {
                writer.PutElement(ASN1::kTag_ObjectId, ByteSpan(kOID_DomainComponent));
                stringTag = ASN1::kTag_IA5String;
            } else {
                PutX520OID(writer, kX520AttributeNumbers[base - 1]);
            }
            writer.PutElement(stringTag, reinterpret_cast<const uint8_t*>(rdn.mString.data()), rdn.mString.size());
        }
        writer.EndConstructed();
        writer.EndConstructed();
    }
    writer.EndConstructed();
}

// UTCTime through 2049, GeneralizedTime from 2050 on; no expiry is 99991231235959Z.
void PutTime(ASN1Writer& writer, uint32_t chipEpochTime, bool isNotAfter) {
    if(isNotAfter && chipEpochTime == kNullCertTime) {
        writer.PutElement(ASN1::kTag_GeneralizedTime, reinterpret_cast<const uint8_t*>("99991231235959Z"), 15);
        return;
    }
    const CalendarTime t = ChipEpochToCalendarTime(chipEpochTime);
    const bool utc = t.year < 2050;
    uint8_t text[15];
    size_t n = 0;
    auto digits = [&](unsigned value, unsigned count) {
        for(unsigned i = count; i-- > 0; value /= 10) text[n + i] = uint8_t('0' + value % 10);
        n += count;
    };
    if(utc) {
        digits(t.year % 100, 2);
    } else {
        digits(t.year, 4);
    }
    for(unsigned field : {unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second)}) {
        digits(field, 2);
    }
    text[n++] = 'Z';
    writer.PutElement(utc ? ASN1::kTag_UTCTime : ASN1::kTag_GeneralizedTime, text, n);
}

// One extension: its OID, TRUE when critical, and its value wrapped in an OCTET STRING.
template <typename F>
void PutExtension(ASN1Writer& writer, uint8_t number, bool critical, F&& value) {
    writer.StartConstructed(ASN1::kTag_Sequence);
    PutExtensionOID(writer, number);
    if(critical) writer.PutBoolean(true);
    writer.StartEncapsulated(ASN1::kTag_OctetString);
    value();
    writer.EndEncapsulated();
    writer.EndConstructed();
}

void PutExtensions(ASN1Writer& writer, const ChipCertificateData& cert) {
    uint8_t future = 0;
    writer.StartConstructed(ASN1::ContextConstructed(3));
    writer.StartConstructed(ASN1::kTag_Sequence);
    for(uint8_t i = 0; i < cert.mExtensionCount; i++) {
        switch(cert.mExtensionOrder[i]) {
        case CertExtension::kBasicConstraints:
            PutExtension(writer, kExt_BasicConstraints, true, [&] {
                writer.StartConstructed(ASN1::kTag_Sequence);
                if(cert.mCertFlags.Has(CertFlags::kIsCA)) writer.PutBoolean(true);
                if(cert.mCertFlags.Has(CertFlags::kPathLenConstraintPresent)) writer.PutInteger(cert.mPathLenConstraint);
                writer.EndConstructed();
            });
            break;
        case CertExtension::kKeyUsage:
            PutExtension(writer, kExt_KeyUsage, true, [&] { writer.PutNamedBits(cert.mKeyUsageFlags.Raw()); });
            break;
        case CertExtension::kExtendedKeyUsage:
            PutExtension(writer, kExt_ExtendedKeyUsage, true, [&] {
                writer.StartConstructed(ASN1::kTag_Sequence);
                for(uint8_t k = 0; k < cert.mKeyPurposeCount; k++) {
                    PutOID(writer, ByteSpan(kOID_KeyPurposePrefix), kKeyPurposeNumbers[cert.mKeyPurposeOrder[k] - 1]);
                }
                writer.EndConstructed();
            });
            break;
        case CertExtension::kSubjectKeyId:
            PutExtension(writer, kExt_SubjectKeyId, false,
                         [&] { writer.PutElement(ASN1::kTag_OctetString, ByteSpan(cert.mSubjectKeyId)); });
            break;
        case CertExtension::kAuthorityKeyId:
            PutExtension(writer, kExt_AuthorityKeyId, false, [&] {
                writer.StartConstructed(ASN1::kTag_Sequence);
                writer.PutElement(ASN1::ContextPrimitive(0), ByteSpan(cert.mAuthKeyId));
                writer.EndConstructed();
            });
            break;
        case CertExtension::kFutureExtension:
            writer.PutRaw(cert.mFutureExtensions[future++]);
            break;
        }
    }
    writer.EndConstructed();
    writer.EndConstructed();
}

void PutTBS(ASN1Writer& writer, const ChipCertificateData& cert) {
    writer.StartConstructed(ASN1::kTag_Sequence);
    writer.StartConstructed(ASN1::ContextConstructed(0));
    writer.PutInteger(2); // v3
    writer.EndConstructed();
    writer.PutIntegerBytes(cert.mSerialNumber);
    writer.StartConstructed(ASN1::kTag_Sequence);
    writer.PutElement(ASN1::kTag_ObjectId, ByteSpan(kOID_ECDSAWithSHA256));
    writer.EndConstructed();
    PutName(writer, cert.mIssuerDN);
    writer.StartConstructed(ASN1::kTag_Sequence);
    PutTime(writer, cert.mNotBeforeTime, false);
    PutTime(writer, cert.mNotAfterTime, true);
    writer.EndConstructed();
    PutName(writer, cert.mSubjectDN);
    writer.StartConstructed(ASN1::kTag_Sequence);
    writer.StartConstructed(ASN1::kTag_Sequence);
    writer.PutElement(ASN1::kTag_ObjectId, ByteSpan(kOID_ECPublicKey));
    writer.PutElement(ASN1::kTag_ObjectId, ByteSpan(kOID_Prime256v1));
    writer.EndConstructed();
    writer.StartEncapsulated(ASN1::kTag_BitString);
    writer.PutRaw(ByteSpan(cert.mPublicKey));
    writer.EndEncapsulated();
    writer.EndConstructed();
    if(cert.mExtensionCount > 0) PutExtensions(writer, cert);
    writer.EndConstructed();
}

} // namespace

CalendarTime ChipEpochToCalendarTime(uint32_t chipEpochSeconds) {
    CalendarTime t{};
    uint32_t days = chipEpochSeconds / 86400;
    uint32_t rest = chipEpochSeconds % 86400;
    t.hour = uint8_t(rest / 3600);
    t.minute = uint8_t(rest % 3600 / 60);
    t.second = uint8_t(rest % 60);
    // Civil date from days since 2000-01-01, counted from 0000-03-01 so leap days fall last.
    const uint32_t z = days + 730425; // days from 0000-03-01 to 2000-01-01
    const uint32_t era = z / 146097;
    const uint32_t doe = z - era * 146097;
    const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint32_t mp = (5 * doy + 2) / 153;
    t.day = uint8_t(doy - (153 * mp + 2) / 5 + 1);
    t.month = uint8_t(mp < 10 ? mp + 3 : mp - 9);
    t.year = uint16_t(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

CHIP_ERROR EncodeX509TBS(const ChipCertificateData& cert, MutableByteSpan& tbs) {
    ASN1Writer writer;
    writer.Init(tbs);
    PutTBS(writer, cert);
    ReturnErrorOnFailure(writer.Status());
    tbs.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConvertChipCertToX509Cert(const ByteSpan& chipCert, MutableByteSpan& x509Cert) {
    Platform::UniquePtr<ChipCertificateData> cert(Platform::New<ChipCertificateData>());
    VerifyOrReturnError(cert, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(DecodeChipCert(chipCert, *cert));

    uint8_t derSignature[Crypto::kMax_ECDSA_Signature_Length_Der];
    MutableByteSpan derSignatureSpan(derSignature);
    ReturnErrorOnFailure(
        Crypto::EcdsaRawSignatureToAsn1(Crypto::kP256_FE_Length, ByteSpan(cert->mSignature), derSignatureSpan));

    ASN1Writer writer;
    writer.Init(x509Cert);
    writer.StartConstructed(ASN1::kTag_Sequence);
    PutTBS(writer, *cert);
    writer.StartConstructed(ASN1::kTag_Sequence);
    writer.PutElement(ASN1::kTag_ObjectId, ByteSpan(kOID_ECDSAWithSHA256));
    writer.EndConstructed();
    writer.StartEncapsulated(ASN1::kTag_BitString);
    writer.PutRaw(derSignatureSpan);
    writer.EndEncapsulated();
    writer.EndConstructed();
    ReturnErrorOnFailure(writer.Status());
    x509Cert.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

} // namespace chip::Credentials
