// Hostile frames on every way into the Wi-Fi data path of the whole firmware, on a fresh boot per
// input, joined to an open access point whose LAN holds an IPv6 neighbour.
//
// The input is a script. Each step is one of:
//   0  a receive buffer of the NWP exactly as given: descriptor (its length field included) and frame
//   1  a frame from the LAN: a destination (the device, all-nodes, broadcast, its solicited-node
//      group or another station), a source (the neighbour or the device's own MAC), an EtherType
//      (IPv6, ARP, IPv4 or from the input) and a payload
//   2  a host frame on channel 2 of any length up to one payload
//   3  time passing
// Afterwards the neighbour must still get an answer to its ping, and an ARP request from the LAN
// must still reach the host whole.
//
// Findings: any report of the crash path, sanitizer report, deadlock on the virtual clock, an
// error of the link, or a data path that no longer carries frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "host_link/wifi_client.h"
#include "nvm/nvm_testing.h"
#include "nwp/nwp_host.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "testing/lan_stations.h"
#include "world/world.h"

namespace {

using namespace host_link;

constexpr size_t INPUT_MAX = 16384;
constexpr size_t STEPS_MAX = 64;
constexpr size_t PAYLOAD_MAX = 1019;
const MediumMac NEIGHBOUR = {0x02, 0x1a, 0, 0, 0, 0x66};
const MediumMac OTHER = {0x02, 0x1a, 0, 0, 0, 0x77};

using firmware_fuzz::finding;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n);
        for(uint8_t& b : out) b = byte();
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

MediumMac device_mac() { return std::to_array(nwp_host_wifi_mac().octet); }

struct Host {
    explicit Host(FirmwareTest& firmware) : fw(firmware), transport(firmware.intercom), link(transport), wifi(link) {}

    FirmwareTest& fw;
    PeerTransport transport;
    Link link;
    WifiClient wifi;

    // Takes (and drops) whatever arrives within `ms`.
    void pass(uint32_t ms) {
        const uint64_t end = transport.now_ms() + ms;
        while(transport.now_ms() < end) {
            link.pump(uint32_t(end - transport.now_ms()));
            if(link.status() != LinkStatus::Ok) finding("the link failed", fw.log);
            std::vector<uint8_t> frame;
            while(link.receive_frame(IntercomChannelIdWifiData, frame, 0) == RxStatus::Ok) {
            }
        }
    }

    void step(Script& script, LanIpv6Neighbour& neighbour) {
        switch(script.byte() % 4) {
        case 0: {
            std::vector<uint8_t> buffer = script.bytes(script.u16() % (SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE + 1515));
            (void)nwp_host_receive_raw(buffer.data(), buffer.size());
            break;
        }
        case 1: {
            uint8_t addressing = script.byte();
            uint8_t kind = script.byte();
            std::vector<uint8_t> payload = script.bytes(script.u16() % 1501);
            const MediumMac destinations[] = {
                device_mac(),
                {0x33, 0x33, 0, 0, 0, 1},
                LAN_BROADCAST,
                lan_ipv6_multicast_mac({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, device_mac()[3],
                                        device_mac()[4], device_mac()[5]}),
                OTHER};
            const MediumMac& to = destinations[addressing % 5];
            MediumMac from = addressing & 0x80 ? device_mac() : NEIGHBOUR;
            uint16_t type = kind % 4 == 0   ? LAN_ETHERTYPE_IPV6
                            : kind % 4 == 1 ? LAN_ETHERTYPE_ARP
                            : kind % 4 == 2 ? LAN_ETHERTYPE_IPV4
                                            : uint16_t(script.u16());
            neighbour.send(lan_ethernet_frame(to, from, type, payload));
            break;
        }
        case 2: {
            std::vector<uint8_t> frame = script.bytes(script.u16() % (PAYLOAD_MAX + 1));
            if(!link.send_frame(IntercomChannelIdWifiData, frame.data(), frame.size())) {
                finding("the firmware did not take a frame", fw.log);
            }
            break;
        }
        default:
            pass(uint32_t(script.byte()) * 10);
            break;
        }
    }

    void probe(LanIpv6Neighbour& neighbour) {
        pass(3000); // whatever the script started settles
        size_t replies = neighbour.replies.size();
        neighbour.ping(lan_link_local(device_mac()), device_mac(), 0x5a5a, 1, 16);
        pass(200);
        if(neighbour.replies.size() != replies + 1) finding("the local stack no longer answers a ping", fw.log);
        std::vector<uint8_t> arp = lan_arp_request(NEIGHBOUR, {198, 18, 0, 9}, {198, 18, 0, 1});
        neighbour.send(arp);
        std::vector<uint8_t> frame;
        for(int i = 0; i < 100; i++) {
            if(link.receive_frame(IntercomChannelIdWifiData, frame, 50) == RxStatus::Ok && frame == arp) return;
        }
        finding("an ARP request from the LAN no longer reaches the host", fw.log);
    }
};

void run(const uint8_t* data, size_t size) {
    world_reset();
    WorldAccessPoint ap;
    ap.bss = MediumBss{"Lab", {0x02, 0x5a, 0, 0, 0, 1}, 6, -50, MediumSecurity::Open};
    std::string error;
    if(!world_ap_add(ap, &error)) finding("the world refused its access point", error);
    nwp_host_set_identity("wifi-data-fuzz");
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        Host host(fw);
        if(!host.link.sync()) finding("no synchronisation", fw.log);
        if(!host.wifi.open(5000, &error)) finding("the Wi-Fi channel never opened", fw.log);
        if(!host.link.declare_ready(IntercomChannelIdWifiData)) finding("channel 2 not declared", fw.log);
        WifiRequest connect;
        WifiResponse answer{};
        if(!wifi_connect_request("Lab", "", WifiSecurityModeOpen, &connect, &error) ||
           !host.wifi.request(connect, &answer, 20000, &error) || answer.status != WifiStatusOk) {
            finding("no connection", fw.log);
        }
        LanIpv6Neighbour neighbour(NEIGHBOUR);
        Script script(data, size);
        for(size_t i = 0; i < STEPS_MAX && !script.empty(); i++) host.step(script, neighbour);
        host.probe(neighbour);
        nvm_testing_reset(); // the next input boots the storage service again
    });
    if(firmware.log.find("[E][IntercomSrv]") != std::string::npos) finding("the intercom failed", firmware.log);
}

} // namespace

FIRMWARE_FUZZ_TARGET("wifi_data_fuzz", INPUT_MAX, run)
