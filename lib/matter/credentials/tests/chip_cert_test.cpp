// Operational certificates: matter.js's chains decode, rebuild into exactly the DER matter.js
// signs (and that the host's Mbed TLS verifies as X.509), validate as chains, and give their
// node, fabric and tags; tampered, mis-flagged, expired and malformed ones are refused.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/tests/cert_testing.h"
#include "matter/credentials/tests/matterjs_certs.h"

namespace {

using namespace chip;
using namespace chip::Credentials;
using namespace cert_testing;
using crypto_testing::Booted;
using crypto_testing::Hex;

ByteSpan S(const Bytes& bytes) { return ByteSpan(bytes.data(), bytes.size()); }

Bytes ToDer(const Bytes& tlv) {
    Bytes der(kMaxDERCertLength);
    MutableByteSpan span(der.data(), der.size());
    EXPECT_EQ(ConvertChipCertToX509Cert(S(tlv), span), CHIP_NO_ERROR);
    der.resize(span.size());
    return der;
}

struct MatterJsCert {
    const char* name;
    const char* tlv;
    const char* der;
};

const MatterJsCert kMatterJsCerts[] = {
    {"icac chain root", matterjs_certs::icac_chain::kRcac, matterjs_certs::icac_chain::kRcacDer},
    {"icac chain intermediate", matterjs_certs::icac_chain::kIcac, matterjs_certs::icac_chain::kIcacDer},
    {"icac chain device NOC", matterjs_certs::icac_chain::kNoc, matterjs_certs::icac_chain::kNocDer},
    {"icac chain controller NOC with CATs", matterjs_certs::icac_chain::kCtlNoc, matterjs_certs::icac_chain::kCtlNocDer},
    {"root chain root", matterjs_certs::root_chain::kRcac, matterjs_certs::root_chain::kRcacDer},
    {"root chain NOC", matterjs_certs::root_chain::kNoc, matterjs_certs::root_chain::kNocDer},
    {"root without expiry, path length, fabric id", matterjs_certs::root_forever::kRcac,
     matterjs_certs::root_forever::kRcacDer},
};

TEST(ChipCert, MatterJsCertificatesRebuildIntoTheirOwnDer) {
    Booted([] {
        for(const MatterJsCert& cert : kMatterJsCerts) {
            SCOPED_TRACE(cert.name);
            EXPECT_EQ(ToDer(Hex(cert.tlv)), Hex(cert.der));
        }
    });
}

// An independent reader of X.509 takes our DER and checks every signature of the chain.
TEST(ChipCert, HostMbedTlsVerifiesTheRebuiltChains) {
    Booted([] {
        struct Chain {
            const char* name;
            std::vector<const char*> leafFirst;
        } chains[] = {
            {"with intermediate",
             {matterjs_certs::icac_chain::kCtlNoc, matterjs_certs::icac_chain::kIcac, matterjs_certs::icac_chain::kRcac}},
            {"root only", {matterjs_certs::root_chain::kNoc, matterjs_certs::root_chain::kRcac}},
            {"self-signed root without expiry", {matterjs_certs::root_forever::kRcac}},
        };
        for(const Chain& chain : chains) {
            SCOPED_TRACE(chain.name);
            mbedtls_x509_crt certs, trust;
            mbedtls_x509_crt_init(&certs);
            mbedtls_x509_crt_init(&trust);
            for(size_t i = 0; i < chain.leafFirst.size(); i++) {
                Bytes der = ToDer(Hex(chain.leafFirst[i]));
                mbedtls_x509_crt* into = i + 1 == chain.leafFirst.size() ? &trust : &certs;
                ASSERT_EQ(mbedtls_x509_crt_parse_der(into, der.data(), der.size()), 0);
                if(into == &trust && chain.leafFirst.size() == 1) {
                    ASSERT_EQ(mbedtls_x509_crt_parse_der(&certs, der.data(), der.size()), 0);
                }
            }
            uint32_t flags = 0;
            EXPECT_EQ(mbedtls_x509_crt_verify(&certs, &trust, nullptr, nullptr, &flags, nullptr, nullptr), 0)
                << std::hex << flags;
            mbedtls_x509_crt_free(&certs);
            mbedtls_x509_crt_free(&trust);
        }
    });
}

TEST(ChipCert, MatterJsChainsValidateAndNameTheNode) {
    Booted([] {
        namespace I = matterjs_certs::icac_chain;
        OperationalCertInfo info;
        ASSERT_EQ(VerifyOperationalCertChain(S(Hex(I::kCtlNoc)), S(Hex(I::kIcac)), S(Hex(I::kRcac)), {}, info),
                  CHIP_NO_ERROR);
        EXPECT_EQ(info.nodeId, 0x000000000001B669u);
        EXPECT_EQ(info.fabricId, 0x2906C908D115D362u);
        CATValues expected;
        expected.values[0] = 0x00010001;
        expected.values[1] = 0xABCD0002;
        EXPECT_TRUE(info.cats == expected);
        // The root's key follows its element header 30 09 41.
        const Bytes rcac = Hex(I::kRcac), keyHeader = {0x30, 0x09, 0x41};
        const auto key = std::search(rcac.begin(), rcac.end(), keyHeader.begin(), keyHeader.end()) + 3;
        EXPECT_EQ(Bytes(info.rootPublicKey.ConstBytes(), info.rootPublicKey.ConstBytes() + 65), Bytes(key, key + 65));

        ASSERT_EQ(VerifyOperationalCertChain(S(Hex(I::kNoc)), S(Hex(I::kIcac)), S(Hex(I::kRcac)), {}, info),
                  CHIP_NO_ERROR);
        EXPECT_EQ(info.nodeId, 0xDEDEDEDE00010001u);
        EXPECT_EQ(info.cats.GetNumTagsPresent(), 0u);
        EXPECT_EQ(Bytes(info.nocPublicKey.ConstBytes(), info.nocPublicKey.ConstBytes() + 65), Hex(I::kNocKeyPublic));

        namespace R = matterjs_certs::root_chain;
        ASSERT_EQ(VerifyOperationalCertChain(S(Hex(R::kNoc)), ByteSpan(), S(Hex(R::kRcac)), {}, info), CHIP_NO_ERROR);
        EXPECT_EQ(info.nodeId, 2u);
        EXPECT_EQ(info.fabricId, 1u);

        EXPECT_EQ(ValidateChipRCAC(S(Hex(matterjs_certs::root_forever::kRcac)), {}), CHIP_NO_ERROR);

        NodeId node = 0;
        FabricId fabric = 0;
        EXPECT_EQ(ExtractNodeIdFabricIdFromOpCert(S(Hex(I::kNoc)), &node, &fabric), CHIP_NO_ERROR);
        EXPECT_EQ(node, 0xDEDEDEDE00010001u);
        EXPECT_EQ(fabric, 0x2906C908D115D362u);
        EXPECT_EQ(ExtractNodeIdFabricIdFromOpCert(S(Hex(I::kIcac)), &node, &fabric), CHIP_ERROR_WRONG_CERT_TYPE);
    });
}

// The chain a test changed in one place, and what validation says.
struct Tamper {
    const char* name;
    std::function<void(Bytes& noc, Bytes& icac, Bytes& rcac)> change;
    CHIP_ERROR expected;
};

TEST(ChipCert, TamperedMatterJsChainsAreRefused) {
    Booted([] {
        namespace I = matterjs_certs::icac_chain;
        auto flip = [](Bytes& cert, size_t fromEnd) { cert[cert.size() - fromEnd] ^= 0x01; };
        // The node id's low byte: after the subject's 64-bit node id element (27 11).
        const Bytes noc = Hex(I::kNoc), nodeIdTag = {0x27, 0x11};
        const size_t nodeIdAt = size_t(std::search(noc.begin(), noc.end(), nodeIdTag.begin(), nodeIdTag.end()) - noc.begin()) + 2;
        const Tamper cases[] = {
            {"bit of the NOC's signature", [&](Bytes& noc, Bytes&, Bytes&) { flip(noc, 10); }, CHIP_ERROR_INVALID_SIGNATURE},
            {"bit of the intermediate's signature", [&](Bytes&, Bytes& icac, Bytes&) { flip(icac, 10); },
             CHIP_ERROR_INVALID_SIGNATURE},
            {"bit of the root's signature", [&](Bytes&, Bytes&, Bytes& rcac) { flip(rcac, 10); }, CHIP_ERROR_INVALID_SIGNATURE},
            {"node id changed", [&](Bytes& noc, Bytes&, Bytes&) { noc[nodeIdAt] ^= 0x01; }, CHIP_ERROR_INVALID_SIGNATURE},
            {"intermediate left out", [&](Bytes&, Bytes& icac, Bytes&) { icac.clear(); }, CHIP_ERROR_CA_CERT_NOT_FOUND},
            {"another fabric's root",
             [&](Bytes&, Bytes&, Bytes& rcac) { rcac = Hex(matterjs_certs::root_chain::kRcac); },
             CHIP_ERROR_CA_CERT_NOT_FOUND},
            {"intermediate as NOC", [&](Bytes& noc, Bytes& icac, Bytes&) { noc = icac; }, CHIP_ERROR_WRONG_CERT_TYPE},
            {"NOC as intermediate", [&](Bytes& noc, Bytes& icac, Bytes&) { icac = noc; }, CHIP_ERROR_WRONG_CERT_TYPE},
            {"NOC as root", [&](Bytes& noc, Bytes&, Bytes& rcac) { rcac = noc; }, CHIP_ERROR_WRONG_CERT_TYPE},
            {"byte after the NOC", [&](Bytes& noc, Bytes&, Bytes&) { noc.push_back(0x18); }, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"NOC cut short", [&](Bytes& noc, Bytes&, Bytes&) { noc.resize(noc.size() - 2); }, CHIP_ERROR_TLV_UNDERRUN},
        };
        for(const Tamper& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes noc = Hex(I::kNoc), icac = Hex(I::kIcac), rcac = Hex(I::kRcac);
            c.change(noc, icac, rcac);
            OperationalCertInfo info;
            EXPECT_EQ(VerifyOperationalCertChain(S(noc), S(icac), S(rcac), {}, info), c.expected);
        }
    });
}

// Validity against the device's idea of now: with only a last known good time, an expiry before
// it is refused and notBefore is not held against the chain; with a trusted clock, both count.
TEST(ChipCert, ValidityFollowsWhatTheDeviceKnowsOfTime) {
    Booted([] {
        namespace I = matterjs_certs::icac_chain;
        ChipCertificateData noc;
        ASSERT_EQ(DecodeChipCert(S(Hex(I::kNoc)), noc), CHIP_NO_ERROR);
        struct Case {
            const char* name;
            ValidationContext context;
            CHIP_ERROR expected;
        } cases[] = {
            {"build time floor, before notBefore", {kFirmwareBuildChipEpochTime, true}, CHIP_NO_ERROR},
            {"last known good after notAfter", {noc.mNotAfterTime + 1, true}, CHIP_ERROR_CERT_EXPIRED},
            {"last known good at notAfter", {noc.mNotAfterTime, true}, CHIP_NO_ERROR},
            {"trusted clock before notBefore", {noc.mNotBeforeTime - 1, false}, CHIP_ERROR_CERT_NOT_VALID_YET},
            {"trusted clock inside", {noc.mNotBeforeTime + 1, false}, CHIP_NO_ERROR},
            {"trusted clock after notAfter", {noc.mNotAfterTime + 1, false}, CHIP_ERROR_CERT_EXPIRED},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            OperationalCertInfo info;
            EXPECT_EQ(VerifyOperationalCertChain(S(Hex(I::kNoc)), S(Hex(I::kIcac)), S(Hex(I::kRcac)), c.context, info),
                      c.expected);
        }
        // A root without expiry never expires.
        EXPECT_EQ(ValidateChipRCAC(S(Hex(matterjs_certs::root_forever::kRcac)), {0xFFFFFFFF, false}), CHIP_NO_ERROR);
    });
}

// Properly signed chains whose content breaks a rule of operational certificates.
TEST(ChipCert, ChainsBreakingTheRulesAreRefused) {
    Booted([] {
        TestCA ca(0xFAB1);
        chip::Crypto::P256Keypair nodeKey;
        ASSERT_EQ(nodeKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        const Bytes nodePublic = PublicKeyOf(nodeKey);

        struct Case {
            const char* name;
            // Changes the specs; the chain is then issued from them.
            std::function<void(CertSpec& root, CertSpec& ica, CertSpec& noc)> change;
            CHIP_ERROR expected;
        };
        const Case cases[] = {
            {"as issued", [](CertSpec&, CertSpec&, CertSpec&) {}, CHIP_NO_ERROR},
            {"NOC flagged CA", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.isCA = true; }, CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"intermediate not a CA", [](CertSpec&, CertSpec& ica, CertSpec&) { ica.isCA = false; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"root not a CA", [](CertSpec& root, CertSpec&, CertSpec&) { root.isCA = false; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"intermediate may not sign certificates", [](CertSpec&, CertSpec& ica, CertSpec&) { ica.keyUsage = 0x0001; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"NOC may not sign", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.keyUsage = 0x0004; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"NOC may sign certificates", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.keyUsage = 0x0021; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"NOC without client authentication", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.extendedKeyUsage = {1}; },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"NOC without basic constraints", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.omitBasicConstraints = true; },
             CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"root allows no intermediate", [](CertSpec& root, CertSpec&, CertSpec&) { root.pathLen = 0; },
             CHIP_ERROR_CERT_PATH_LEN_CONSTRAINT_EXCEEDED},
            {"root allows one intermediate", [](CertSpec& root, CertSpec&, CertSpec&) { root.pathLen = 1; }, CHIP_NO_ERROR},
            {"root bound to another fabric",
             [](CertSpec& root, CertSpec& ica, CertSpec&) {
                 root.subject.push_back({21, 0xFAB2});
                 root.issuer = root.subject;
                 ica.issuer = root.subject;
             },
             CHIP_ERROR_WRONG_CERT_DN},
            {"root bound to this fabric",
             [](CertSpec& root, CertSpec& ica, CertSpec&) {
                 root.subject.push_back({21, 0xFAB1});
                 root.issuer = root.subject;
                 ica.issuer = root.subject;
             },
             CHIP_NO_ERROR},
            {"NOC names another issuer", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.issuer = {{19, 0xBAD}}; },
             CHIP_ERROR_CA_CERT_NOT_FOUND},
            {"NOC names another issuer key", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.authorityKeyId[0] ^= 1; },
             CHIP_ERROR_CA_CERT_NOT_FOUND},
            {"NOC without fabric id", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.subject.pop_back(); },
             CHIP_ERROR_WRONG_CERT_DN},
            {"NOC with a group node id", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.subject[0].value = 0xFFFFFFFFFFFF0001; },
             CHIP_ERROR_WRONG_NODE_ID},
            {"NOC with a CAT of version 0", [](CertSpec&, CertSpec&, CertSpec& noc) { noc.subject.push_back({22, 0x00050000}); },
             CHIP_ERROR_WRONG_CERT_DN},
            {"NOC with one CAT identifier twice",
             [](CertSpec&, CertSpec&, CertSpec& noc) {
                 noc.subject.push_back({22, 0x00050001});
                 noc.subject.push_back({22, 0x00050002});
             },
             CHIP_ERROR_WRONG_CERT_DN},
            {"NOC with a critical extension we do not know",
             [](CertSpec&, CertSpec&, CertSpec& noc) {
                 noc.futureExtension = {0x30, 0x0B, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x01, 0x01, 0xFF, 0x04, 0x01, 0x00};
             },
             CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
            {"NOC with a non-critical extension we do not know",
             [](CertSpec&, CertSpec&, CertSpec& noc) {
                 noc.futureExtension = {0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x04, 0x01, 0x00};
             },
             CHIP_NO_ERROR},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CertSpec root = ca.RootSpec(), ica = ca.IcaSpec(), noc = ca.NocSpec(nodePublic, 0x1234);
            c.change(root, ica, noc);
            const Bytes rcac = Issue(root, ca.rootKey), icac = Issue(ica, ca.rootKey), nocCert = Issue(noc, ca.icaKey);
            ASSERT_FALSE(rcac.empty() || icac.empty() || nocCert.empty());
            OperationalCertInfo info;
            EXPECT_EQ(VerifyOperationalCertChain(S(nocCert), S(icac), S(rcac), {}, info), c.expected);
        }
    });
}

