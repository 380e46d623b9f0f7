// A hostile host on the Wi-Fi control channel of the whole firmware, on a fresh boot per input,
// in the built-in world (so that joins can succeed as well as fail).
//
// The input is a script: each step sends one frame on channel 1, either a 100-byte request
// shaped from the input (any type, any SSID and passphrase bytes, any security byte, with or
// without terminators) or a payload of any other size, then reads for a while. Afterwards an
// Init request must still be answered.
//
// Findings: any report of the crash path, sanitizer report, deadlock on the virtual clock, a
// response that is not exactly 1016 bytes or carries a type or status the firmware never sends,
// an error of the link, or a service that no longer answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "host_link/wifi_client.h"
#include "nvm/nvm_testing.h"
#include "nwp/nwp_host.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "world/world.h"

namespace {

using namespace host_link;

constexpr size_t INPUT_MAX = 4096;
constexpr size_t STEPS_MAX = 48;

using firmware_fuzz::finding;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    void bytes(uint8_t* out, size_t n) {
        for(size_t i = 0; i < n; i++) out[i] = byte();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Host {
    explicit Host(FirmwareTest& firmware) : fw(firmware), transport(firmware.intercom), link(transport), wifi(link) {}

    FirmwareTest& fw;
    PeerTransport transport;
    Link link;
    WifiClient wifi;

    void check(const WifiResponse& r) {
        if(r.type > WifiRequestTypeBackendInfo) finding("a response of a type the firmware never sends", fw.log);
        if(r.status >= WifiStatusMax) finding("a response with an unknown status", fw.log);
        if(r.type == WifiRequestTypeScan && r.scan_results.count > WIFI_SCAN_RESULTS_MAX) {
            finding("a scan answer with more than 28 entries", fw.log);
        }
    }

    // Reads every response that arrives within `ms`.
    void read_for(uint32_t ms) {
        const uint64_t end = transport.now_ms() + ms;
        while(transport.now_ms() < end) {
            WifiResponse r;
            RxStatus status = wifi.next(&r, uint32_t(end - transport.now_ms()));
            if(status == RxStatus::SizeMismatch) finding("a response that is not 1016 bytes", fw.log);
            if(status == RxStatus::LinkDown) finding("the link failed", fw.log);
            if(status == RxStatus::Ok) check(r);
        }
    }

    void play(Script& script) {
        for(size_t step = 0; step < STEPS_MAX && !script.empty(); step++) {
            const uint8_t shape = script.byte();
            std::vector<uint8_t> payload;
            if(shape < 0xC0) {
                WifiRequest request{};
                request.type = uint8_t(shape % 6); // mostly the four real types, some beyond
                script.bytes(reinterpret_cast<uint8_t*>(&request.connect_request), sizeof request.connect_request);
                // A readable SSID of the built-in world now and then, so that joins get somewhere.
                if(shape & 0x40) memcpy(request.connect_request.credentials.ssid, "CoffeeShop", 11);
                payload.assign(reinterpret_cast<uint8_t*>(&request), reinterpret_cast<uint8_t*>(&request) + sizeof request);
            } else {
                payload.resize(script.byte() % 200);
                script.bytes(payload.data(), payload.size());
            }
            if(!link.send_frame(IntercomChannelIdWifiControl, payload.data(), payload.size())) {
                finding("the firmware did not take a frame", fw.log);
            }
            read_for(uint32_t(script.byte()) * 40);
        }
        read_for(15000); // a Connect of three attempts ends within this
    }

    void probe() {
        WifiResponse r{};
        std::string error;
        if(!wifi.request(wifi_plain_request(WifiRequestTypeInit), &r, 20000, &error) || r.status != WifiStatusOk) {
            finding("the Wi-Fi service no longer answers", fw.log);
        }
    }
};

void run(const uint8_t* data, size_t size) {
    world_reset();
    world_load_default();
    nwp_host_set_identity("wifi-control-fuzz");
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        Host host(fw);
        std::string error;
        if(!host.link.sync()) finding("no synchronisation", fw.log);
        if(!host.wifi.open(5000, &error)) finding("the Wi-Fi channel never opened", fw.log);
        Script script(data, size);
        host.play(script);
        host.probe();
        nvm_testing_reset(); // the next input boots the storage service again
    });
    if(firmware.log.find("[E][IntercomSrv]") != std::string::npos) finding("the intercom failed", firmware.log);
}

} // namespace

FIRMWARE_FUZZ_TARGET("wifi_control_fuzz", INPUT_MAX, run)
