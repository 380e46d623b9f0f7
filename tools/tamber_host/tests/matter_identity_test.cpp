// The Matter test identity's parts: setup codes, the SPAKE2+ verifier against known answers, the
// test chain and the declaration as other libraries read them, and the key area's reading.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gnutls/pkcs7.h>
#include <mbedtls/x509_crt.h>

#include "matter_identity.h"
#include "matter_provision.h"
#include "host_link/crypto_backup_client.h"
#include "vexo_hal/crypto.h"

namespace {

using namespace tamber_host;
using namespace tamber_host::matter;

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Random bytes from a script, then a counter.
struct ScriptedRandom {
    std::deque<uint8_t> bytes;
    uint8_t counter = 1;
    void operator()(uint8_t* out, size_t size) {
        for(size_t i = 0; i < size; i++) {
            if(bytes.empty()) {
                out[i] = counter++;
            } else {
                out[i] = bytes.front();
                bytes.pop_front();
            }
        }
    }
};

TEST(MatterIdentity, Passcodes) {
    const struct {
        uint32_t passcode;
        bool allowed;
    } cases[] = {
        {0, false},         {1, true},          {11111111, false}, {22222222, false}, {88888888, false},
        {99999999, false},  {12345678, false},  {87654321, false}, {12345679, true},  {99999998, true},
        {100000000, false}, {0xFFFFFFFF, false}, {20202021, true},  {11111112, true},
    };
    for(const auto& c : cases) EXPECT_EQ(passcode_allowed(c.passcode), c.allowed) << c.passcode;

    // Draws that land on a forbidden or too large value are drawn again.
    ScriptedRandom random;
    for(uint32_t v : {12345678u, 0x07FFFFFFu, 0u, 20202021u}) {
        for(int i = 0; i < 4; i++) random.bytes.push_back(uint8_t(v >> (8 * i)));
    }
    EXPECT_EQ(random_passcode(std::ref(random)), 20202021u);
    random.bytes = {0xFF, 0xFF, 0x34, 0x12};
    EXPECT_EQ(random_discriminator(std::ref(random)), 0xFFF);
    EXPECT_EQ(random_discriminator(std::ref(random)), 0x234);
}

TEST(MatterIdentity, Spake2pVerifierKnownAnswers) {
    // w0 || L for salt "SPAKE2P Key Salt" and 1000 iterations, as a Matter controller computes them.
    const std::string salt_text = "SPAKE2P Key Salt";
    const std::vector<uint8_t> salt(salt_text.begin(), salt_text.end());
    const struct {
        uint32_t passcode;
        const char* w0;
        const char* l;
    } cases[] = {
        {20202021, "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb35",
         "0457f8ab79ee253ab6a8e46bb09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1"
         "b8573a149fcd1fa466cf"},
        {12345679, "8a93eede50e5e4b43dc5ec21af56a3db0119f96a4e44be21d31645cc251598ca",
         "04b689916cab84e24aa453c193d0adeb4faccf823dfc02ec72c3fcc0aaef3daf42c599bebbd7f17925938414894e9e715b184cfac808f6"
         "06d9390a2fbc0bbf93ec"},
    };
    for(const auto& c : cases) {
        std::vector<uint8_t> expected = unhex(c.w0);
        for(uint8_t b : unhex(c.l)) expected.push_back(b);
        EXPECT_EQ(spake2p_verifier(c.passcode, salt, 1000), expected) << c.passcode;
    }
}

// A test chain: PAA, PAI, and a DAC for a key of its own.
struct Chain {
    Authority paa, pai;
    std::unique_ptr<PrivateKey> device;
    std::unique_ptr<Certificate> dac;
    Chain() {
        std::string error;
        ScriptedRandom random;
        const time_t now = 1767225600; // 2026-01-01
        EXPECT_TRUE(make_authority(CertificateKind::Paa, "Test PAA", nullptr, now, std::ref(random), paa, &error)) << error;
        EXPECT_TRUE(make_authority(CertificateKind::Pai, "Test PAI", &paa, now, std::ref(random), pai, &error)) << error;
        device = generate_key(&error);
        std::unique_ptr<PublicKey> pub = public_key_of(*device, &error);
        dac = issue(CertificateKind::Dac, "Test DAC with a rather long common name for its size", *pub, &pai, nullptr, now,
                    std::ref(random), &error);
        EXPECT_TRUE(dac) << error;
    }
};

bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(MatterIdentity, TheTestChainVerifiesAndFollowsTheAttestationProfile) {
    Chain chain;
    ASSERT_TRUE(chain.dac);
    EXPECT_LE(chain.dac->der.size(), kMaxDacSize);
    mbedtls_x509_crt trusted, presented;
    mbedtls_x509_crt_init(&trusted);
    mbedtls_x509_crt_init(&presented);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&trusted, chain.paa.cert->der.data(), chain.paa.cert->der.size()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&presented, chain.dac->der.data(), chain.dac->der.size()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&presented, chain.pai.cert->der.data(), chain.pai.cert->der.size()), 0);
    uint32_t flags = 0;
    EXPECT_EQ(mbedtls_x509_crt_verify(&presented, &trusted, nullptr, nullptr, &flags, nullptr, nullptr), 0) << flags;
    // The CA flags and path lengths as Mbed TLS read them (its max_pathlen is the length plus one).
    EXPECT_EQ(trusted.ca_istrue, 1);
    EXPECT_EQ(trusted.max_pathlen, 2);
    EXPECT_EQ(presented.next->ca_istrue, 1);
    EXPECT_EQ(presented.next->max_pathlen, 1);
    EXPECT_EQ(presented.ca_istrue, 0);
    EXPECT_EQ(presented.key_usage, unsigned(MBEDTLS_X509_KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(presented.next->key_usage, unsigned(MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN));
    mbedtls_x509_crt_free(&presented);
    mbedtls_x509_crt_free(&trusted);

    // Vendor and product ids as UTF8Strings of four capital hex digits under their attribute types.
    const std::vector<uint8_t> vid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x02, 0x01,
                                      0x0C, 0x04, 'F', 'F', 'F', '1'};
    const std::vector<uint8_t> pid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x02, 0x02,
                                      0x0C, 0x04, '8', '0', '0', '0'};
    EXPECT_TRUE(contains(chain.dac->der, vid));
    EXPECT_TRUE(contains(chain.dac->der, pid));
    EXPECT_TRUE(contains(chain.pai.cert->der, vid));
    EXPECT_TRUE(contains(chain.paa.cert->der, vid));
    EXPECT_FALSE(contains(chain.paa.cert->der, pid));
    // No defined end: 99991231235959Z.
    const std::string never = "99991231235959Z";
    EXPECT_TRUE(contains(chain.dac->der, std::vector<uint8_t>(never.begin(), never.end())));
    // Each certificate names its issuer's key.
    EXPECT_TRUE(contains(chain.dac->der, chain.pai.key_id));
    EXPECT_TRUE(contains(chain.pai.cert->der, chain.paa.key_id));
    EXPECT_EQ(chain.pai.key_id.size(), 20u);
}

