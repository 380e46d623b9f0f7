// tamber-host matter provision against the whole firmware on the virtual clock: a fresh device
// gets a development identity that the firmware's providers serve (the chain verifies, the
// attestation key signs, the setup data matches identity.txt), a second run changes nothing,
// and --force replaces the identity and only it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gnutls/pkcs7.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/x509_crt.h>

#include "CommissionableDataProviderImpl.h"
#include "DeviceInstanceInfoProviderImpl.h"
#include "ZEPHDACProvider.h"
#include "host_link/crypto_backup_client.h"
#include "keys_support.h"
#include "matter_provision.h"

using namespace keys_test;

namespace {

const char* PROMPT = "\r\n917>: ";

// The host's random bytes, the same from run to run.
struct SeededRandom {
    uint64_t state;
    void operator()(uint8_t* out, size_t size) {
        for(size_t i = 0; i < size; i++) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = uint8_t(state >> 24);
        }
    }
};

struct Notes {
    std::string text;
};

Notes* g_notes = nullptr;

tamber_host::CommandIo collecting_io() {
    return tamber_host::CommandIo{[](const std::string& t) { g_notes->text += t + "\n"; },
                                  [](const std::string& t) {
                                      g_notes->text += t + "\n";
                                      return 2;
                                  }};
}

int provision(host_link::Link& link, const std::string& dir, bool force, Notes& notes, uint64_t seed) {
    g_notes = &notes;
    tamber_host::MatterProvisionOptions options;
    options.random = SeededRandom{seed};
    options.now = [] { return time_t(1767225600); }; // 2026-01-01
    return tamber_host::matter_provision(link, tamber_host::MatterProvisionRequest{dir, force}, collecting_io(), options);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for(const char* name : {"identity.txt", "paa.pem", "cd.der", "cd-signer.pem", "private/paa-key.pem",
                            "private/pai.pem", "private/pai-key.pem", "private/cd-signer-key.pem"}) {
        const std::string path = dir + "/" + name;
        struct stat st{};
        if(stat(path.c_str(), &st) == 0) files[name] = read_text(path);
    }
    return files;
}

std::map<std::string, std::string> parse_identity(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for(std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if(colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
}

// What the firmware's providers serve, read on a firmware thread.
struct Served {
    std::vector<uint8_t> dac, pai, verifier, raw_signature;
    uint32_t passcode = 0, iterations = 0;
    uint16_t discriminator = 0, vendor = 0, product = 0, year = 0;
    uint8_t month = 0, day = 0;
    std::string vendor_name, product_name, serial;
    bool signed_ = false;
};

Served served(const std::vector<uint8_t>& challenge) {
    Served s;
    bool done = false;
    intercom_testing_start_thread("ProviderCheck", [&] {
        using namespace chip;
        auto& setup = DeviceLayer::ZEPH::GetCommissionableDataProvider();
        auto& attestation = Credentials::ZEPH::GetDeviceAttestationCredentialsProvider();
        auto& info = DeviceLayer::ZEPH::GetDeviceInstanceInfoProvider();
        uint8_t buffer[700];
        MutableByteSpan span(buffer);
        if(attestation.GetDeviceAttestationCert(span) == CHIP_NO_ERROR) s.dac.assign(span.begin(), span.end());
        span = MutableByteSpan(buffer);
        if(attestation.GetProductAttestationIntermediateCert(span) == CHIP_NO_ERROR) s.pai.assign(span.begin(), span.end());
        span = MutableByteSpan(buffer);
        size_t length = 0;
        if(setup.GetSpake2pVerifier(span, length) == CHIP_NO_ERROR) s.verifier.assign(span.begin(), span.end());
        uint8_t raw[64];
        MutableByteSpan signature(raw);
        s.signed_ = attestation.SignWithDeviceAttestationKey(ByteSpan(challenge.data(), challenge.size()), signature) ==
                    CHIP_NO_ERROR;
        s.raw_signature.assign(signature.begin(), signature.end());
        (void)setup.GetSetupPasscode(s.passcode);
        (void)setup.GetSetupDiscriminator(s.discriminator);
        (void)setup.GetSpake2pIterationCount(s.iterations);
        (void)info.GetVendorId(s.vendor);
        (void)info.GetProductId(s.product);
        (void)info.GetManufacturingDate(s.year, s.month, s.day);
        char text[33] = {};
        if(info.GetVendorName(text, sizeof text) == CHIP_NO_ERROR) s.vendor_name = text;
        if(info.GetProductName(text, sizeof text) == CHIP_NO_ERROR) s.product_name = text;
        if(info.GetSerialNumber(text, sizeof text) == CHIP_NO_ERROR) s.serial = text;
        done = true;
    });
    EXPECT_TRUE(intercom_testing_wait_until([&] { return done; }, 10000));
    return s;
}

// The uncompressed point of a certificate's key.
std::vector<uint8_t> certificate_point(const std::vector<uint8_t>& der) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::vector<uint8_t> point(65);
    size_t n = 0;
    if(mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) != 0 ||
       mbedtls_ecp_point_write_binary(&mbedtls_pk_ec(crt.pk)->grp, &mbedtls_pk_ec(crt.pk)->Q, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                      &n, point.data(), point.size()) != 0) {
        point.clear();
    }
    mbedtls_x509_crt_free(&crt);
    return point;
}

