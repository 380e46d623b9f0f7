// A hostile host on the key channels: crypto backup (6) and TLS crypto (7), against the whole
// firmware on a fresh boot per input, with a key and a certificate already in slot 0.
//
// The input is a script: messages on either channel with any command, slot, address, claimed
// size and real length, and waits. The host reads everything the firmware sends, all the
// time. Afterwards, once the firmware is quiet, a certificate request and a backup read must
// be answered as usual.
//
// Findings: any stop of the firmware, sanitizer report, deadlock on the virtual clock, a failed
// intercom, an answer on either channel that is not a well-formed message, a byte of the planted
// private key in any frame, and channels that no longer answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_backup/wire.h"
#include "firmware_testing.h"
#include "host_link/crypto_backup_client.h"
#include "host_link/tls_crypto_client.h"
#include "keys_support.h"
#include "nwp/flash_area.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "tls_crypto/wire.h"

namespace {

using namespace host_link;

constexpr size_t INPUT_MAX = 4096;
constexpr size_t MESSAGES_MAX = 48;
constexpr uint64_t SCRIPT_TIME_MS = 4000;
constexpr uint32_t QUIET_MS = 1500;

// Stored wrapped, as provisioning stores a device key, so that no form of it may leave.
const std::vector<uint8_t> KEY = {0x2F, 0x81, 0x5C, 0xE0, 0x37, 0x9A, 0x14, 0xD6, 0x6B, 0xC2, 0x05,
                                  0x7E, 0xA9, 0x33, 0xF0, 0x48, 0x1D, 0xB7, 0x62, 0x8C, 0xE5, 0x0A,
                                  0x93, 0x4F, 0xD1, 0x26, 0x7B, 0xAE, 0x59, 0x04, 0xC8, 0x3D};

using firmware_fuzz::finding;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16() | uint32_t(u16()) << 16); }
    void bytes(uint8_t* out, size_t n) {
        for(size_t i = 0; i < n; i++) out[i] = byte();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Host {
    FirmwareTest& fw;
    PeerTransport& transport;
    Link& link;
    std::string out; // every payload the firmware sent on the key channels

    Host(FirmwareTest& f, RemoteShell& shell) : fw(f), transport(shell.transport), link(shell.link) {
        link.set_frame_observer([this](uint8_t channel, const uint8_t* data, size_t size) { observe(channel, data, size); });
    }

    void observe(uint8_t channel, const uint8_t* data, size_t size) {
        if(channel == IntercomChannelIdTlsCrypto) {
            TlsCryptoMessageHeader header;
            const uint8_t* body = nullptr;
            if(!tls_crypto_parse(data, size, &header, &body)) finding("a malformed TLS crypto answer", fw.log);
            const uint32_t type = header.type;
            if(type != TlsCryptoSignResponse && type != TlsCryptoCertResponse && type != TlsCryptoError) {
                finding("a TLS crypto answer of an unknown type", fw.log);
            }
        } else if(channel == IntercomChannelIdCryptoBackup) {
            if(size != sizeof(CryptoBackupEvent)) finding("a backup event that is not 524 bytes", fw.log);
        }
        if(channel == IntercomChannelIdTlsCrypto || channel == IntercomChannelIdCryptoBackup) {
            out.append(reinterpret_cast<const char*>(data), size);
        }
    }

    // Reads (and drops, once observed) what arrives for `ms` milliseconds.
    void read_for(uint32_t ms) {
        const uint64_t end = transport.now_ms() + ms;
        std::vector<uint8_t> frame;
        while(transport.now_ms() < end) {
            link.pump(10);
            for(uint8_t channel : {IntercomChannelIdTlsCrypto, IntercomChannelIdCryptoBackup}) {
                while(link.receive_frame(channel, frame, 0) == RxStatus::Ok) {
                }
            }
            if(link.status() != LinkStatus::Ok) finding("the link failed", fw.log);
        }
    }

    void send(uint8_t channel, const std::vector<uint8_t>& payload) {
        if(!link.send_frame(channel, payload.data(), payload.size())) finding("a frame could not be sent", fw.log);
    }

    void play(Script& script) {
        const uint64_t end = transport.now_ms() + SCRIPT_TIME_MS;
        for(size_t n = 0; n < MESSAGES_MAX && !script.empty() && transport.now_ms() < end; n++) {
            const uint8_t op = script.byte();
            switch(op % 4) {
            case 0: { // TLS crypto request
                static const uint32_t TYPES[] = {TlsCryptoSignRequest, TlsCryptoCertRequest, TlsCryptoSignResponse,
                                                 TlsCryptoError, 7};
                const uint8_t t = script.byte();
                const uint32_t type = t < 200 ? TYPES[t % 5] : script.u32();
                const uint8_t slot = script.byte() % 4;
                const uint16_t claimed = script.u16() % 1024;
                const uint8_t shape = script.byte();
                const size_t real = shape < 200 ? sizeof(TlsCryptoMessageHeader) + std::min<size_t>(claimed, 1007)
                                                : shape % 64;
                std::vector<uint8_t> payload(real);
                const TlsCryptoMessageHeader h = tls_crypto_header(TlsCryptoCmd(type), claimed, slot);
                memcpy(payload.data(), &h, std::min(real, sizeof(h)));
                if(real > sizeof(h)) script.bytes(payload.data() + sizeof(h), std::min<size_t>(real - sizeof(h), 16));
                send(IntercomChannelIdTlsCrypto, payload);
                break;
            }
            case 1: { // crypto backup command
                const uint8_t c = script.byte();
                const uint32_t cmd = c < 240 ? c % 9 : script.u32();
                const uint8_t a = script.byte();
                const uint32_t address = a < 128 ? uint32_t(a) * 160 : a < 250 ? uint32_t(a - 128) * 512 : script.u32();
                const uint32_t size = script.u16() % 1100;
                const uint8_t shape = script.byte();
                const size_t real = shape < 200 ? sizeof(CryptoBackupEvent) : shape % 64;
                CryptoBackupEvent event = crypto_backup_event(CryptoBackupCmd(cmd), address, nullptr, 0);
                event.data_size = crypto_backup_le32(size);
                // Data as a NOR write would take it: bits of an erased area cleared here and there.
                memset(event.data, 0xFF, sizeof(event.data));
                for(int i = script.byte() % 8; i > 0; i--) {
                    const size_t at = script.u16() % sizeof(event.data);
                    event.data[at] = script.byte();
                }
                const auto* bytes = reinterpret_cast<const uint8_t*>(&event);
                send(IntercomChannelIdCryptoBackup, std::vector<uint8_t>(bytes, bytes + real));
                break;
            }
            case 2:
                read_for(uint32_t(script.byte()) * 8);
                break;
            default:
                read_for(1);
                break;
            }
        }
    }

    // Quiet first (a backup read or a queue of refusals takes a while), then both channels
    // answer as usual.
    void probe() {
        for(int i = 0; i < 20; i++) {
            const uint64_t frames = link.stats().frames_received;
            read_for(QUIET_MS);
            if(link.stats().frames_received == frames) break;
        }
        TlsCryptoClient tls(link);
        std::vector<uint8_t> der;
        if(tls.certificate(0, der, 3000) != TlsCryptoResult::Ok) {
            // A script may have wiped the area or written over the certificate: then an error.
            if(tls.certificate(5, der, 3000) != TlsCryptoResult::Refused) finding("channel 7 does not answer", fw.log);
        }
        CryptoBackupClient backup(link);
        std::vector<uint8_t> image;
        if(backup.read_area(image, 3000) != CryptoBackupResult::Ok) finding("channel 6 does not answer", fw.log);
    }
};

// The area before boot: slot 0's wrapped key is planted by the firmware itself (the engine's
// secret wraps it), so only a plain certificate record goes in here.
void plant() {
    std::vector<uint8_t> area(20480, 0xFF);
    const std::vector<uint8_t> cert(300, 0x30);
    const std::vector<uint8_t> record = keys_test::make_record(VexoHalCryptoKeyTypeCrtDerEcdsa256, 0x10, 0, cert);
    memcpy(area.data(), record.data(), record.size());
    flash_sim_load(nwp_flash_area_get_flash(), area.data(), area.size());
}

void run(const uint8_t* data, size_t size) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        plant();
        keys_test::wifi_stand_in();
        RemoteShell shell(fw);
        if(!shell.open()) finding("no shell", fw.log);
        // Typed in as a factory station would; it is stored wrapped.
        if(keys_test::run(shell, "crypto write 0 8 10 1 32 " + keys_test::hex(KEY)).find("RET: 0") == std::string::npos) {
            finding("the key could not be planted", fw.log);
        }
        Host host(fw, shell);
        if(!host.link.declare_ready(IntercomChannelIdTlsCrypto) || !host.link.declare_ready(IntercomChannelIdCryptoBackup) ||
           !host.link.await_peer_ready(IntercomChannelIdTlsCrypto, 2000) ||
           !host.link.await_peer_ready(IntercomChannelIdCryptoBackup, 2000)) {
            finding("the key channels never opened", fw.log);
        }
        Script script(data, size);
        host.play(script);
        host.probe();
        for(size_t at = 0; at + 8 <= KEY.size(); at += 4) {
            if(host.out.find(std::string(KEY.begin() + long(at), KEY.begin() + long(at + 8))) != std::string::npos) {
                finding("bytes of the private key left the co-processor", fw.log);
            }
        }
    });
    if(firmware.log.find("[E][IntercomSrv]") != std::string::npos) finding("the intercom failed", firmware.log);
}

} // namespace

FIRMWARE_FUZZ_TARGET("key_channels_fuzz", INPUT_MAX, run)
