// Key storage from the host's side of the intercom: the "crypto" command, the TLS crypto
// channel and the backup channel, checked against openssl where a standard tool has a say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "crypto_backup/wire.h"
#include "host_link/crypto_backup_client.h"
#include "host_link/tls_crypto_client.h"
#include "cli_intercom/wire.h"
#include "intercom/frame.h"
#include "intercom/intercom.h"
#include "keys_support.h"
#include "nwp/flash_area.h"
#include "tls_crypto/wire.h"
#include "vexo/kernel/kernel.h"

using namespace keys_test;
using host_link::CryptoBackupClient;
using host_link::CryptoBackupResult;
using host_link::TlsCryptoClient;
using host_link::TlsCryptoResult;

namespace {

const char* PROMPT = "\r\n917>: ";

struct Session {
    RemoteShell shell;
    TlsCryptoClient tls;
    CryptoBackupClient backup;
    explicit Session(FirmwareTest& fw) : shell(fw), tls(shell.link), backup(shell.link) {}
    bool open() {
        std::string error;
        wifi_stand_in();
        bool ok = shell.open() && shell.read_until(PROMPT) && tls.open(2000, &error) && backup.open(2000, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};

// On-device key, CSR, a certificate from a test CA, then a signature over the TLS channel:
// openssl accepts the request, and verifies the signature against the certificate's key.
TEST(Keys, CsrCertificateAndSignatureCheckWithOpenssl) {
    if(!have_openssl()) GTEST_SKIP() << "openssl is not installed (./tamber installs it)";
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        Scratch dir;
        std::string out = run(s.shell, "crypto gen_csr 0 10 0 CN=tamber-device,O=Tamber");
        ASSERT_NE(out.find("Generated public key successfully\r\nGenerated CSR successfully\r\n"
                           "Generated private key successfully\r\nKey 0:8:10 write SUCCESS\r\nRET: 0\r\n"),
                  std::string::npos)
            << out;
        out = run(s.shell, "crypto list 0");
        EXPECT_NE(out.find("\t<part>\t<type>\t<id>\r\nkey:\t0\t10\t0x00000010\r\nkey:\t0\t11\t0x00000010\r\n"
                           "key:\t0\t8\t0x00000010\r\nRET: 0"),
                  std::string::npos)
            << out;

        std::vector<uint8_t> csr = dumped_bytes(run(s.shell, "crypto read 0 11 10"));
        ASSERT_GT(csr.size(), 100u);
        dir.write("csr.der", csr);
        ASSERT_TRUE(dir.sh("openssl req -inform DER -in csr.der -verify -noout")) << dir.read("openssl.log").data();
        ASSERT_TRUE(dir.sh("openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
                           "openssl req -x509 -new -key ca.key -subj /CN=Tamber-Test-CA -days 2 -out ca.pem && "
                           "openssl x509 -req -inform DER -in csr.der -CA ca.pem -CAkey ca.key -CAcreateserial "
                           "-days 2 -outform DER -out cert.der && "
                           "openssl x509 -inform DER -in cert.der -pubkey -noout -out pub.pem"));
        std::vector<uint8_t> cert = dir.read("cert.der");
        ASSERT_GT(cert.size(), 100u);
        ASSERT_LE(cert.size(), TLS_CRYPTO_DATA_MAX);
        out = run(s.shell, "crypto write 0 12 10 0 " + std::to_string(cert.size()) + " " + hex(cert));
        ASSERT_NE(out.find("Key 0:12:10 write SUCCESS"), std::string::npos) << out;

        std::vector<uint8_t> got;
        ASSERT_EQ(s.tls.certificate(0, got), TlsCryptoResult::Ok);
        EXPECT_EQ(got, cert);
        // A TLS 1.3 CertificateVerify content: 64 spaces, the context string, a zero, a hash.
        std::string content = std::string(64, ' ') + "TLS 1.3, client CertificateVerify" + '\0' + std::string(32, 'h');
        std::vector<uint8_t> message(content.begin(), content.end());
        ASSERT_EQ(message.size(), 130u);
        std::vector<uint8_t> signature;
        ASSERT_EQ(s.tls.sign(0, message.data(), message.size(), signature), TlsCryptoResult::Ok);
        EXPECT_LE(signature.size(), TLS_CRYPTO_SIGNATURE_MAX);
        dir.write("message.bin", message);
        dir.write("signature.der", signature);
        EXPECT_TRUE(dir.sh("openssl dgst -sha256 -verify pub.pem -signature signature.der message.bin"));
        message[0] ^= 1;
        dir.write("message.bin", message);
        EXPECT_FALSE(dir.sh("openssl dgst -sha256 -verify pub.pem -signature signature.der message.bin"));
    });
}

// The command's documented cases, each with the text it must print.
TEST(Keys, CryptoCommandCases) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        struct Case {
            const char* command;
            std::vector<const char*> expected;
        };
        const Case cases[] = {
            {"crypto list 1", {"\t<part>\t<type>\t<id>\r\nRET: 0\r\n"}},
            {"crypto gen 0 8 10 0",
             {"Generated public key successfully\r\nGenerated private key successfully\r\nKey 0:8:10 write SUCCESS\r\nRET: 0"}},
            {"crypto gen 0 8 10 0", {"Error: Failed to generate public key\r\nKey 0:8:10 write ERROR: Duplicate key\r\nRET: 1"}},
            {"crypto list 0", {"key:\t0\t10\t0x00000010\r\nkey:\t0\t8\t0x00000010\r\nRET: 0"}},
            {"crypto write 1 4 1 0 3 a0b1c2", {"Key 1:4:1 write SUCCESS\r\nRET: 0"}},
            {"crypto read 1 4 1",
             {"partition: 1\r\nmagic_number: 0x54414d42\r\nkey_reserved: 0xFFFF\r\nkey_size: 3\r\nkey_type: 4\r\n"
              "key_type_name: VexoHalCryptoKeyTypeHmacSha256\r\nkey_flags: 0x00000000\r\nkey_id: 0x00000001\r\n",
              "key_data:\r\n(secret key material, not shown)\r\nKey 1:4:1 read SUCCESS\r\nRET: 0"}},
            {"crypto read 0 10 10", {"key_size: 65\r\n", "key_data:\r\n00000000: 04 ", "Key 0:10:10 read SUCCESS"}},
            {"crypto read 0 12 10", {"Key 0:12:10 read ERROR: Key not found\r\nRET: 1"}},
            {"crypto gen_csr 1 20 0",
             {"Warning: Subject name is required for CSR generation\r\n"
              "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n",
              "Generated CSR successfully\r\nGenerated private key successfully\r\nKey 1:8:20 write SUCCESS"}},
            {"crypto read 1 8 20", {"key_flags: 0x00000001\r\n", "key_data:\r\n00000000: "}},
            {"crypto gen 1 11 5 0", {"Error: Unsupported key type: 11\r\nRET: 1"}},
            {"crypto gen 1 2 5 1", {"Generated private key successfully\r\nKey 1:2:5 write SUCCESS"}},
            {"crypto read 1 2 5", {"key_size: 32\r\n", "key_flags: 0x00000001\r\n"}},
            {"crypto write 1 4 2 0 997 00", {"crypto write: illegal option -- write\r\n", "usage: crypto write <size> of range\r\nRET: 1"}},
            {"crypto write 1 4 2 0 3 a0b1", {"usage: crypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> "
                                             "<data: in byte>\r\nRET: 1"}},
            {"crypto wipe 2", {"usage: crypto wipe <partition> 0-partition_main, 1-partition_user\r\nRET: 1"}},
            {"crypto read 0 x", {"usage: crypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\nRET: 1"}},
            {"crypto list", {"usage: crypto list <partition> 0-partition_main, 1-partition_user\r\nRET: 1"}},
            {"crypto frobnicate", {"Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n", "\t\t<partition> 0-partition_main, "
                                                                                       "1-partition_user.\r\nRET: 1"}},
            {"crypto wipe 1", {"Wipe NWP flash partition_user\r\nRET: 0"}},
            {"crypto list 1", {"\t<part>\t<type>\t<id>\r\nRET: 0\r\n"}},
            {"crypto list 0", {"key:\t0\t8\t0x00000010\r\nRET: 0"}},
        };
        for(const Case& c : cases) {
            std::string out = run(s.shell, c.command);
            for(const char* text : c.expected) EXPECT_NE(out.find(text), std::string::npos) << c.command << "\n" << out;
        }
        std::string dump = run(s.shell, "crypto dump", 20000);
        EXPECT_NE(dump.find("Read data from NWP flash address:: 0x00004c00\r\n"), std::string::npos);
        EXPECT_NE(dump.find("00000000: 42 4d 41 54 ff ff 41 00 0a 00 00 00 "), std::string::npos) << "the public key first";
        EXPECT_NE(dump.find("00004fe0: ff ff"), std::string::npos);
        EXPECT_NE(dump.find("** ** **"), std::string::npos) << "the plain private key is masked";
        EXPECT_NE(dump.find("RET: 0"), std::string::npos);
    });
}