// The uncompressed point of a PEM private key's public half.
std::vector<uint8_t> key_point(const std::string& pem) {
    std::string error;
    std::unique_ptr<tamber_host::matter::PrivateKey> key = tamber_host::matter::key_from_pem(pem, &error);
    if(!key) return {};
    std::unique_ptr<tamber_host::matter::PublicKey> pub = tamber_host::matter::public_key_of(*key, &error);
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    std::vector<uint8_t> point;
    if(pub && gnutls_pubkey_export_ecc_raw2(pub->key, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
        point.push_back(0x04);
        point.insert(point.end(), 32 - x.size, 0);
        point.insert(point.end(), x.data, x.data + x.size);
        point.insert(point.end(), 32 - y.size, 0);
        point.insert(point.end(), y.data, y.data + y.size);
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    return point;
}

bool raw_signature_verifies(const std::vector<uint8_t>& point, const std::vector<uint8_t>& message,
                            const std::vector<uint8_t>& raw) {
    if(raw.size() != 64) return false;
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    uint8_t hash[32];
    const bool ok = mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                    mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, point.data(), point.size()) == 0 &&
                    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), message.data(), message.size(), hash) == 0 &&
                    mbedtls_mpi_read_binary(&r, raw.data(), 32) == 0 && mbedtls_mpi_read_binary(&s, raw.data() + 32, 32) == 0 &&
                    mbedtls_ecdsa_verify(&ecdsa.grp, hash, 32, &ecdsa.Q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecdsa_free(&ecdsa);
    return ok;
}

// PAA (trusted) -> PAI -> DAC, as Mbed TLS verifies a chain.
uint32_t chain_flags(const std::string& paa_pem, const std::string& pai_pem, const std::vector<uint8_t>& dac) {
    mbedtls_x509_crt trusted, chain;
    mbedtls_x509_crt_init(&trusted);
    mbedtls_x509_crt_init(&chain);
    uint32_t flags = 0xFFFFFFFF;
    if(mbedtls_x509_crt_parse(&trusted, reinterpret_cast<const unsigned char*>(paa_pem.c_str()), paa_pem.size() + 1) == 0 &&
       mbedtls_x509_crt_parse_der(&chain, dac.data(), dac.size()) == 0 &&
       mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char*>(pai_pem.c_str()), pai_pem.size() + 1) == 0) {
        flags = 0;
        if(mbedtls_x509_crt_verify(&chain, &trusted, nullptr, nullptr, &flags, nullptr, nullptr) != 0 && flags == 0) {
            flags = 0xFFFFFFFE;
        }
    }
    mbedtls_x509_crt_free(&chain);
    mbedtls_x509_crt_free(&trusted);
    return flags;
}