TEST(MatterIdentity, KeysAndCertificatesThroughPem) {
    Chain chain;
    std::string pem, error;
    ASSERT_TRUE(key_pem(*chain.pai.key, pem, &error)) << error;
    std::unique_ptr<PrivateKey> key = key_from_pem(pem, &error);
    ASSERT_TRUE(key) << error;
    std::unique_ptr<Certificate> cert = certificate_from_pem(certificate_pem(*chain.pai.cert), &error);
    ASSERT_TRUE(cert) << error;
    EXPECT_EQ(cert->der, chain.pai.cert->der);
    EXPECT_TRUE(certificate_matches_key(*cert, *key));
    EXPECT_FALSE(certificate_matches_key(*cert, *chain.paa.key));
    EXPECT_FALSE(certificate_from_pem("not a certificate", &error));
    EXPECT_FALSE(key_from_pem("not a key", &error));
}

TEST(MatterIdentity, RequestsAreCheckedBeforeTheirKeyIsCertified) {
    // A request for a P-256 key, made here as the device makes its own.
    std::string error;
    std::unique_ptr<PrivateKey> key = generate_key(&error);
    gnutls_x509_crq_t crq;
    ASSERT_EQ(gnutls_x509_crq_init(&crq), 0);
    ASSERT_EQ(gnutls_x509_crq_set_dn(crq, "CN=device", nullptr), 0);
    std::unique_ptr<PublicKey> pub = public_key_of(*key, &error);
    ASSERT_EQ(gnutls_x509_crq_set_pubkey(crq, pub->key), 0);
    ASSERT_EQ(gnutls_x509_crq_privkey_sign(crq, key->key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t der{};
    ASSERT_EQ(gnutls_x509_crq_export2(crq, GNUTLS_X509_FMT_DER, &der), 0);
    std::vector<uint8_t> request(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_x509_crq_deinit(crq);

    std::unique_ptr<PublicKey> certified = request_public_key(request, &error);
    ASSERT_TRUE(certified) << error;
    EXPECT_EQ(key_identifier(*certified), key_identifier(*pub));
    std::vector<uint8_t> forged = request;
    forged[forged.size() - 5] ^= 0x01; // in the signature
    EXPECT_FALSE(request_public_key(forged, &error));
    EXPECT_NE(error.find("signature"), std::string::npos) << error;
    EXPECT_FALSE(request_public_key({0x30, 0x00}, &error));
    EXPECT_FALSE(request_public_key({}, &error));
}

TEST(MatterIdentity, CertificationDeclaration) {
    // The content as a Matter controller encodes the same declaration.
    const std::vector<uint8_t> content = declaration_content(0xFFF1, 0x8000, 0x0100);
    EXPECT_EQ(content, unhex("152400012501f1ff360205008018250300012c0413435341303030303053574330303030302d30302405002406"
                             "0024070124080018"));
    Authority signer;
    std::string error;
    ScriptedRandom random;
    ASSERT_TRUE(make_authority(CertificateKind::DeclarationSigner, "Signer", nullptr, 1767225600, std::ref(random), signer,
                               &error))
        << error;
    const std::vector<uint8_t> cd = certification_declaration(content, signer, &error);
    ASSERT_FALSE(cd.empty()) << error;
    EXPECT_LE(cd.size(), kMaxDeclarationSize);

    // GnuTLS reads it and checks its signature with the signer's certificate.
    gnutls_pkcs7_t pkcs7;
    ASSERT_EQ(gnutls_pkcs7_init(&pkcs7), 0);
    gnutls_datum_t datum{const_cast<unsigned char*>(cd.data()), unsigned(cd.size())};
    ASSERT_EQ(gnutls_pkcs7_import(pkcs7, &datum, GNUTLS_X509_FMT_DER), 0);
    gnutls_pkcs7_signature_info_st info{};
    ASSERT_EQ(gnutls_pkcs7_get_signature_info(pkcs7, 0, &info), 0);
    EXPECT_EQ(std::vector<uint8_t>(info.issuer_keyid.data, info.issuer_keyid.data + info.issuer_keyid.size), signer.key_id);
    gnutls_pkcs7_signature_info_deinit(&info);
    gnutls_datum_t embedded{};
    ASSERT_EQ(gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded), 0);
    EXPECT_EQ(std::vector<uint8_t>(embedded.data, embedded.data + embedded.size), content);
    gnutls_free(embedded.data);
    EXPECT_EQ(gnutls_pkcs7_verify_direct(pkcs7, signer.cert->crt, 0, nullptr, 0), 0);
    gnutls_pkcs7_deinit(pkcs7);

    // Another signer's certificate does not verify it.
    Authority other;
    ASSERT_TRUE(make_authority(CertificateKind::DeclarationSigner, "Other", nullptr, 1767225600, std::ref(random), other,
                               &error));
    ASSERT_EQ(gnutls_pkcs7_init(&pkcs7), 0);
    ASSERT_EQ(gnutls_pkcs7_import(pkcs7, &datum, GNUTLS_X509_FMT_DER), 0);
    EXPECT_NE(gnutls_pkcs7_verify_direct(pkcs7, other.cert->crt, 0, nullptr, 0), 0);
    gnutls_pkcs7_deinit(pkcs7);
}

TEST(MatterIdentity, OnboardingCodes) {
    const OnboardingCodes codes = onboarding_codes(20202021, 3840, 0xFFF1, 0x8000);
    EXPECT_EQ(codes.qr, "MT:Y.K90AFN00KA0648G00");
    EXPECT_EQ(codes.manual, "3497-011-2332");
}

TEST(MatterIdentity, IdentityText) {
    EXPECT_EQ(matter_identity_text(1234567, 15, {"MT:X", "1234-567-8901"}),
              "passcode: 01234567\ndiscriminator: 15\nqr: MT:X\nmanual: 1234-567-8901\n");
}

std::vector<uint8_t> record(uint32_t type, uint32_t id, const std::vector<uint8_t>& data) {
    VexoHalCryptoKeyHeader h{VEXO_HAL_CRYPTO_KEY_MAGIC, 0xFFFF, uint16_t(data.size()), type, 0, id, 0xFFFFFFFF, 0};
    std::vector<uint8_t> padded(VEXO_HAL_CRYPTO_KEY_DATA_SIZE, 0);
    std::copy(data.begin(), data.end(), padded.begin());
    h.crc32 = uint32_t(crc32(crc32(0, reinterpret_cast<const uint8_t*>(&h), 24), padded.data(), uInt(padded.size())));
    std::vector<uint8_t> out(sizeof h);
    memcpy(out.data(), &h, sizeof h);
    for(uint8_t b : data) out.push_back(b);
    return out;
}

// An image with these records packed from each partition's start.
std::vector<uint8_t> image_of(const std::vector<std::pair<int, std::vector<uint8_t>>>& records) {
    std::vector<uint8_t> image(host_link::kKeyAreaSize, 0xFF);
    size_t at[2] = {0, 0x4000};
    for(const auto& [partition, bytes] : records) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + long(at[partition]));
        at[partition] += bytes.size();
    }
    return image;
}

