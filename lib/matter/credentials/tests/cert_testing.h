// Certificates made in the tests: a small issuer that writes Matter TLV certificates field by
// field and signs their X.509 form with a key of the test's (our own encoder's output is
// checked against matter.js's elsewhere), and keys from fixed private scalars.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_csr.h>

#include "matter/core/TLVWriter.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace cert_testing {

using Bytes = std::vector<uint8_t>;

// A DN attribute: a Matter identifier (tag 17 to 22) or a text (tag 1 to 16, 0x80 for printable).
struct Attr {
    uint8_t tag;
    uint64_t value = 0;
    std::string text = {};
};

struct CertSpec {
    Bytes serial = {0x01};
    std::vector<Attr> issuer;
    std::vector<Attr> subject;
    uint32_t notBefore = 800000000;
    uint32_t notAfter = 0;
    Bytes publicKey; // 65 bytes
    bool isCA = false;
    std::optional<uint8_t> pathLen;
    uint16_t keyUsage = 0x0001;
    std::vector<uint8_t> extendedKeyUsage = {2, 1};
    Bytes subjectKeyId = Bytes(20, 0x11);
    Bytes authorityKeyId = Bytes(20, 0x22);
    Bytes futureExtension; // an Extension in DER, when set
    bool omitBasicConstraints = false;
};

inline Bytes Span(chip::ByteSpan span) { return Bytes(span.data(), span.data() + span.size()); }

// A key pair from a fixed private scalar; its public half computed by the host's Mbed TLS.
inline bool LoadKey(chip::Crypto::P256Keypair& key, const Bytes& privateKey) {
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    chip::Crypto::P256SerializedKeypair serialized;
    size_t length = 0;
    bool ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_mpi_read_binary(&d, privateKey.data(), privateKey.size()) == 0 &&
              mbedtls_ecp_mul(&group, &q, &d, &group.G, nullptr, nullptr) == 0 &&
              mbedtls_ecp_point_write_binary(&group, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, serialized.Bytes(),
                                             chip::Crypto::kP256_PublicKey_Length) == 0;
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    if(!ok) return false;
    std::memcpy(serialized.Bytes() + chip::Crypto::kP256_PublicKey_Length, privateKey.data(), privateKey.size());
    (void)serialized.SetLength(chip::Crypto::kP256_PublicKey_Length + chip::Crypto::kP256_PrivateKey_Length);
    return key.Deserialize(serialized) == CHIP_NO_ERROR;
}

inline Bytes PublicKeyOf(const chip::Crypto::P256Keypair& key) {
    return Bytes(key.Pubkey().ConstBytes(), key.Pubkey().ConstBytes() + chip::Crypto::kP256_PublicKey_Length);
}

// SHA-1 would be the usual key identifier; any 20 bytes tied to the key serve the tests.
inline Bytes KeyIdOf(const chip::Crypto::P256Keypair& key) {
    uint8_t hash[32];
    (void)chip::Crypto::Hash_SHA256(key.Pubkey().ConstBytes(), chip::Crypto::kP256_PublicKey_Length, hash);
    return Bytes(hash, hash + 20);
}

inline void WriteDN(chip::TLV::TLVWriter& writer, uint8_t tag, const std::vector<Attr>& dn) {
    using namespace chip::TLV;
    TLVType outer;
    (void)writer.StartContainer(ContextTag(tag), kTLVType_List, outer);
    for(const Attr& attr : dn) {
        if(attr.tag >= 17 && attr.tag <= 22) {
            (void)writer.Put(ContextTag(attr.tag), attr.value);
        } else {
            (void)writer.PutString(ContextTag(attr.tag), attr.text.data(), attr.text.size());
        }
    }
    (void)writer.EndContainer(outer);
}