// Channel 7: answers, refusals and malformed requests; the service keeps serving.
TEST(Keys, TlsCryptoChannel) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        ASSERT_NE(run(s.shell, "crypto gen 0 8 11 0").find("RET: 0"), std::string::npos);
        std::vector<uint8_t> pub = dumped_bytes(run(s.shell, "crypto read 0 10 11"));
        ASSERT_EQ(pub.size(), 65u);

        std::vector<uint8_t> out;
        const uint8_t data[] = {1, 2, 3};
        EXPECT_EQ(s.tls.sign(2, data, 3, out), TlsCryptoResult::Refused);
        EXPECT_EQ(s.tls.certificate(2, out), TlsCryptoResult::Refused);
        EXPECT_EQ(s.tls.sign(0, data, 3, out), TlsCryptoResult::Refused) << "no key in slot 0";
        EXPECT_EQ(s.tls.certificate(1, out), TlsCryptoResult::Refused) << "no certificate in slot 1";
        ASSERT_EQ(s.tls.sign(1, data, 3, out), TlsCryptoResult::Ok);

        // The signature is over SHA-256 of the data, with the slot's public key.
        EXPECT_TRUE(p256_verifies(pub, data, 3, out));

        // Malformed: each is answered with an error or, for an unknown type, ignored.
        auto frame = [&](std::vector<uint8_t> bytes) {
            ASSERT_TRUE(s.shell.link.send_frame(IntercomChannelIdTlsCrypto, bytes.data(), bytes.size()));
        };
        auto header = [](uint32_t type, uint32_t size, uint8_t slot) {
            TlsCryptoMessageHeader h = tls_crypto_header(TlsCryptoCmd(type), size, slot);
            const auto* p = reinterpret_cast<const uint8_t*>(&h);
            return std::vector<uint8_t>(p, p + sizeof(h));
        };
        std::vector<uint8_t> too_long = header(0, 801, 1);
        too_long.resize(12 + 801);
        std::vector<uint8_t> short_body = header(0, 10, 1);
        short_body.resize(12 + 4);
        const std::vector<std::vector<uint8_t>> refused = {{}, {0, 0, 0}, too_long, short_body, header(2, 1, 0)};
        for(const auto& bytes : refused) {
            frame(bytes);
            std::vector<uint8_t> answer;
            ASSERT_EQ(s.shell.link.receive_frame(IntercomChannelIdTlsCrypto, answer, 2000), host_link::RxStatus::Ok)
                << bytes.size();
            EXPECT_EQ(answer, header(TlsCryptoError, 0, 0));
        }
        frame(header(9, 0, 1));
        std::vector<uint8_t> none;
        EXPECT_EQ(s.shell.link.receive_frame(IntercomChannelIdTlsCrypto, none, 500), host_link::RxStatus::Timeout);
        EXPECT_NE(fw.log.find("Malformed request of 813 bytes refused"), std::string::npos);
        EXPECT_NE(fw.log.find("Sign error"), std::string::npos);
        EXPECT_NE(fw.log.find("Get cert error"), std::string::npos);
        EXPECT_EQ(s.tls.sign(1, data, 3, out), TlsCryptoResult::Ok) << "still serving";

        // A certificate record larger than a message can carry is refused, not cut.
        ASSERT_NE(run(s.shell, "crypto write 0 12 11 0 801 " + hex(std::vector<uint8_t>(801, 0x30))).find("RET: 0"),
                  std::string::npos);
        EXPECT_EQ(s.tls.certificate(1, out), TlsCryptoResult::Refused);
    });
}