TEST(MatterIdentity, KeyAreaRecordsAndTheIdentityTakenOut) {
    const std::vector<uint8_t> tls_key = record(VexoHalCryptoKeyTypeEcdsaPriv256, 0x10, std::vector<uint8_t>(32, 0x21));
    const std::vector<uint8_t> user = record(VexoHalCryptoKeyTypeAes128, 1, std::vector<uint8_t>(16, 0x22));
    const std::vector<uint8_t> image = image_of({
        {0, record(VexoHalCryptoKeyTypeEcdsaPub256, 0, std::vector<uint8_t>(65, 4))},
        {0, tls_key},
        {0, record(VexoHalCryptoKeyTypeCsrDerEcdsa256, 0, std::vector<uint8_t>(200, 0x30))},
        {0, record(VexoHalCryptoKeyTypeEcdsaPub256, 0x10, std::vector<uint8_t>(65, 5))},
        {0, record(VexoHalCryptoKeyTypeMatterAttestation, 0, std::vector<uint8_t>(32, 0x13))},
        {0, record(VexoHalCryptoKeyTypeMatterSetup, 4, {1, 2, 3, 4})},
        {0, record(VexoHalCryptoKeyTypeMatterDeviceInfo, 2, {'T'})},
        {1, user},
        {1, record(VexoHalCryptoKeyTypeMatterSetup, 4, {1, 2, 3, 4})}, // not where the identity lives
    });
    std::vector<std::tuple<int, uint32_t, uint32_t, bool>> seen;
    for(const KeyRecord& r : key_area_records(image)) seen.emplace_back(r.partition, r.type, r.id, is_identity_record(r));
    EXPECT_EQ(seen, (std::vector<std::tuple<int, uint32_t, uint32_t, bool>>{
                        {0, 10, 0, true}, {0, 8, 0x10, false}, {0, 11, 0, true}, {0, 10, 0x10, false},
                        {0, 13, 0, true}, {0, 14, 4, true}, {0, 15, 2, true}, {1, 0, 1, false}, {1, 14, 4, false}}));

    const std::vector<uint8_t> kept = key_area_without(image, is_identity_record);
    std::string why;
    EXPECT_TRUE(host_link::key_area_image_check(kept, &why)) << why;
    EXPECT_EQ(kept, image_of({{0, tls_key}, {0, record(VexoHalCryptoKeyTypeEcdsaPub256, 0x10, std::vector<uint8_t>(65, 5))},
                              {1, user}, {1, record(VexoHalCryptoKeyTypeMatterSetup, 4, {1, 2, 3, 4})}}));

    // A record failing its CRC is not served, and neither is what a damaged header hides.
    std::vector<uint8_t> damaged = image;
    damaged[sizeof(VexoHalCryptoKeyHeader) + 3] ^= 1; // in the first record's data
    damaged[0x4000] = 0x00;                           // the user partition's first magic
    seen.clear();
    for(const KeyRecord& r : key_area_records(damaged)) seen.emplace_back(r.partition, r.type, r.id, false);
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::get<1>(seen.front()), 8u);
    EXPECT_TRUE(key_area_records(std::vector<uint8_t>(100, 0x00)).empty());
}