// The TLV certificate of `spec`, signed by `signer`.
inline Bytes Issue(const CertSpec& spec, const chip::Crypto::P256Keypair& signer) {
    using namespace chip;
    using namespace chip::TLV;
    Bytes out(chip::Credentials::kMaxCHIPCertLength + 200);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    TLVType outer, list;
    (void)writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    (void)writer.Put(ContextTag(1), ByteSpan(spec.serial.data(), spec.serial.size()));
    (void)writer.Put(ContextTag(2), uint8_t(1));
    WriteDN(writer, 3, spec.issuer);
    (void)writer.Put(ContextTag(4), spec.notBefore);
    (void)writer.Put(ContextTag(5), spec.notAfter);
    WriteDN(writer, 6, spec.subject);
    (void)writer.Put(ContextTag(7), uint8_t(1));
    (void)writer.Put(ContextTag(8), uint8_t(1));
    (void)writer.Put(ContextTag(9), ByteSpan(spec.publicKey.data(), spec.publicKey.size()));
    (void)writer.StartContainer(ContextTag(10), kTLVType_List, list);
    if(!spec.omitBasicConstraints) {
        TLVType bc;
        (void)writer.StartContainer(ContextTag(1), kTLVType_Structure, bc);
        (void)writer.Put(ContextTag(1), spec.isCA);
        if(spec.pathLen) (void)writer.Put(ContextTag(2), *spec.pathLen);
        (void)writer.EndContainer(bc);
    }
    (void)writer.Put(ContextTag(2), spec.keyUsage);
    if(!spec.extendedKeyUsage.empty()) {
        TLVType eku;
        (void)writer.StartContainer(ContextTag(3), kTLVType_Array, eku);
        for(uint8_t purpose : spec.extendedKeyUsage) (void)writer.Put(AnonymousTag(), purpose);
        (void)writer.EndContainer(eku);
    }
    (void)writer.Put(ContextTag(4), ByteSpan(spec.subjectKeyId.data(), spec.subjectKeyId.size()));
    (void)writer.Put(ContextTag(5), ByteSpan(spec.authorityKeyId.data(), spec.authorityKeyId.size()));
    if(!spec.futureExtension.empty()) {
        (void)writer.Put(ContextTag(6), ByteSpan(spec.futureExtension.data(), spec.futureExtension.size()));
    }
    (void)writer.EndContainer(list);
    const Bytes placeholder(64, 0);
    (void)writer.Put(ContextTag(11), ByteSpan(placeholder.data(), placeholder.size()));
    (void)writer.EndContainer(outer);
    out.resize(writer.GetLengthWritten());

    // Sign the rebuilt X.509 form; the signature is the last element (64 bytes, then the end).
    chip::Credentials::ChipCertificateData data;
    if(chip::Credentials::DecodeChipCert(ByteSpan(out.data(), out.size()), data) != CHIP_NO_ERROR) return {};
    Bytes tbs(chip::Credentials::kMaxDERCertLength);
    MutableByteSpan tbsSpan(tbs.data(), tbs.size());
    if(chip::Credentials::EncodeX509TBS(data, tbsSpan) != CHIP_NO_ERROR) return {};
    chip::Crypto::P256ECDSASignature signature;
    if(signer.ECDSA_sign_msg(tbsSpan.data(), tbsSpan.size(), signature) != CHIP_NO_ERROR) return {};
    std::memcpy(out.data() + out.size() - 65, signature.ConstBytes(), 64);
    return out;
}

// The public key a CSR asks to be certified, after checking its signature with the host's Mbed TLS.
inline Bytes CsrPublicKey(chip::ByteSpan csr) {
    mbedtls_x509_csr parsed;
    mbedtls_x509_csr_init(&parsed);
    Bytes key;
    if(mbedtls_x509_csr_parse_der(&parsed, csr.data(), csr.size()) == 0) {
        uint8_t hash[32];
        (void)chip::Crypto::Hash_SHA256(parsed.cri.p, parsed.cri.len, hash);
        if(mbedtls_pk_verify(&parsed.pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), parsed.sig.p, parsed.sig.len) == 0) {
            const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(parsed.pk);
            key.resize(65);
            size_t length = 0;
            if(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, key.data(),
                                              key.size()) != 0) {
                key.clear();
            }
        }
    }
    mbedtls_x509_csr_free(&parsed);
    return key;
}

// A root, an intermediate and node certificates of one fabric, on fresh keys.
struct TestCA {
    chip::Crypto::P256Keypair rootKey, icaKey;
    uint64_t rcacId = 0xCA0001, icacId = 0xCA0002;
    uint64_t fabricId;
    Bytes rcac, icac;

    explicit TestCA(uint64_t fabric, bool withIcac = true) : fabricId(fabric) {
        (void)rootKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        (void)icaKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        rcac = Issue(RootSpec(), rootKey);
        if(withIcac) icac = Issue(IcaSpec(), rootKey);
    }
    CertSpec RootSpec() const {
        CertSpec spec;
        spec.issuer = spec.subject = {{20, rcacId}};
        spec.publicKey = PublicKeyOf(rootKey);
        spec.isCA = true;
        spec.keyUsage = 0x0060;
        spec.extendedKeyUsage = {};
        spec.subjectKeyId = spec.authorityKeyId = KeyIdOf(rootKey);
        return spec;
    }
    CertSpec IcaSpec() const {
        CertSpec spec = RootSpec();
        spec.serial = {0x02};
        spec.subject = {{19, icacId}};
        spec.publicKey = PublicKeyOf(icaKey);
        spec.subjectKeyId = KeyIdOf(icaKey);
        return spec;
    }
    CertSpec NocSpec(const Bytes& publicKey, uint64_t nodeId, std::vector<uint32_t> cats = {}) const {
        CertSpec spec;
        spec.serial = {0x03};
        spec.issuer = icac.empty() ? std::vector<Attr>{{20, rcacId}} : std::vector<Attr>{{19, icacId}};
        spec.subject = {{17, nodeId}, {21, fabricId}};
        for(uint32_t cat : cats) spec.subject.push_back({22, cat});
        spec.publicKey = publicKey;
        spec.subjectKeyId = Bytes(20, 0x33);
        spec.authorityKeyId = KeyIdOf(icac.empty() ? rootKey : icaKey);
        return spec;
    }
    const chip::Crypto::P256Keypair& NocSigner() const { return icac.empty() ? rootKey : icaKey; }
    Bytes Noc(const Bytes& publicKey, uint64_t nodeId, std::vector<uint32_t> cats = {}) const {
        return Issue(NocSpec(publicKey, nodeId, std::move(cats)), NocSigner());
    }
};

} // namespace cert_testing