// Requests sent back to back, good and malformed mixed: each is answered, in the order sent.
TEST(Keys, TlsCryptoAnswersInTheOrderAsked) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        ASSERT_NE(run(s.shell, "crypto gen 0 8 10 0").find("RET: 0"), std::string::npos);
        auto message = [](uint32_t type, uint32_t size, size_t real) {
            TlsCryptoMessageHeader h = tls_crypto_header(TlsCryptoCmd(type), size, 0);
            std::vector<uint8_t> bytes(real, 0x42);
            memcpy(bytes.data(), &h, std::min(real, sizeof(h)));
            return bytes;
        };
        const std::vector<uint8_t> sign = message(TlsCryptoSignRequest, 100, 112);
        const std::vector<uint8_t> cert = message(TlsCryptoCertRequest, 0, 12); // none stored: an error
        const std::vector<uint8_t> malformed = message(TlsCryptoSignRequest, 100, 50);
        const std::vector<uint8_t> unknown = message(9, 0, 12);                 // ignored, no answer
        struct Case {
            const char* name;
            std::vector<const std::vector<uint8_t>*> sent;
            std::vector<uint32_t> answers;
        };
        const Case cases[] = {
            {"malformed while a signature is made", {&sign, &malformed, &sign},
             {TlsCryptoSignResponse, TlsCryptoError, TlsCryptoSignResponse}},
            {"malformed first", {&malformed, &sign, &sign}, {TlsCryptoError, TlsCryptoSignResponse, TlsCryptoSignResponse}},
            {"malformed last", {&sign, &sign, &malformed}, {TlsCryptoSignResponse, TlsCryptoSignResponse, TlsCryptoError}},
            {"errors between", {&sign, &malformed, &cert, &malformed, &sign},
             {TlsCryptoSignResponse, TlsCryptoError, TlsCryptoError, TlsCryptoError, TlsCryptoSignResponse}},
            {"an ignored request between", {&sign, &unknown, &malformed, &sign},
             {TlsCryptoSignResponse, TlsCryptoError, TlsCryptoSignResponse}},
        };
        for(const Case& c : cases) {
            for(const auto* bytes : c.sent) {
                ASSERT_TRUE(s.shell.link.send_frame(IntercomChannelIdTlsCrypto, bytes->data(), bytes->size()));
            }
            std::vector<uint32_t> got;
            std::vector<uint8_t> answer;
            while(s.shell.link.receive_frame(IntercomChannelIdTlsCrypto, answer, 1000) == host_link::RxStatus::Ok) {
                TlsCryptoMessageHeader h;
                const uint8_t* body = nullptr;
                ASSERT_TRUE(tls_crypto_parse(answer.data(), answer.size(), &h, &body));
                got.push_back(h.type);
            }
            EXPECT_EQ(got, c.answers) << c.name;
        }
        (void)fw;
    });
}