TEST(ChipCert, MalformedCertificatesAreRefusedWhereTheyGoWrong) {
    Booted([] {
        TestCA ca(7, false);
        const Bytes good = ca.rcac;
        ChipCertificateData data;
        ASSERT_EQ(DecodeChipCert(S(good), data), CHIP_NO_ERROR);
        // The root starts 15 30 01 01 <serial> 24 02 <algorithm> 37 03 <first issuer attribute's
        // control byte, tag>; the rest is found by what it holds.
        auto find = [&](const Bytes& needle) {
            auto at = std::search(good.begin(), good.end(), needle.begin(), needle.end());
            return size_t(at - good.begin());
        };
        const size_t key = find({0x30, 0x09, 0x41, 0x04}) + 3;
        const size_t keyUsage = find({0x24, 0x02, 0x60});
        struct Case {
            const char* name;
            std::function<void(Bytes&)> change;
            CHIP_ERROR expected;
        } cases[] = {
            {"empty", [](Bytes& c) { c.clear(); }, CHIP_ERROR_INVALID_ARGUMENT},
            {"longer than any certificate", [](Bytes& c) { c.resize(kMaxCHIPCertLength + 1); }, CHIP_ERROR_INVALID_ARGUMENT},
            {"an array, not a structure", [](Bytes& c) { c[0] = 0x16; }, CHIP_ERROR_WRONG_TLV_TYPE},
            {"signature algorithm 2", [](Bytes& c) { c[7] = 2; }, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"compressed point", [&](Bytes& c) { c[key] = 0x02; }, CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE},
            {"key usage of an undefined bit", [&](Bytes& c) { c[keyUsage] = 0x25, c.insert(c.begin() + keyUsage + 3, 0x02); },
             CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"key usage of nothing", [&](Bytes& c) { c[keyUsage + 2] = 0; }, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"issuer attribute of an unknown tag", [](Bytes& c) { c[11] = 0x17; }, CHIP_ERROR_INVALID_TLV_TAG},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes cert = good;
            c.change(cert);
            EXPECT_EQ(DecodeChipCert(S(cert), data), c.expected);
        }
    });
}