TEST(MatterIdentity, KeyDataOfTheShellsRead) {
    const std::string read = "crypto read 0 11 0\r\npartition: 0\r\nkey_size: 34\r\nkey_data:\r\n"
                             "00000000: 30 81 02 ff 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b \r\n"
                             "00000020: 1c 1d \r\nKey 0:11:0 read SUCCESS\r\nRET: 0\r\n";
    std::vector<uint8_t> expected = {0x30, 0x81, 0x02, 0xFF};
    for(uint8_t b = 0; b <= 0x1D; b++) expected.push_back(b);
    const struct {
        const char* name;
        std::string output;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"a read", read, expected},
        {"no data section", "Key 0:11:0 read ERROR: Key not found\r\nRET: 1\r\n", {}},
        {"hidden", "key_data:\r\n(secret key material, not shown)\r\nRET: 0\r\n", {}},
        {"masked bytes", "key_data:\r\n00000000: 30 ** 02 \r\nRET: 0\r\n", {}},
        {"odd digit", "key_data:\r\n00000000: 30 8 02 \r\nRET: 0\r\n", {}},
        {"a short line", "key_data:\r\n0000: 30\r\n", {}},
    };
    for(const auto& c : cases) EXPECT_EQ(shell_key_data(c.output), c.bytes) << c.name;
}

TEST(MatterProvisionArguments, Forms) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        std::string dir;
        bool force;
    } cases[] = {
        {{"provision", "--test", "id"}, true, "id", false},
        {{"provision", "--test", "/tmp/id/", "--force"}, true, "/tmp/id", true},
        {{"provision", "--force", "--test", "id"}, true, "id", true},
        {{"provision"}, false, "", false},
        {{"provision", "--test"}, false, "", false},
        {{"provision", "id"}, false, "", false},
        {{"provision", "--test", "a", "--test", "b"}, false, "", false},
        {{"provision", "--test", "id", "--production"}, false, "", false},
        {{"commission"}, false, "", false},
        {{}, false, "", false},
    };
    for(const auto& c : cases) {
        std::string error;
        const auto request = matter_parse(c.args, &error);
        EXPECT_EQ(request.has_value(), c.ok) << testing::PrintToString(c.args);
        if(request) {
            EXPECT_EQ(request->dir, c.dir);
            EXPECT_EQ(request->force, c.force);
        } else {
            EXPECT_NE(error.find("matter provision --test DIR"), std::string::npos) << error;
        }
    }
}

} // namespace