// Backup, wipe, restore: the same bytes and the same signatures; bad images and bad writes
// are refused without touching the area; a second command while one runs is refused.
TEST(Keys, BackupWipeRestore) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        ASSERT_NE(run(s.shell, "crypto gen_csr 0 10 0 CN=a").find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto gen 0 8 11 0").find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto gen 1 4 3 1").find("RET: 0"), std::string::npos);
        std::vector<uint8_t> image;
        ASSERT_EQ(s.backup.read_area(image), CryptoBackupResult::Ok);
        ASSERT_EQ(image.size(), 20480u);
        EXPECT_EQ(readable_records(image).size(), 6u);
        std::string why;
        EXPECT_TRUE(host_link::key_area_image_check(image, &why)) << why;

        const uint8_t data[] = {'h', 'i'};
        std::vector<uint8_t> pub0 = dumped_bytes(run(s.shell, "crypto read 0 10 10"));
        std::vector<uint8_t> sig, sig_before;
        ASSERT_EQ(s.tls.sign(0, data, 2, sig_before), TlsCryptoResult::Ok);

        ASSERT_EQ(s.backup.wipe(), CryptoBackupResult::Ok);
        EXPECT_NE(run(s.shell, "crypto read 0 8 10").find("Key not found"), std::string::npos);
        EXPECT_EQ(s.tls.sign(0, data, 2, sig), TlsCryptoResult::Refused);
        std::vector<uint8_t> blank;
        ASSERT_EQ(s.backup.read_area(blank), CryptoBackupResult::Ok);
        EXPECT_EQ(blank, std::vector<uint8_t>(20480, 0xFF));

        ASSERT_EQ(s.backup.restore(image, &why), CryptoBackupResult::Ok) << why;
        std::vector<uint8_t> back;
        ASSERT_EQ(s.backup.read_area(back), CryptoBackupResult::Ok);
        EXPECT_EQ(back, image);
        EXPECT_EQ(dumped_bytes(run(s.shell, "crypto read 0 10 10")), pub0);
        ASSERT_EQ(s.tls.sign(0, data, 2, sig), TlsCryptoResult::Ok) << "the wrapped key still opens";
        EXPECT_TRUE(p256_verifies(pub0, data, 2, sig));
        EXPECT_EQ(sig, sig_before) << "deterministic ECDSA: the same key gives the same signature";

        // Images the host refuses: nothing reaches the co-processor.
        std::vector<uint8_t> short_image(image.begin(), image.end() - 1);
        std::vector<uint8_t> bad_crc = image;
        bad_crc[28 + 5] ^= 0x40;
        std::vector<uint8_t> garbage_after = image;
        garbage_after[0x3FF0] = 0;
        for(const auto* bad : {&short_image, &bad_crc, &garbage_after}) {
            uint64_t frames = s.shell.link.stats().frames_sent;
            EXPECT_EQ(s.backup.restore(*bad, &why), CryptoBackupResult::BadImage);
            EXPECT_EQ(s.shell.link.stats().frames_sent, frames);
        }

        // Writes the co-processor refuses, and the area stays as it was.
        auto raw = [&](uint32_t cmd, uint32_t address, uint32_t size, size_t payload, uint8_t fill = 0) {
            CryptoBackupEvent event = crypto_backup_event(CryptoBackupCmd(cmd), address, nullptr, 0);
            event.data_size = crypto_backup_le32(size);
            memset(event.data, fill, sizeof(event.data));
            EXPECT_TRUE(s.shell.link.send_frame(IntercomChannelIdCryptoBackup, reinterpret_cast<const uint8_t*>(&event),
                                                payload));
            std::vector<uint8_t> answer;
            EXPECT_EQ(s.shell.link.receive_frame(IntercomChannelIdCryptoBackup, answer, 2000), host_link::RxStatus::Ok);
            uint32_t got = 0;
            if(answer.size() == sizeof(CryptoBackupEvent)) memcpy(&got, answer.data(), 4);
            EXPECT_EQ(answer.size(), sizeof(CryptoBackupEvent));
            return got;
        };
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0, 513, 524), uint32_t(CryptoBackupCmdNack));
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 20480 - 100, 200, 524), uint32_t(CryptoBackupCmdNack));
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0xFFFFFF00, 512, 524), uint32_t(CryptoBackupCmdNack));
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0, 100, 12 + 50), uint32_t(CryptoBackupCmdNack)) << "more than it carries";
        // Flash only clears bits: a write over stored bits it cannot set reads back otherwise.
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0, 512, 524, 0xFF), uint32_t(CryptoBackupCmdNack)) << "over a record";
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0x3F00, 4, 524, 0xA5), uint32_t(CryptoBackupCmdAsk)) << "on erased space";
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0x3F00, 4, 524, 0x5A), uint32_t(CryptoBackupCmdNack)) << "over that write";
        EXPECT_EQ(raw(CryptoBackupCmdWrite, 0x3F00, 4, 524, 0x00), uint32_t(CryptoBackupCmdAsk)) << "what both left";
        EXPECT_NE(fw.log.find("Write of 4 bytes at 0x00003f00 reads back otherwise"), std::string::npos);
        ASSERT_EQ(s.backup.restore(image, &why), CryptoBackupResult::Ok) << why;
        EXPECT_EQ(raw(9, 0, 0, 524), uint32_t(CryptoBackupCmdError));
        EXPECT_EQ(raw(CryptoBackupCmdNwpInit, 0, 0, 12), uint32_t(CryptoBackupCmdAsk));
        EXPECT_EQ(raw(CryptoBackupCmdNwpDeinit, 0, 0, 524), uint32_t(CryptoBackupCmdAsk));
        EXPECT_EQ(raw(CryptoBackupCmdRead, 0, 0, 5), uint32_t(CryptoBackupCmdError)) << "too short to read";
        ASSERT_EQ(s.backup.read_area(back), CryptoBackupResult::Ok);
        EXPECT_EQ(back, image);
        EXPECT_NE(fw.log.find("Unknown command: 9"), std::string::npos);

        // A command while a read runs: the read completes, then the other is refused.
        CryptoBackupEvent read = crypto_backup_event(CryptoBackupCmdRead, 0, nullptr, 0);
        CryptoBackupEvent wipe = crypto_backup_event(CryptoBackupCmdUserDataWipe, 0, nullptr, 0);
        ASSERT_TRUE(s.shell.link.send_frame(IntercomChannelIdCryptoBackup, reinterpret_cast<uint8_t*>(&read), 524));
        ASSERT_TRUE(s.shell.link.send_frame(IntercomChannelIdCryptoBackup, reinterpret_cast<uint8_t*>(&wipe), 524));
        std::vector<uint32_t> cmds;
        for(int i = 0; i < 42; i++) {
            std::vector<uint8_t> answer;
            if(s.shell.link.receive_frame(IntercomChannelIdCryptoBackup, answer, 3000) != host_link::RxStatus::Ok) break;
            uint32_t cmd = 0;
            memcpy(&cmd, answer.data(), 4);
            cmds.push_back(cmd);
        }
        ASSERT_EQ(cmds.size(), 42u);
        EXPECT_EQ(cmds.front(), uint32_t(CryptoBackupCmdAsk));
        EXPECT_EQ(cmds.back(), uint32_t(CryptoBackupCmdNack));
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), uint32_t(CryptoBackupCmdRead)), 40);
        ASSERT_EQ(s.backup.read_area(back), CryptoBackupResult::Ok);
        EXPECT_EQ(back, image) << "the refused wipe did nothing";
    });
}