// The declaration verified by GnuTLS against the signer's certificate; its content.
bool declaration_verifies(const std::vector<uint8_t>& cd, const std::string& signer_pem, std::vector<uint8_t>* content) {
    gnutls_pkcs7_t pkcs7;
    gnutls_x509_crt_t signer;
    gnutls_pkcs7_init(&pkcs7);
    gnutls_x509_crt_init(&signer);
    gnutls_datum_t der{const_cast<unsigned char*>(cd.data()), unsigned(cd.size())};
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(signer_pem.data())), unsigned(signer_pem.size())};
    gnutls_datum_t data{};
    const bool ok = gnutls_pkcs7_import(pkcs7, &der, GNUTLS_X509_FMT_DER) == 0 &&
                    gnutls_x509_crt_import(signer, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
                    gnutls_pkcs7_verify_direct(pkcs7, signer, 0, nullptr, 0) == 0 &&
                    gnutls_pkcs7_get_embedded_data(pkcs7, 0, &data) == 0;
    if(ok) content->assign(data.data, data.data + data.size);
    gnutls_free(data.data);
    gnutls_x509_crt_deinit(signer);
    gnutls_pkcs7_deinit(pkcs7);
    return ok;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(MatterProvision, AFreshDeviceGetsAnIdentityItsProvidersServe) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        wifi_stand_in();
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.link.sync());
        Scratch scratch;
        const std::string dir = scratch / "identity";
        Notes notes;
        ASSERT_EQ(provision(shell.link, dir, false, notes, 0x5EED), 0) << notes.text;
        EXPECT_NE(notes.text.find("Matter test identity provisioned (vendor 0xFFF1, product 0x8000"), std::string::npos)
            << notes.text;

        // DIR: owner only, the controller's and the host's files, the tool's keys in private/.
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir + "/private"), 0700u);
        const auto files = snapshot(dir);
        EXPECT_EQ(files.size(), 8u);
        for(const char* key : {"private/paa-key.pem", "private/pai-key.pem", "private/cd-signer-key.pem"}) {
            EXPECT_EQ(mode_of(dir + "/" + key), 0600u) << key;
        }
        const auto identity = parse_identity(files.at("identity.txt"));
        ASSERT_EQ(identity.count("passcode"), 1u) << files.at("identity.txt");
        ASSERT_EQ(identity.count("discriminator"), 1u);
        EXPECT_EQ(identity.count("qr"), 1u);
        EXPECT_EQ(identity.count("manual"), 1u);
        EXPECT_EQ(identity.at("passcode").size(), 8u);

        // What the firmware's providers serve.
        const std::vector<uint8_t> challenge = bytes_of("attestation elements and a challenge");
        const Served s = served(challenge);
        EXPECT_EQ(s.passcode, std::stoul(identity.at("passcode")));
        EXPECT_TRUE(tamber_host::matter::passcode_allowed(s.passcode));
        EXPECT_EQ(s.discriminator, std::stoul(identity.at("discriminator")));
        EXPECT_LE(s.discriminator, 0xFFF);
        EXPECT_EQ(s.iterations, 1000u);
        EXPECT_EQ(s.verifier.size(), 97u);
        EXPECT_EQ(s.vendor, 0xFFF1);
        EXPECT_EQ(s.product, 0x8000);
        EXPECT_EQ(s.vendor_name, "Tamber Test Vendor");
        EXPECT_EQ(s.product_name, "Tamber Test Light");
        EXPECT_EQ(s.serial.rfind("TAMBER-", 0), 0u) << s.serial;
        EXPECT_EQ(s.year, 2026);
        EXPECT_EQ(s.month, 1);
        EXPECT_EQ(s.day, 1);
        ASSERT_LE(s.dac.size(), 600u);
        std::string error;
        const auto pai = tamber_host::matter::certificate_from_pem(files.at("private/pai.pem"), &error);
        ASSERT_TRUE(pai) << error;
        EXPECT_EQ(s.pai, pai->der);

        // PAA -> PAI -> DAC verifies; the attestation key's signature verifies with the DAC's key.
        EXPECT_EQ(chain_flags(files.at("paa.pem"), files.at("private/pai.pem"), s.dac), 0u);
        const std::vector<uint8_t> dac_point = certificate_point(s.dac);
        ASSERT_EQ(dac_point.size(), 65u);
        ASSERT_TRUE(s.signed_);
        EXPECT_TRUE(raw_signature_verifies(dac_point, challenge, s.raw_signature));
        EXPECT_FALSE(raw_signature_verifies(dac_point, bytes_of("another message"), s.raw_signature));
        // The device's key is none of the keys in DIR.
        for(const char* key : {"private/paa-key.pem", "private/pai-key.pem", "private/cd-signer-key.pem"}) {
            const std::vector<uint8_t> point = key_point(files.at(key));
            EXPECT_EQ(point.size(), 65u) << key;
            EXPECT_NE(point, dac_point) << key;
        }

        // The declaration verifies with its signer's certificate and names this device.
        std::vector<uint8_t> content;
        const std::vector<uint8_t> cd = bytes_of(files.at("cd.der"));
        EXPECT_LE(cd.size(), 512u);
        ASSERT_TRUE(declaration_verifies(cd, files.at("cd-signer.pem"), &content));
        EXPECT_EQ(content, tamber_host::matter::declaration_content(0xFFF1, 0x8000, 0x0100));

        // At the remote shell: the items are listed, the attestation key is stored wrapped.
        ASSERT_TRUE(shell.reconnect());
        ASSERT_TRUE(shell.read_until(PROMPT));
        const std::string list = run(shell, "crypto list 0");
        for(const char* item : {"key:\t0\t10\t0x00000000", "key:\t0\t11\t0x00000000", "key:\t0\t13\t0x00000000",
                                "key:\t0\t13\t0x00000001", "key:\t0\t13\t0x00000002", "key:\t0\t14\t0x00000004",
                                "key:\t0\t15\t0x00000008"}) {
            EXPECT_NE(list.find(item), std::string::npos) << item << " in " << list;
        }
        const std::string key = run(shell, "crypto read 0 13 0");
        EXPECT_NE(key.find("key_size: 32\r\n"), std::string::npos) << key;
        EXPECT_NE(key.find("key_flags: 0x00000001\r\n"), std::string::npos) << key;
        EXPECT_EQ(dumped_bytes(run(shell, "crypto read 0 13 1")), s.dac);
    });
}