TEST(ChipCert, TimesAreWrittenAsUtcTimeUntil2049) {
    Booted([] {
        struct Case {
            uint32_t chipEpoch;
            CalendarTime expected;
        } cases[] = {
            {0, {2000, 1, 1, 0, 0, 0}},
            {86400 * 59, {2000, 2, 29, 0, 0, 0}}, // the leap day of a century divisible by 400
            {86400 * 60, {2000, 3, 1, 0, 0, 0}},
            {kFirmwareBuildChipEpochTime, {2023, 10, 10, 16, 28, 52}},
            {1577923199, {2049, 12, 31, 23, 59, 59}},
            {1577923200, {2050, 1, 1, 0, 0, 0}},
            {0xFFFFFFFF, {2136, 2, 7, 6, 28, 15}},
        };
        for(const Case& c : cases) {
            const CalendarTime t = ChipEpochToCalendarTime(c.chipEpoch);
            EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
                      std::vector<int>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                        c.expected.minute, c.expected.second}))
                << c.chipEpoch;
        }
        TestCA ca(7, false);
        CertSpec spec = ca.RootSpec();
        spec.notBefore = 1577923199;
        spec.notAfter = 1577923200;
        const Bytes der = ToDer(Issue(spec, ca.rootKey));
        const std::string text(der.begin(), der.end());
        EXPECT_NE(text.find(std::string("\x17\x0D") + "491231235959Z"), std::string::npos);
        EXPECT_NE(text.find(std::string("\x18\x0F") + "20500101000000Z"), std::string::npos);
        mbedtls_x509_crt parsed;
        mbedtls_x509_crt_init(&parsed);
        EXPECT_EQ(mbedtls_x509_crt_parse_der(&parsed, der.data(), der.size()), 0);
        EXPECT_EQ(parsed.valid_to.year, 2050);
        mbedtls_x509_crt_free(&parsed);
    });
}

} // namespace