// A command sent while a read runs, at every moment around the read's end: it is run or
// refused, answered once either way, and the next command gets its own answer, not a stale one.
TEST(Keys, CommandDuringAReadIsAnsweredOnce) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        host_link::Link& link = s.shell.link;
        auto send = [&](CryptoBackupCmd cmd) {
            CryptoBackupEvent event = crypto_backup_event(cmd, 0, nullptr, 0);
            ASSERT_TRUE(link.send_frame(IntercomChannelIdCryptoBackup, reinterpret_cast<uint8_t*>(&event), sizeof(event)));
        };
        // Every answer until the channel has been quiet for a second.
        auto answers = [&] {
            std::vector<uint32_t> cmds;
            std::vector<uint8_t> answer;
            while(link.receive_frame(IntercomChannelIdCryptoBackup, answer, 1000) == host_link::RxStatus::Ok) {
                uint32_t cmd = 0;
                memcpy(&cmd, answer.data(), 4);
                cmds.push_back(cmd);
            }
            return cmds;
        };
        // One round; returns the answer the second command got.
        auto round = [&](uint64_t delay) -> uint32_t {
            SCOPED_TRACE("second command after " + std::to_string(delay) + " ms");
            send(CryptoBackupCmdRead);
            const uint64_t start = s.shell.transport.now_ms();
            while(s.shell.transport.now_ms() < start + delay) link.pump(1);
            send(CryptoBackupCmdNwpInit);
            std::vector<uint32_t> cmds = answers();
            EXPECT_EQ(cmds.size(), 42u);
            EXPECT_EQ(std::count(cmds.begin(), cmds.end(), uint32_t(CryptoBackupCmdRead)), 40);
            send(CryptoBackupCmdNwpDeinit);
            EXPECT_EQ(answers(), std::vector<uint32_t>{CryptoBackupCmdAsk});
            return cmds.empty() ? CryptoBackupCmdError : cmds.back();
        };
        // Refused while the read runs, run once it has ended: find where one turns into the
        // other, then try every millisecond before it.
        uint64_t run_after = 100;
        while(run_after < 1000 && round(run_after) == CryptoBackupCmdNack) run_after += 10;
        ASSERT_LT(run_after, 1000u);
        ASSERT_GT(run_after, 100u) << "the first try must be refused";
        for(uint64_t delay = run_after - 9; delay < run_after && !HasFailure(); delay++) {
            const uint32_t answer = round(delay);
            EXPECT_TRUE(answer == CryptoBackupCmdNack || answer == CryptoBackupCmdAsk) << answer;
        }
        (void)fw;
    });
}

// Power fails at each flash operation of a restore and of a wipe: afterwards every record
// the storage serves is as it was before or as in the image, and a new restore completes.
TEST(Keys, PowerCutDuringRestoreOrWipe) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        ASSERT_NE(run(s.shell, "crypto gen_csr 0 10 0 CN=before").find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto gen 1 4 1 0").find("RET: 0"), std::string::npos);
        std::vector<uint8_t> before;
        ASSERT_EQ(s.backup.read_area(before), CryptoBackupResult::Ok);
        ASSERT_EQ(s.backup.wipe(), CryptoBackupResult::Ok);
        ASSERT_NE(run(s.shell, "crypto gen_csr 0 10 0 CN=after").find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto gen 0 8 11 0").find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto gen 1 0 7 0").find("RET: 0"), std::string::npos);
        std::vector<uint8_t> after;
        ASSERT_EQ(s.backup.read_area(after), CryptoBackupResult::Ok);
        auto old_records = readable_records(before);
        auto new_records = readable_records(after);
        std::string why;

        FlashSim* flash = nwp_flash_area_get_flash();
        uint64_t start = flash_sim_get_operation_count(flash);
        ASSERT_EQ(s.backup.restore(before, &why), CryptoBackupResult::Ok) << why;
        uint64_t restore_ops = flash_sim_get_operation_count(flash) - start;
        ASSERT_GE(restore_ops, 6u);

        for(uint64_t cut = 1; cut <= restore_ops; cut++) {
            for(bool wipe_only : {false, true}) {
                if(wipe_only && cut > 5) continue; // a wipe is five sector erases
                // From "before" towards "after" (or towards nothing, for a wipe).
                flash_sim_cut_power_after(flash, cut, cut * 7919 + wipe_only);
                CryptoBackupResult r = wipe_only ? s.backup.wipe() : s.backup.restore(after, &why);
                EXPECT_NE(r, CryptoBackupResult::Ok) << "cut " << cut;
                flash_sim_power_on(flash);
                std::vector<uint8_t> now;
                ASSERT_EQ(s.backup.read_area(now), CryptoBackupResult::Ok);
                for(const auto& [key, bytes] : readable_records(now)) {
                    auto was = old_records.find(key);
                    auto will = wipe_only ? new_records.end() : new_records.find(key);
                    bool as_before = was != old_records.end() && was->second == bytes;
                    bool as_after = will != new_records.end() && will->second == bytes;
                    EXPECT_TRUE(as_before || as_after) << "cut " << cut << " record type " << std::get<1>(key);
                }
                // The storage still answers, and a restore brings the area back whole.
                EXPECT_NE(run(s.shell, "crypto list 1").find("RET: "), std::string::npos);
                ASSERT_EQ(s.backup.restore(before, &why), CryptoBackupResult::Ok) << "cut " << cut << " " << why;
            }
        }
        (void)fw;
    });
}

// A key write that loses power in its first flash operation, torn in many ways: the key is
// refused, the next key is stored, and the area backs up and restores through the host's
// check, which walks it as the storage does.
TEST(Keys, WriteCutInItsHeaderThenMoreKeysAndARestore) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        FlashSim* flash = nwp_flash_area_get_flash();
        const std::string key = hex(std::vector<uint8_t>(32, 0x5C));
        int headers_alone = 0; // cuts that left a size the walk cannot trust
        for(uint64_t seed = 1; seed <= 40; seed++) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            ASSERT_EQ(s.backup.wipe(), CryptoBackupResult::Ok);
            ASSERT_NE(run(s.shell, "crypto write 0 4 1 0 3 a0b1c2").find("RET: 0"), std::string::npos);
            flash_sim_cut_power_after(flash, 1, seed * 7919);
            EXPECT_NE(run(s.shell, "crypto write 0 8 10 0 32 " + key).find("RET: 1"), std::string::npos);
            flash_sim_power_on(flash);
            std::string out = run(s.shell, "crypto write 0 8 11 0 32 " + key);
            ASSERT_NE(out.find("Key 0:8:11 write SUCCESS"), std::string::npos) << out;
            ASSERT_NE(run(s.shell, "crypto read 0 4 1").find("RET: 0"), std::string::npos);

            std::vector<uint8_t> image, back;
            ASSERT_EQ(s.backup.read_area(image), CryptoBackupResult::Ok);
            VexoHalCryptoKeyHeader torn;
            memcpy(&torn, image.data() + 31, sizeof(torn));
            const VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(torn, 31, 0x4000);
            headers_alone += step.slot == VexoHalCryptoSlotInterrupted && step.next == 31 + 28;
            std::string why;
            ASSERT_EQ(s.backup.restore(image, &why), CryptoBackupResult::Ok) << why;
            ASSERT_EQ(s.backup.read_area(back), CryptoBackupResult::Ok);
            EXPECT_EQ(back, image);
            EXPECT_EQ(readable_records(image).size(), 2u);
        }
        EXPECT_GT(headers_alone, 0) << "no seed tore the header's size";
    });
}

} // namespace