TEST(MatterProvision, ASecondRunChangesNothingAndForceReplacesOnlyTheIdentity) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        wifi_stand_in();
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        // A TLS key of slot 0 that must outlive every provisioning.
        ASSERT_NE(run(shell, "crypto gen 0 8 10 0").find("RET: 0"), std::string::npos);
        // The shell is provisioning's now.
        ASSERT_TRUE(shell.session->send_disconnect());
        EXPECT_FALSE(shell.read_until("(never printed)", 2000));
        ASSERT_TRUE(shell.session->peer_disconnected());

        host_link::CryptoBackupClient backup(shell.link);
        std::string error;
        ASSERT_TRUE(backup.open(2000, &error)) << error;
        auto area = [&] {
            std::vector<uint8_t> image;
            EXPECT_EQ(backup.read_area(image), host_link::CryptoBackupResult::Ok);
            return image;
        };
        auto records = [&](const std::vector<uint8_t>& image) {
            std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> out;
            for(const auto& r : tamber_host::matter::key_area_records(image)) out[{r.type, r.id}] = r.bytes;
            return out;
        };

        Scratch scratch;
        const std::string dir = scratch / "identity";
        Notes notes;
        ASSERT_EQ(provision(shell.link, dir, false, notes, 1), 0) << notes.text;
        const auto first_files = snapshot(dir);
        const std::vector<uint8_t> first_area = area();

        const struct {
            const char* name;
            std::function<void()> before;
            const char* refusal;
        } refusals[] = {
            {"DIR holds an identity", [] {}, "already holds an identity (identity.txt); --force replaces it; nothing was changed"},
            {"the device holds one", [&] { unlink((dir + "/identity.txt").c_str()); },
             "the co-processor already holds a Matter identity (16 items in its key area); --force replaces it; nothing "
             "was changed"},
        };
        for(const auto& c : refusals) {
            c.before();
            const auto files = snapshot(dir);
            notes.text.clear();
            EXPECT_EQ(provision(shell.link, dir, false, notes, 2), 1) << c.name;
            EXPECT_NE(notes.text.find(c.refusal), std::string::npos) << c.name << ": " << notes.text;
            EXPECT_EQ(snapshot(dir), files) << c.name;
            EXPECT_EQ(area(), first_area) << c.name;
        }

        // --force: a new identity, the same test authorities, the TLS key untouched.
        notes.text.clear();
        ASSERT_EQ(provision(shell.link, dir, true, notes, 3), 0) << notes.text;
        EXPECT_NE(notes.text.find("the earlier identity's 16 items were taken out of the key area"), std::string::npos)
            << notes.text;
        const auto files = snapshot(dir);
        for(const char* same : {"paa.pem", "private/paa-key.pem", "private/pai.pem", "private/pai-key.pem", "cd-signer.pem",
                                "private/cd-signer-key.pem"}) {
            EXPECT_EQ(files.at(same), first_files.at(same)) << same;
        }
        EXPECT_NE(files.at("identity.txt"), first_files.at("identity.txt"));
        const auto before = records(first_area);
        const auto after = records(area());
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.at({8, 0x10}), before.at({8, 0x10}));
        EXPECT_EQ(after.at({10, 0x10}), before.at({10, 0x10}));
        EXPECT_NE(after.at({13, 1}), before.at({13, 1})); // a DAC for a new key
        EXPECT_NE(after.at({10, 0}), before.at({10, 0}));
        const Served s = served(bytes_of("x"));
        EXPECT_EQ(s.passcode, std::stoul(parse_identity(files.at("identity.txt")).at("passcode")));
        EXPECT_EQ(chain_flags(files.at("paa.pem"), files.at("private/pai.pem"), s.dac), 0u);
    });
}

