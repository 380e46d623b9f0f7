// The controller's side of CASE, for the tests: written from the message formats alone, so that
// our responder is checked against an independent initiator (and matter.js's messages where
// recorded). It keeps what it derived so a test can compare keys.
#pragma once

#include <cstring>
#include <vector>

#include "matter/core/CHIPEncoding.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/secure_channel/CASEMessages.h"

namespace case_testing {

using Bytes = std::vector<uint8_t>;
using namespace chip;

inline Bytes Hkdf(const Bytes& secret, const Bytes& salt, const char* info, size_t length) {
    Bytes out(length);
    Crypto::HKDF_sha hkdf;
    (void)hkdf.HKDF_SHA256(secret.data(), secret.size(), salt.data(), salt.size(), reinterpret_cast<const uint8_t*>(info),
                           strlen(info), out.data(), out.size());
    return out;
}

inline Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    (void)Crypto::Hash_SHA256(data.data(), data.size(), out.data());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes B(ByteSpan span) { return Bytes(span.data(), span.data() + span.size()); }

// AES-CCM with a 13-byte text nonce and a 16-byte tag appended; decryption checks and strips it.
inline Bytes Ccm(bool encrypt, const Bytes& key, const char* nonce, const Bytes& in, bool* ok = nullptr) {
    Crypto::Aes128KeyHandle handle;
    std::memcpy(handle.AsMutable<Crypto::Symmetric128BitsKeyByteArray>(), key.data(), 16);
    const auto* n = reinterpret_cast<const uint8_t*>(nonce);
    if(encrypt) {
        Bytes out(in.size() + 16);
        (void)Crypto::AES_CCM_encrypt(in.data(), in.size(), nullptr, 0, handle, n, 13, out.data(), out.data() + in.size(), 16);
        return out;
    }
    if(in.size() < 16) {
        if(ok) *ok = false;
        return {};
    }
    Bytes out(in.size() - 16);
    const bool good = Crypto::AES_CCM_decrypt(in.data(), out.size(), nullptr, 0, in.data() + out.size(), 16, handle, n, 13,
                                              out.data()) == CHIP_NO_ERROR;
    if(ok) *ok = good;
    return out;
}

struct Initiator {
    // Who the initiator is and whom it looks for.
    Bytes rcac, icac, noc;
    const Crypto::P256Keypair* opKey = nullptr;
    Bytes ipkEpochKey;
    FabricId fabricId = 0;
    NodeId peerNodeId = 0;
    uint16_t sessionId = 0x1234;

    // State of one handshake.
    Crypto::P256Keypair ephemeral;
    Bytes random, sigma1, sigma2, sigma3, secret, operationalIpk, resumptionId, sessionKeys;
    NodeId responderNodeId = 0;
    uint16_t responderSessionId = 0;

    Bytes RootPublicKey() const {
        Crypto::P256PublicKey key;
        (void)Credentials::ExtractPublicKeyFromChipCert(ByteSpan(rcac.data(), rcac.size()), key);
        return Bytes(key.ConstBytes(), key.ConstBytes() + 65);
    }

    Bytes OperationalIpk() const {
        Crypto::P256PublicKey root;
        (void)Credentials::ExtractPublicKeyFromChipCert(ByteSpan(rcac.data(), rcac.size()), root);
        CompressedFabricId compressed = 0;
        (void)Crypto::GenerateCompressedFabricId(root, fabricId, compressed);
        uint8_t key[16];
        (void)Credentials::GroupDataProvider::DeriveOperationalKey(ByteSpan(ipkEpochKey.data(), ipkEpochKey.size()),
                                                                   compressed, key);
        return Bytes(key, key + 16);
    }

    // Sigma1; with `resume`, the resumption id and secret of an earlier session.
    Bytes Sigma1(bool resume = false) {
        random = Bytes(32);
        (void)Crypto::DRBG_get_bytes(random.data(), random.size());
        (void)ephemeral.Initialize(Crypto::ECPKeyTarget::ECDH);
        operationalIpk = OperationalIpk();
        uint8_t node[8], fabric[8];
        Encoding::LittleEndian::Put64(fabric, fabricId);
        Encoding::LittleEndian::Put64(node, peerNodeId);
        const Bytes message = Cat({random, RootPublicKey(), Bytes(fabric, fabric + 8), Bytes(node, node + 8)});
        Bytes destination(32);
        Crypto::HMAC_sha hmac;
        (void)hmac.HMAC_SHA256(operationalIpk.data(), operationalIpk.size(), message.data(), message.size(),
                               destination.data(), destination.size());
        CASE::Sigma1 s1;
        s1.initiatorRandom = ByteSpan(random.data(), random.size());
        s1.initiatorSessionId = sessionId;
        s1.destinationId = ByteSpan(destination.data(), destination.size());
        s1.initiatorEphPubKey = ByteSpan(ephemeral.Pubkey().ConstBytes(), 65);
        s1.params.present = true;
        s1.params.mrp.idleRetransTimeout = 5000;
        Bytes mic;
        if(resume) {
            mic = Ccm(true, Hkdf(secret, Cat({random, resumptionId}), "Sigma1_Resume", 16), "NCASE_SigmaS1", {});
            s1.resumptionId = ByteSpan(resumptionId.data(), resumptionId.size());
            s1.initiatorResumeMIC = ByteSpan(mic.data(), mic.size());
        }
        sigma1 = Bytes(CASE::kMaxSigmaLength);
        MutableByteSpan out(sigma1.data(), sigma1.size());
        if(CASE::EncodeSigma1(s1, out) != CHIP_NO_ERROR) return {};
        sigma1.resize(out.size());
        return sigma1;
    }