namespace {

// Every rendering of a key a leak could take: raw bytes, hex in either case, with spaces.
std::vector<std::string> renderings(const std::vector<uint8_t>& key) {
    std::vector<std::string> out;
    for(size_t at = 0; at + 8 <= key.size(); at += 4) {
        std::vector<uint8_t> part(key.begin() + long(at), key.begin() + long(at + 8));
        out.emplace_back(part.begin(), part.end());
        std::string lower = hex(part), upper, spaced, spaced_upper;
        for(char c : lower) upper += char(toupper(c));
        for(size_t i = 0; i < lower.size(); i += 2) {
            spaced += lower.substr(i, 2) + " ";
            spaced_upper += upper.substr(i, 2) + " ";
        }
        out.insert(out.end(), {lower, upper, spaced, spaced_upper});
    }
    return out;
}

// Planted keys, then every command and channel operation: no byte of a key in the shell's
// output, the log or any frame from the co-processor. A key stored without the Wrap flag is
// in the key area as it is, so a backup carries it (that is what a backup is for); it is
// searched for everywhere else.
TEST(Keys, NoPrivateKeyByteInAnyOutput) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        std::string frames, backup_frames;
        s.shell.link.set_frame_observer([&](uint8_t channel, const uint8_t* data, size_t size) {
            (channel == IntercomChannelIdCryptoBackup ? backup_frames : frames).append(reinterpret_cast<const char*>(data), size);
        });
        ASSERT_TRUE(s.open());
        const std::vector<uint8_t> wrapped_key = {0x5A, 0x17, 0xC3, 0x9E, 0x01, 0x2B, 0x44, 0x6D, 0x88, 0x91, 0xA2,
                                                  0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68,
                                                  0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1, 0x02};
        const std::vector<uint8_t> plain_key = {0xC1, 0x0F, 0x7A, 0x33, 0xE8, 0x52, 0x1D, 0x96, 0x4B, 0xA7, 0x60,
                                                0x2E, 0xF9, 0x85, 0x3C, 0xD0, 0x17, 0x6E, 0xB2, 0x48, 0x09, 0xFA,
                                                0x94, 0x21, 0x5D, 0xC7, 0x3A, 0x8F, 0x66, 0x0B, 0xE4, 0x71};
        // The host types the keys in; what the terminal echoes of that line is the host's own.
        ASSERT_NE(run(s.shell, "crypto write 0 8 10 1 32 " + hex(wrapped_key)).find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto write 0 8 11 0 32 " + hex(plain_key)).find("RET: 0"), std::string::npos);
        ASSERT_NE(run(s.shell, "crypto write 1 4 1 0 32 " + hex(plain_key)).find("RET: 0"), std::string::npos);
        size_t mark = s.shell.output.size();
        frames.clear();
        backup_frames.clear();

        for(const char* command : {"crypto read 0 8 10", "crypto read 0 8 11", "crypto read 1 4 1", "crypto list 0",
                                   "crypto list 1", "crypto gen_csr 0 20 0 CN=x", "crypto gen 1 2 5 0", "crypto",
                                   "crypto write 0 8 12 0 32 zz", "crypto read 0 8 99", "crypto gen 0 8 10 0"}) {
            EXPECT_NE(run(s.shell, command).find("RET: "), std::string::npos) << command;
        }
        // A mistyped size: the error must not repeat the line with the key in it.
        {
            const std::string command = "crypto write 0 8 13 0 31 " + hex(plain_key);
            size_t before = s.shell.output.size();
            std::string out = run(s.shell, command);
            EXPECT_NE(out.find("RET: 1"), std::string::npos);
            // What follows the echoed line is the co-processor's own.
            size_t echoed = s.shell.output.find(hex(plain_key), before);
            ASSERT_NE(echoed, std::string::npos);
            EXPECT_EQ(s.shell.output.find(hex(plain_key), echoed + 1), std::string::npos) << out;
        }
        mark = s.shell.output.size();
        frames.clear();
        for(const char* command : {"crypto list 0"}) {
            EXPECT_NE(run(s.shell, command).find("RET: "), std::string::npos) << command;
        }
        EXPECT_NE(run(s.shell, "crypto dump", 20000).find("RET: 0"), std::string::npos);
        const uint8_t data[] = {1, 2, 3};
        std::vector<uint8_t> out;
        EXPECT_EQ(s.tls.sign(0, data, 3, out), TlsCryptoResult::Ok);
        EXPECT_EQ(s.tls.sign(1, data, 3, out), TlsCryptoResult::Ok);
        EXPECT_EQ(s.tls.sign(2, data, 3, out), TlsCryptoResult::Refused);
        EXPECT_EQ(s.tls.certificate(0, out), TlsCryptoResult::Refused);
        std::vector<uint8_t> image, back;
        std::string why;
        ASSERT_EQ(s.backup.read_area(image), CryptoBackupResult::Ok);
        ASSERT_EQ(s.backup.restore(image, &why), CryptoBackupResult::Ok) << why;
        EXPECT_EQ(s.backup.write_block(0, data, 3), CryptoBackupResult::Nack) << "over the records";
        EXPECT_EQ(s.backup.wipe(), CryptoBackupResult::Ok);
        // The shell's history has none of the lines that carried the keys.
        std::string up;
        for(int i = 0; i < 10; i++) up += "\033[A";
        ASSERT_TRUE(s.shell.type(up + "\x03"));
        s.shell.read_for(100);

        std::string shell_output = s.shell.output.substr(mark);
        for(const std::string& needle : renderings(wrapped_key)) {
            EXPECT_EQ(shell_output.find(needle), std::string::npos) << "shell";
            EXPECT_EQ(fw.log.find(needle), std::string::npos) << "log";
            EXPECT_EQ(frames.find(needle), std::string::npos) << "frames";
            EXPECT_EQ(backup_frames.find(needle), std::string::npos) << "backup frames";
        }
        for(const std::string& needle : renderings(plain_key)) {
            EXPECT_EQ(shell_output.find(needle), std::string::npos) << "shell";
            EXPECT_EQ(fw.log.find(needle), std::string::npos) << "log";
            EXPECT_EQ(frames.find(needle), std::string::npos) << "frames";
        }
        EXPECT_NE(backup_frames.find(std::string(plain_key.begin(), plain_key.end())), std::string::npos)
            << "the test looks where the key is";
    });
}