// Key areas provisioning cannot use: a damaged one is refused before anything is made; in one
// with no room for the whole identity, provisioning stops at the item the shell refuses and says
// which (and --force then takes the items already written out first). No identity.txt either way.
TEST(MatterProvision, KeyAreasItCannotUse) {
    const std::string full_message = "the co-processor refused to store the PAI: Key 0:13:2 write ERROR: Storage full";
    const struct {
        const char* name;
        std::function<void(host_link::CryptoBackupClient&)> prepare;
        std::string message;
        bool forced_takes_out;
        bool dir_made;
    } cases[] = {
        {"damaged",
         [](host_link::CryptoBackupClient& backup) {
             const uint8_t garbage[28] = {0x12, 0x34};
             ASSERT_EQ(backup.write_block(0, garbage, sizeof garbage), host_link::CryptoBackupResult::Ok);
         },
         "the key area does not read as the key storage keeps it (no record header at 0x0000); nothing was changed",
         false, false},
        // Fifteen records of 1024 bytes: 1023 bytes left, room for the key, its request and the
        // DAC but not the PAI.
        {"full",
         [](host_link::CryptoBackupClient& backup) {
             std::vector<uint8_t> area(host_link::kKeyAreaSize, 0xFF);
             for(uint32_t i = 0; i < 15; i++) {
                 const std::vector<uint8_t> r = make_record(VexoHalCryptoKeyTypeHmacSha256, 0x100 + i, 0,
                                                            std::vector<uint8_t>(996, uint8_t(i)));
                 std::copy(r.begin(), r.end(), area.begin() + long(i * r.size()));
             }
             std::string why;
             ASSERT_EQ(backup.restore(area, &why), host_link::CryptoBackupResult::Ok) << why;
         },
         full_message, true, true},
    };
    for(const auto& c : cases) {
        FirmwareTest firmware;
        firmware_test_run(firmware, [&](FirmwareTest& fw) {
            wifi_stand_in();
            RemoteShell shell(fw);
            ASSERT_TRUE(shell.link.sync());
            host_link::CryptoBackupClient backup(shell.link);
            std::string error;
            ASSERT_TRUE(backup.open(2000, &error)) << error;
            c.prepare(backup);
            Scratch scratch;
            const std::string dir = scratch / "identity";
            for(bool force : {false, true}) {
                Notes notes;
                EXPECT_EQ(provision(shell.link, dir, force, notes, 5), 1) << c.name << force;
                EXPECT_NE(notes.text.find(c.message), std::string::npos) << c.name << ": " << notes.text;
                EXPECT_EQ(mode_of(dir + "/identity.txt"), 0u) << c.name;
                EXPECT_EQ(mode_of(dir), c.dir_made ? 0700u : 0u) << c.name;
                EXPECT_EQ(notes.text.find("taken out") != std::string::npos, force && c.forced_takes_out)
                    << c.name << ": " << notes.text;
            }
        });
    }
}

TEST(MatterProvision, AttestationKeyRequestsOfTheShell) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        wifi_stand_in();
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        std::string out = run(shell, "crypto gen_csr 0 5 0 --type 13 CN=attestation");
        EXPECT_NE(out.find("Generated CSR successfully\r\nGenerated private key successfully\r\nKey 0:13:5 write SUCCESS\r\n"
                           "RET: 0"),
                  std::string::npos)
            << out;
        out = run(shell, "crypto list 0");
        EXPECT_NE(out.find("key:\t0\t10\t0x00000005\r\nkey:\t0\t11\t0x00000005\r\nkey:\t0\t13\t0x00000005\r\nRET: 0"),
                  std::string::npos)
            << out;
        out = run(shell, "crypto gen_csr 0 6 0 --type 8 CN=plain");
        EXPECT_NE(out.find("Key 0:8:6 write SUCCESS"), std::string::npos) << out;
        for(const char* bad : {"crypto gen_csr 0 7 0 --type 9 CN=x", "crypto gen_csr 0 7 0 --type CN=x",
                               "crypto gen_csr 0 7 0 --type"}) {
            out = run(shell, bad);
            EXPECT_NE(out.find("[--type 8|13] <subject_name>"), std::string::npos) << bad << ": " << out;
            EXPECT_NE(out.find("RET: 1"), std::string::npos) << bad;
        }
        // A subject that merely starts like the option is a subject: a plain key.
        out = run(shell, "crypto gen_csr 0 8 0 --typeless");
        EXPECT_NE(out.find("Key 0:8:8 write SUCCESS"), std::string::npos) << out;
    });
}

} // namespace