    // Checks Sigma2 as a controller does (decryption, the device's chain, its signature) and
    // writes Sigma3; empty when Sigma2 does not hold up.
    Bytes Sigma3(const Bytes& received, const Bytes& ownNocOverride = {}, bool spoilSignature = false) {
        sigma2 = received;
        CASE::Sigma2 s2;
        if(CASE::ParseSigma2(ByteSpan(sigma2.data(), sigma2.size()), s2) != CHIP_NO_ERROR) return {};
        responderSessionId = s2.responderSessionId;
        const Bytes responderEph = B(s2.responderEphPubKey);
        Crypto::P256ECDHDerivedSecret shared;
        if(ephemeral.ECDH_derive_secret(Crypto::P256PublicKey(FixedByteSpan<65>(responderEph.data())), shared) !=
           CHIP_NO_ERROR) {
            return {};
        }
        secret = Bytes(shared.ConstBytes(), shared.ConstBytes() + shared.Length());
        const Bytes s2k = Hkdf(secret, Cat({operationalIpk, B(s2.responderRandom), responderEph, Sha256(sigma1)}), "Sigma2", 16);
        bool ok = false;
        const Bytes tbe2 = Ccm(false, s2k, "NCASE_Sigma2N", B(s2.encrypted2), &ok);
        CASE::TBEData data;
        if(!ok || CASE::ParseTBEData(ByteSpan(tbe2.data(), tbe2.size()), true, data) != CHIP_NO_ERROR) return {};
        Credentials::OperationalCertInfo device;
        if(Credentials::VerifyOperationalCertChain(data.noc, data.icac, ByteSpan(rcac.data(), rcac.size()), {}, device) !=
               CHIP_NO_ERROR ||
           device.fabricId != fabricId) {
            return {};
        }
        responderNodeId = device.nodeId;
        Bytes tbs2(CASE::kMaxSigmaLength);
        MutableByteSpan tbs2Span(tbs2.data(), tbs2.size());
        (void)CASE::EncodeTBSData(data.noc, data.icac, s2.responderEphPubKey, ByteSpan(ephemeral.Pubkey().ConstBytes(), 65),
                                  tbs2Span);
        Crypto::P256ECDSASignature signature;
        std::memcpy(signature.Bytes(), data.signature.data(), 64);
        (void)signature.SetLength(64);
        if(device.nocPublicKey.ECDSA_validate_msg_signature(tbs2Span.data(), tbs2Span.size(), signature) != CHIP_NO_ERROR) {
            return {};
        }
        resumptionId = B(data.resumptionId);

        const Bytes& ownNoc = ownNocOverride.empty() ? noc : ownNocOverride;
        Bytes tbs3(CASE::kMaxSigmaLength);
        MutableByteSpan tbs3Span(tbs3.data(), tbs3.size());
        (void)CASE::EncodeTBSData(ByteSpan(ownNoc.data(), ownNoc.size()), ByteSpan(icac.data(), icac.size()),
                                  ByteSpan(ephemeral.Pubkey().ConstBytes(), 65), s2.responderEphPubKey, tbs3Span);
        Crypto::P256ECDSASignature own;
        (void)opKey->ECDSA_sign_msg(tbs3Span.data(), tbs3Span.size(), own);
        if(spoilSignature) own.Bytes()[5] ^= 0x01;
        CASE::TBEData tbe3;
        tbe3.noc = ByteSpan(ownNoc.data(), ownNoc.size());
        tbe3.icac = ByteSpan(icac.data(), icac.size());
        tbe3.signature = ByteSpan(own.ConstBytes(), 64);
        Bytes plain(CASE::kMaxSigmaLength);
        MutableByteSpan plainSpan(plain.data(), plain.size());
        (void)CASE::EncodeTBEData(tbe3, plainSpan);
        plain.resize(plainSpan.size());
        const Bytes s3k = Hkdf(secret, Cat({operationalIpk, Sha256(Cat({sigma1, sigma2}))}), "Sigma3", 16);
        const Bytes encrypted = Ccm(true, s3k, "NCASE_Sigma3N", plain);
        CASE::Sigma3 s3;
        s3.encrypted3 = ByteSpan(encrypted.data(), encrypted.size());
        sigma3 = Bytes(CASE::kMaxSigmaLength);
        MutableByteSpan out(sigma3.data(), sigma3.size());
        (void)CASE::EncodeSigma3(s3, out);
        sigma3.resize(out.size());
        sessionKeys = Hkdf(secret, Cat({operationalIpk, Sha256(Cat({sigma1, sigma2, sigma3}))}), "SessionKeys", 48);
        return sigma3;
    }

    // Checks a Sigma2Resume against the secret this side kept; the session keys on success.
    bool Resumed(const Bytes& received) {
        CASE::Sigma2Resume s2;
        if(CASE::ParseSigma2Resume(ByteSpan(received.data(), received.size()), s2) != CHIP_NO_ERROR) return false;
        const Bytes mic = Ccm(true, Hkdf(secret, Cat({random, B(s2.resumptionId)}), "Sigma2_Resume", 16), "NCASE_SigmaS2", {});
        if(mic != B(s2.sigma2ResumeMIC)) return false;
        responderSessionId = s2.responderSessionId;
        sessionKeys = Hkdf(secret, Cat({random, resumptionId}), "SessionResumptionKeys", 48);
        resumptionId = B(s2.resumptionId);
        return true;
    }
};

} // namespace case_testing