// Distinct bytes for each planted item, so that one item's bytes cannot stand in for another's.
std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> bytes(32);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for(uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

// What `crypto read` and `crypto dump` print of each kind of record: public items whole, key
// material nowhere, also where an interrupted write or damage left it outside a whole record.
TEST(Keys, ReadAndDumpShowOnlyWhatIsKnownPublic) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        struct Item {
            const char* name;
            uint32_t type, id;
            bool shown;
        };
        const Item items[] = {
            {"Matter attestation key", VexoHalCryptoKeyTypeMatterAttestation, 0, false},
            {"Matter attestation certificate", VexoHalCryptoKeyTypeMatterAttestation, 1, true},
            {"Matter intermediate certificate", VexoHalCryptoKeyTypeMatterAttestation, 2, true},
            {"Matter setup passcode", VexoHalCryptoKeyTypeMatterSetup, 4, false},
            {"Matter SPAKE2+ verifier", VexoHalCryptoKeyTypeMatterSetup, 1, false},
            {"Matter SPAKE2+ salt", VexoHalCryptoKeyTypeMatterSetup, 0, true},
            {"Matter vendor name", VexoHalCryptoKeyTypeMatterDeviceInfo, 2, true},
            {"P-256 private key", VexoHalCryptoKeyTypeEcdsaPriv256, 0x10, false},
            {"AES key", VexoHalCryptoKeyTypeAes256, 3, false},
            {"certificate", VexoHalCryptoKeyTypeCrtDerEcdsa256, 0x10, true},
            {"a type this build does not know", 20, 1, false},
        };
        for(size_t i = 0; i < std::size(items); i++) {
            const Item& item = items[i];
            const std::string where = std::to_string(item.type) + " " + std::to_string(item.id);
            ASSERT_NE(run(s.shell, "crypto write 0 " + where + " 0 32 " + hex(pattern(uint8_t(i)))).find("RET: 0"),
                      std::string::npos)
                << item.name;
            std::string out = run(s.shell, "crypto read 0 " + where);
            if(item.shown) {
                EXPECT_EQ(dumped_bytes(out), pattern(uint8_t(i))) << item.name << "\n" << out;
            } else {
                EXPECT_NE(out.find("key_data:\r\n(secret key material, not shown)\r\n"), std::string::npos)
                    << item.name << "\n" << out;
            }
        }
        // The user partition as a power cut and damage leave it: a private key whose write was
        // cut short before its magic, a damaged header, and a whole private key record after it.
        const std::vector<uint8_t> interrupted_key = pattern(100), unreachable_key = pattern(101);
        std::vector<uint8_t> block(CRYPTO_BACKUP_BLOCK_SIZE, 0xFF);
        std::vector<uint8_t> torn = make_record(VexoHalCryptoKeyTypeEcdsaPriv256, 1, 0, interrupted_key);
        std::fill(torn.begin(), torn.begin() + 4, 0xFF);
        std::copy(torn.begin(), torn.end(), block.begin());
        std::fill(block.begin() + 60, block.begin() + 64, 0x00);
        std::vector<uint8_t> whole = make_record(VexoHalCryptoKeyTypeEcdsaPriv256, 2, 0, unreachable_key);
        std::copy(whole.begin(), whole.end(), block.begin() + 60 + 28);
        ASSERT_EQ(s.backup.write_block(0x4000, block.data(), block.size()), CryptoBackupResult::Ok);

        std::string dump = run(s.shell, "crypto dump", 20000);
        ASSERT_NE(dump.find("RET: 0"), std::string::npos);
        EXPECT_NE(dump.find("00004000: ** ** ** **"), std::string::npos) << "the interrupted record is masked whole";
        EXPECT_NE(dump.find("00004fe0: ** **"), std::string::npos) << "after damage nothing is known";
        EXPECT_NE(dump.find("00003fe0: ff ff"), std::string::npos) << "erased space after the last record";
        for(size_t i = 0; i < std::size(items); i++) {
            for(const std::string& needle : renderings(pattern(uint8_t(i)))) {
                if(items[i].shown) continue;
                EXPECT_EQ(dump.find(needle), std::string::npos) << items[i].name;
            }
            if(items[i].shown) {
                const std::vector<uint8_t> bytes = pattern(uint8_t(i));
                std::string spaced;
                for(size_t at = 0; at < 8; at++) spaced += hex({bytes[at]}) + " ";
                EXPECT_NE(dump.find(spaced), std::string::npos) << items[i].name;
            }
        }
        for(const auto* key : {&interrupted_key, &unreachable_key}) {
            for(const std::string& needle : renderings(*key)) EXPECT_EQ(dump.find(needle), std::string::npos);
        }
    });
}


// The post-mortem frame dump of the channels that carry keys: a restore block and a typed
// "crypto write" line, as received, show no key byte.
const std::vector<uint8_t> DUMPED_KEY = {0x5A, 0x17, 0xC3, 0x9E, 0x01, 0x2B, 0x44, 0x6D, 0x88, 0x91, 0xA2,
                                         0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68,
                                         0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1, 0x02};

// A restore block carrying the key, as the host sends it on channel 6.
std::vector<uint8_t> restore_block() {
    std::vector<uint8_t> data(CRYPTO_BACKUP_BLOCK_SIZE, 0xFF);
    std::copy(DUMPED_KEY.begin(), DUMPED_KEY.end(), data.begin() + 28);
    CryptoBackupEvent event = crypto_backup_event(CryptoBackupCmdWrite, 0x4000, data.data(), uint32_t(data.size()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&event);
    return {bytes, bytes + sizeof(event)};
}

// A piece of a typed "crypto write" line on channel 4: the key in hexadecimal.
std::vector<uint8_t> typed_key() {
    const std::string text = hex(DUMPED_KEY).substr(0, 63);
    std::vector<uint8_t> message(1 + text.size());
    message[0] = cli_intercom_wire_status(CliIntercomMessageTypeData, text.size());
    std::copy(text.begin(), text.end(), message.begin() + 1);
    return message;
}

// How the dump would print the key, or the typed text of it: "5A 17 C3 ...".
std::vector<std::string> dumped_renderings() {
    std::vector<std::string> out;
    const std::string typed = hex(DUMPED_KEY);
    for(const std::vector<uint8_t>& bytes : {DUMPED_KEY, std::vector<uint8_t>(typed.begin(), typed.end())}) {
        for(size_t at = 0; at + 8 <= bytes.size(); at += 4) {
            std::string row;
            for(size_t i = at; i < at + 8; i++) {
                char three[4];
                snprintf(three, sizeof three, "%02X ", bytes[i]);
                row += three;
            }
            out.push_back(row);
        }
    }
    return out;
}

// Valid frames, dumped as the watchdog dumps the last one received; an invalid frame (its
// channel and offsets unknown) shows no payload at all.
TEST(Keys, FrameDumpsLeaveOutKeyBytes) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Session s(fw);
        ASSERT_TRUE(s.open());
        struct Case {
            const char* name;
            uint8_t channel;
            std::vector<uint8_t> payload;
            bool corrupt;
        };
        std::vector<uint8_t> shifted(40, 0x00);
        const std::vector<uint8_t> block = restore_block();
        shifted.insert(shifted.end(), block.begin(), block.end());
        const Case cases[] = {
            {"a restore block", IntercomChannelIdCryptoBackup, block, false},
            {"a typed crypto write line", IntercomChannelIdCli, typed_key(), false},
            {"a restore block with a bad check", IntercomChannelIdCryptoBackup, block, true},
            {"a restore block shifted onto another channel", IntercomChannelIdStatusLights, shifted, true},
        };
        for(const Case& c : cases) {
            const size_t mark = fw.log.size();
            bool dumped = false;
            intercom_testing_start_thread("Dump", [&] {
                IntercomFrame frame{};
                intercom_build_frame(&frame, c.channel, c.payload.data(), c.payload.size());
                if(c.corrupt) frame.check ^= intercom_le16(0x0100);
                intercom_dump_frame(&frame);
                dumped = true;
            });
            s.shell.read_for(200);
            ASSERT_TRUE(dumped) << c.name;
            const std::string log = fw.log.substr(mark);
            EXPECT_NE(log.find("chan : " + std::to_string(c.channel)), std::string::npos) << c.name;
            for(const std::string& needle : dumped_renderings()) {
                EXPECT_EQ(log.find(needle), std::string::npos) << c.name << ": " << needle;
            }
            EXPECT_EQ(log.find("(the payload of an invalid frame is not shown)") != std::string::npos, c.corrupt)
                << c.name;
        }
    });
}

std::optional<LogCapture> log_capture; // outlives the runtime, which keeps calling it to the end

// The two real paths to a dump: a corrupt frame, and a frame that stops short after a valid
// one (the watchdog then dumps the receive buffer, the new bytes over the old frame's).
TEST(KeysDeathTest, CorruptOrCutShortFramesDumpNoKeyByte) {
    struct Case {
        const char* name;
        uint8_t channel;
        std::vector<uint8_t> payload;
        size_t cut_next_at; // 0: the frame's check is broken instead
    };
    const Case cases[] = {
        {"a corrupt restore block", IntercomChannelIdCryptoBackup, restore_block(), 0},
        {"a corrupt crypto write line", IntercomChannelIdCli, typed_key(), 0},
        {"a restore block, then a frame cut short", IntercomChannelIdCryptoBackup, restore_block(), 10},
        {"a crypto write line, then a frame cut short", IntercomChannelIdCli, typed_key(), 10},
    };
    for(const Case& c : cases) {
        std::vector<testing::Matcher<const std::string&>> absent;
        for(const std::string& needle : dumped_renderings()) absent.push_back(testing::Not(testing::HasSubstr(needle)));
        EXPECT_EXIT(
            {
                FirmwareTest firmware;
                firmware_test_run(firmware, [&](FirmwareTest& fw) {
                    log_capture.emplace(true);
                    keys_test::wifi_stand_in();
                    PeerTransport transport(fw.intercom);
                    host_link::Link link(transport);
                    if(!link.sync() || !link.await_peer_ready(c.channel, 2000)) return;
                    host_link::IntercomFrame frame{};
                    host_link::intercom_build_frame(frame, c.channel, c.payload.data(), c.payload.size());
                    if(c.cut_next_at == 0) frame.check ^= intercom_le16(0x0100);
                    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&frame),
                                               reinterpret_cast<const uint8_t*>(&frame) + sizeof frame);
                    // The next frame's first bytes follow at once, then nothing more.
                    bytes.resize(bytes.size() + c.cut_next_at, IntercomChannelIdStatusLights);
                    transport.write(bytes.data(), bytes.size(), 1000);
                    kernel_task_delay(5000);
                });
            },
            testing::ExitedWithCode(86),
            testing::AllOf(testing::HasSubstr("Stop condition reached\r\nchan : "),
                           testing::HasSubstr("(the payload of an invalid frame is not shown)"),
                           testing::AllOfArray(absent)))
            << c.name;
    }
}

} // namespace
