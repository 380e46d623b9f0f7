// The Wi-Fi data path from the host's side of the link: frames between the access point's LAN,
// the host (channel 2) and the co-processor's own IPv6 stack, on the virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "host_link/wifi_client.h"
#include "intercom/intercom.h"
#include "lwip/ip6_addr.h"
#include "lwip/memp.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "nwp/nwp_host.h"
#include "testing/lan_stations.h"
#include "vexo/core/kernel.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"
#include "vexo_hal/host_serial.h"
#include "wifi/wifi.h"
#include "world/world.h"

namespace {

using host_link::RxStatus;

constexpr size_t PAYLOAD_MAX = 1019; // one intercom frame

MediumMac device_mac() { return std::to_array(nwp_host_wifi_mac().octet); }

// The host's end: channels 1 and 2, and the log.
class DataHost {
public:
    explicit DataHost(FirmwareTest& fw) : fw_(fw), transport_(fw.intercom), link_(transport_), wifi_(link_) {}

    bool open(bool expect_init_ok = true) {
        std::string error;
        if(!link_.sync()) return false;
        if(!wifi_.open(5000, &error)) return false;
        if(!link_.declare_ready(IntercomChannelIdWifiData) ||
           !link_.await_peer_ready(IntercomChannelIdWifiData, 5000)) {
            return false;
        }
        WifiResponse init = ask(host_link::wifi_plain_request(WifiRequestTypeInit));
        return !expect_init_ok || init.status == WifiStatusOk;
    }

    WifiResponse ask(const WifiRequest& request, uint32_t timeout_ms = 20000) {
        WifiResponse response{};
        std::string error;
        EXPECT_TRUE(wifi_.request(request, &response, timeout_ms, &error)) << error;
        return response;
    }

    WifiStatus connect(const std::string& ssid = "Home") {
        WifiRequest request;
        std::string error;
        EXPECT_TRUE(host_link::wifi_connect_request(ssid, "", WifiSecurityModeOpen, &request, &error)) << error;
        return WifiStatus(ask(request).status);
    }

    // A Connect whose answer is read later (answer()).
    bool start_connect(const std::string& ssid = "Home") {
        WifiRequest request;
        std::string error;
        EXPECT_TRUE(host_link::wifi_connect_request(ssid, "", WifiSecurityModeOpen, &request, &error)) << error;
        return wifi_.send(request);
    }
    WifiStatus answer(WifiRequestType type, uint32_t timeout_ms) {
        uint64_t end = transport_.now_ms() + timeout_ms;
        WifiResponse r{};
        while(transport_.now_ms() < end) {
            if(wifi_.next(&r, uint32_t(end - transport_.now_ms())) == RxStatus::Ok && r.type == type) {
                return WifiStatus(r.status);
            }
        }
        ADD_FAILURE() << "no answer";
        return WifiStatusMax;
    }
    // Lets time pass until `done` holds; false after timeout_ms.
    bool pass_until(const std::function<bool()>& done, uint32_t timeout_ms) {
        uint64_t end = transport_.now_ms() + timeout_ms;
        while(!done()) {
            if(transport_.now_ms() >= end) return false;
            pass(1);
        }
        return true;
    }
    // Lets time pass without reading the link until `done` holds; false after timeout_ms.
    bool idle_until(const std::function<bool()>& done, uint32_t timeout_ms) {
        return intercom_testing_wait_until(done, timeout_ms);
    }
    uint64_t now() { return transport_.now_ms(); }
    // The tick of the first log line holding `text`, or -1.
    long tick_of(const std::string& text) {
        size_t at = fw_.log.find(text);
        if(at == std::string::npos) return -1;
        size_t start = fw_.log.rfind('\n', at);
        return std::stol(fw_.log.substr(start == std::string::npos ? 0 : start + 1));
    }

    bool send_frame(const std::vector<uint8_t>& frame) {
        return link_.send_frame(IntercomChannelIdWifiData, frame.data(), frame.size());
    }

    // The next Ethernet frame on channel 2 (a long one comes in two intercom frames); empty when
    // none arrives within timeout_ms.
    std::vector<uint8_t> receive_frame(uint32_t timeout_ms) {
        std::vector<uint8_t> frame, part;
        if(link_.receive_frame(IntercomChannelIdWifiData, frame, timeout_ms) != RxStatus::Ok) return {};
        if(frame.size() == PAYLOAD_MAX && link_.receive_frame(IntercomChannelIdWifiData, part, 1000) == RxStatus::Ok) {
            frame.insert(frame.end(), part.begin(), part.end());
        }
        return frame;
    }

    // Lets `ms` pass on the kernel's clock, taking what arrives meanwhile.
    void pass(uint32_t ms) {
        uint64_t end = transport_.now_ms() + ms;
        while(transport_.now_ms() < end) link_.pump(uint32_t(end - transport_.now_ms()));
    }
    bool log_has(const std::string& text, size_t from = 0) { return fw_.log.find(text, from) != std::string::npos; }
    size_t log_count(const std::string& text) {
        size_t n = 0;
        for(size_t at = fw_.log.find(text); at != std::string::npos; at = fw_.log.find(text, at + 1)) n++;
        return n;
    }
    size_t log_size() const { return fw_.log.size(); }
    host_link::Link& link() { return link_; }
    VexoHalHostSerialPeer* port() { return fw_.intercom; }

private:
    FirmwareTest& fw_;
    PeerTransport transport_;
    host_link::Link link_;
    host_link::WifiClient wifi_;
};

class WifiDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        world_reset();
        nwp_host_set_identity("wifi-data-test-device");
        nwp_host_set_responsive(true);
        WorldAccessPoint ap;
        ap.bss = MediumBss{"Home", {0x02, 0x5a, 0, 0, 0, 1}, 6, -50, MediumSecurity::Open};
        std::string error;
        ASSERT_TRUE(world_ap_add(ap, &error)) << error;
    }
    void TearDown() override { nwp_host_set_responsive(true); }

    // `before_boot` as firmware_test_run's.
    void run(const std::function<void(DataHost&)>& body, bool expect_init_ok = true,
             const std::function<void()>& before_boot = {}) {
        firmware_test_run(
            firmware_,
            [&](FirmwareTest& fw) {
                DataHost host(fw);
                ASSERT_TRUE(host.open(expect_init_ok));
                body(host);
            },
            before_boot);
    }
    FirmwareTest firmware_;
};

std::vector<uint8_t> ipv4_frame(const MediumMac& to, const MediumMac& from, size_t length) {
    std::vector<uint8_t> payload(length - 14);
    payload[0] = 0x45;
    payload[2] = uint8_t((length - 14) >> 8);
    payload[3] = uint8_t(length - 14);
    for(size_t i = 20; i < payload.size(); i++) payload[i] = uint8_t(i);
    return lan_ethernet_frame(to, from, LAN_ETHERTYPE_IPV4, payload);
}

const MediumMac LAN_PC = {0x02, 0x1a, 0, 0, 0, 0x10};

TEST_F(WifiDataTest, FramesFromTheLanOtherThanIpv6ReachTheHostWhole) {
    run([](DataHost& host) {
        ASSERT_EQ(host.connect(), WifiStatusOk);
        LanStation pc(LAN_PC);
        std::vector<uint8_t> arp = lan_arp_request(LAN_PC, {198, 18, 0, 2}, {198, 18, 0, 1});
        pc.send(arp);
        EXPECT_EQ(host.receive_frame(1000), arp) << "a broadcast ARP request, as sent";
        std::vector<uint8_t> unicast = ipv4_frame(device_mac(), LAN_PC, 600);
        pc.send(unicast);
        EXPECT_EQ(host.receive_frame(1000), unicast);
        // Another station's frame is not the device's.
        pc.send(ipv4_frame({0x02, 0x1a, 0, 0, 0, 0x11}, LAN_PC, 100));
        EXPECT_TRUE(host.receive_frame(1000).empty());
        // The longest Ethernet frame is passed on as its first 1500 bytes, in two intercom frames.
        std::vector<uint8_t> longest = ipv4_frame(device_mac(), LAN_PC, 1514);
        pc.send(longest);
        std::vector<uint8_t> first, second;
        ASSERT_EQ(host.link().receive_frame(IntercomChannelIdWifiData, first, 1000), RxStatus::Ok);
        ASSERT_EQ(host.link().receive_frame(IntercomChannelIdWifiData, second, 1000), RxStatus::Ok);
        EXPECT_EQ(first.size(), PAYLOAD_MAX);
        EXPECT_EQ(second.size(), 1500 - PAYLOAD_MAX);
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, std::vector<uint8_t>(longest.begin(), longest.begin() + 1500));
        EXPECT_TRUE(host.receive_frame(500).empty()) << "nothing more";
    });
}

TEST_F(WifiDataTest, HostFramesGoToTheLanAndARefusedOneIsCountedAndLogged) {
    run([](DataHost& host) {
        LanStation pc(LAN_PC);
        std::vector<uint8_t> frame = ipv4_frame(LAN_PC, device_mac(), 300);
        // Not associated yet: the NWP refuses it.
        ASSERT_TRUE(host.send_frame(frame));
        host.pass(100);
        EXPECT_TRUE(host.log_has("Dropped packet (1 total), reason: 0x10004"));
        ASSERT_EQ(host.connect(), WifiStatusOk);
        size_t before = pc.received.size();
        ASSERT_TRUE(host.send_frame(frame));
        // Shorter than an Ethernet header: refused too, and counted on.
        ASSERT_TRUE(host.send_frame(std::vector<uint8_t>(13, 0xEE)));
        std::vector<uint8_t> longest = ipv4_frame(LAN_PC, device_mac(), PAYLOAD_MAX);
        ASSERT_TRUE(host.send_frame(longest));
        host.pass(200);
        EXPECT_TRUE(host.log_has("Dropped packet (2 total), reason: 0x21"));
        std::vector<std::vector<uint8_t>> got(pc.received.begin() + long(before), pc.received.end());
        EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{frame, longest})) << "the frames after a refusal go out";
    });
}

TEST_F(WifiDataTest, MalformedReceiveBuffersAreLoggedAndDropped) {
    run([](DataHost& host) {
        ASSERT_EQ(host.connect(), WifiStatusOk);
        std::vector<uint8_t> good = ipv4_frame(device_mac(), LAN_PC, 64);
        auto buffer = [](uint16_t length, const std::vector<uint8_t>& frame) {
            std::vector<uint8_t> b(SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE, 0);
            b[0] = uint8_t(length);
            b[1] = uint8_t(length >> 8);
            b.insert(b.end(), frame.begin(), frame.end());
            return b;
        };
        ASSERT_TRUE(nwp_host_receive_raw(buffer(100, good).data(), buffer(100, good).size()));
        ASSERT_TRUE(nwp_host_receive_raw(buffer(13, good).data(), buffer(13, good).size()));
        ASSERT_TRUE(nwp_host_receive_raw(good.data(), 10));
        std::vector<uint8_t> cut = buffer(64, good);
        ASSERT_TRUE(nwp_host_receive_raw(cut.data(), cut.size()));
        EXPECT_EQ(host.receive_frame(1000), good) << "only the well-formed one";
        EXPECT_TRUE(host.receive_frame(200).empty());
        EXPECT_TRUE(host.log_has("Dropping data frame of length 100 in 64 bytes"));
        EXPECT_TRUE(host.log_has("Dropping data frame of length 13 in 64 bytes"));
        EXPECT_TRUE(host.log_has("Dropping data frame of 10 bytes"));
    });
}

TEST_F(WifiDataTest, WithTheNwpDownFramesAndRequestsFailWithoutStopping) {
    nwp_host_set_responsive(false);
    run(
        [](DataHost& host) {
            EXPECT_TRUE(host.log_has("Failed to initialise Wifi: 7"));
            ASSERT_TRUE(host.send_frame(ipv4_frame(LAN_PC, device_mac(), 100)));
            host.pass(300);
            EXPECT_TRUE(host.log_has("Dropped packet (1 total), reason: 0x7"));
            nwp_host_set_responsive(true); // answers now, but was never initialised
            EXPECT_EQ(host.connect(), WifiStatusError);
            EXPECT_EQ(host.ask(host_link::wifi_plain_request(WifiRequestTypeDisconnect)).status, WifiStatusError);
            ASSERT_TRUE(host.send_frame(ipv4_frame(LAN_PC, device_mac(), 100)));
            host.pass(300);
            EXPECT_TRUE(host.log_has("Dropped packet (2 total), reason: 0x11"));
        },
        false);
    EXPECT_EQ(firmware_.log.find("vexo_check failed"), std::string::npos);
}

// What subscribers of "wifi" saw: each state, with the interface's and its address's state then.
struct Published {
    WifiBackendState state;
    bool netif_up;
    uint8_t linklocal_state;
};
std::vector<Published> published;

void watch_wifi_record() {
    published.clear();
    VexoThread* thread = vexo_thread_alloc_ex(
        "WifiWatcher", 1024,
        [](void*) -> int32_t {
            auto* pubsub = static_cast<VexoPubSub*>(vexo_record_open(WIFI_RECORD));
            vexo_pubsub_subscribe(
                pubsub,
                [](const void* message, void*) {
                    published.push_back({*static_cast<const WifiBackendState*>(message), wifi_net_tcpip_netif_is_up(),
                                         wifi_net_tcpip_linklocal_state()});
                },
                nullptr);
            return 0;
        },
        nullptr);
    vexo_thread_start(thread);
}

const MediumMac NEIGHBOUR = {0x02, 0x1a, 0, 0, 0, 0x66};

TEST_F(WifiDataTest, AnIpv6NeighbourResolvesAndPingsTheDeviceAndOnlyTheLocalStackHearsIt) {
    run([](DataHost& host) {
        ASSERT_EQ(host.connect(), WifiStatusOk);
        ASSERT_EQ(wifi_net_tcpip_linklocal_state(), IP6_ADDR_PREFERRED);
        LanIpv6Neighbour neighbour(NEIGHBOUR);
        LanIpv6Address device = lan_link_local(device_mac());
        neighbour.solicit(device);
        host.pass(100);
        ASSERT_EQ(neighbour.advertisements.size(), 1u);
        EXPECT_EQ(neighbour.advertisements[0].first, device);
        EXPECT_EQ(neighbour.advertisements[0].second, device_mac());
        for(uint16_t seq = 1; seq <= 3; seq++) neighbour.ping(device, device_mac(), 0x7a3b, seq, 56 * seq);
        host.pass(200);
        ASSERT_EQ(neighbour.replies.size(), 3u);
        for(uint16_t seq = 1; seq <= 3; seq++) {
            const LanIpv6Neighbour::Echo& echo = neighbour.replies[seq - 1];
            EXPECT_EQ(echo.from, device);
            EXPECT_EQ(echo.identifier, 0x7a3b);
            EXPECT_EQ(echo.sequence, seq);
            EXPECT_EQ(echo.payload_size, 56u * seq);
            EXPECT_TRUE(echo.payload_intact);
        }
        // An echo of 3000 bytes: three fragments in, and its reply fragmented on the way out.
        neighbour.ping_fragmented(device, device_mac(), 0x7a3b, 4, 3000, 1232);
        host.pass(200);
        ASSERT_EQ(neighbour.replies.size(), 4u);
        EXPECT_EQ(neighbour.replies[3].sequence, 4);
        EXPECT_EQ(neighbour.replies[3].payload_size, 3000u);
        EXPECT_TRUE(neighbour.replies[3].payload_intact);
        EXPECT_GE(neighbour.fragments_received, 3u);
        // None of it, the neighbour's frames nor the device's own, reached the host; an ARP
        // request right after still does, and the local stack never sees it.
        uint32_t heard = lwip_stats.link.recv;
        std::vector<uint8_t> arp = lan_arp_request(NEIGHBOUR, {198, 18, 0, 7}, {198, 18, 0, 1});
        neighbour.send(arp);
        EXPECT_EQ(host.receive_frame(500), arp) << "the first frame on channel 2 is the ARP request";
        EXPECT_EQ(lwip_stats.link.recv, heard);
    });
}

TEST_F(WifiDataTest, DuringDuplicateAddressDetectionOnlyEchoesOfTheDevicesOwnFramesAreDropped) {
    run([](DataHost& host) {
        LanStation lan(NEIGHBOUR);
        auto from_device = [](const MediumMac& to) {
            return lan_icmpv6_frame(to, device_mac(), lan_link_local(device_mac()), lan_link_local(NEIGHBOUR), 128, 0,
                                    {0, 1, 0, 1});
        };
        const MediumMac all_nodes = {0x33, 0x33, 0, 0, 0, 1};
        ASSERT_TRUE(host.start_connect());
        // Associated, the interface up, its address still tentative.
        ASSERT_TRUE(host.pass_until([] { return wifi_net_tcpip_netif_is_up(); }, 3000));
        ASSERT_TRUE(ip6_addr_istentative(wifi_net_tcpip_linklocal_state()));
        uint32_t heard = lwip_stats.link.recv;
        lan.send(from_device(all_nodes)); // a multicast echo of the device's (or its host's) own frame
        host.pass(20);
        EXPECT_EQ(host.log_count("Dropping packet"), 1u);
        EXPECT_EQ(lwip_stats.link.recv, heard);
        lan.send(from_device(device_mac())); // unicast to the device's MAC: taken
        lan.send(lan_icmpv6_frame(all_nodes, NEIGHBOUR, lan_link_local(NEIGHBOUR), lan_link_local(device_mac()), 128, 0,
                                  {0, 1, 0, 2})); // another station's multicast: taken
        host.pass(20);
        EXPECT_EQ(host.log_count("Dropping packet"), 1u);
        EXPECT_EQ(lwip_stats.link.recv, heard + 2);
        EXPECT_TRUE(ip6_addr_istentative(wifi_net_tcpip_linklocal_state())) << "still during detection";

        ASSERT_EQ(host.answer(WifiRequestTypeConnect, 5000), WifiStatusOk);
        ASSERT_EQ(wifi_net_tcpip_linklocal_state(), IP6_ADDR_PREFERRED);
        lan.send(from_device(all_nodes));
        host.pass(20);
        EXPECT_EQ(host.log_count("Dropping packet"), 1u) << "nothing is filtered once the address is preferred";
        EXPECT_EQ(lwip_stats.link.recv, heard + 3);
    });
}

TEST_F(WifiDataTest, WhenTheAddressNeverBecomesValidUpReturnsAfterFiveSecondsAndStillLogsIt) {
    run([](DataHost& host) {
        // The stack's thread held up for 5.5 s from the moment the interface is up: duplicate
        // address detection cannot finish in time.
        VexoThread* busy = vexo_thread_alloc_ex(
            "BusyStack", 1024,
            [](void*) -> int32_t {
                while(!wifi_net_tcpip_netif_is_up()) vexo_delay_ms(1);
                LOCK_TCPIP_CORE();
                vexo_delay_ms(5500);
                UNLOCK_TCPIP_CORE();
                return 0;
            },
            nullptr);
        vexo_thread_start(busy);
        uint64_t asked = host.now();
        ASSERT_EQ(host.connect(), WifiStatusOk) << "the wait never fails the connection";
        EXPECT_GE(host.now() - asked, 5000u);
        long up = host.tick_of("Netif ipv6 addr status changed: 0x08");
        long warned = host.tick_of("IPv6 configuration failed in 5000 ms, continuing anyway");
        ASSERT_GE(up, 0);
        // The wait ends at 5 s; the line follows once the stack lets the callback go.
        EXPECT_GE(warned - up, 5000);
        EXPECT_LE(warned - up, 5510);
        ip6_addr_t linklocal{};
        memcpy(linklocal.addr, lan_link_local(device_mac()).data(), 16);
        std::string address = "IPv6 link-local addr: " + std::string(ip6addr_ntoa(&linklocal));
        EXPECT_GE(host.tick_of(address), warned) << address;
        long valid = host.tick_of("IPv6 address is valid");
        EXPECT_TRUE(valid < 0 || valid >= up + 5000) << "not within the wait: " << valid;
    });
}

TEST_F(WifiDataTest, AReassociationPublishesConnectedOnlyOnceTheInterfaceIsUpAndItsAddressUsable) {
    run(
        [](DataHost& host) {
            ASSERT_EQ(host.connect(), WifiStatusOk);
            std::string error;
            ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
            ASSERT_TRUE(host.pass_until([] { return !wifi_net_tcpip_netif_is_up(); }, 10000));
            ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
            ASSERT_TRUE(host.pass_until([] { return published.size() == 3; }, 10000));
            // Back up: a neighbour reaches the device again.
            LanIpv6Neighbour neighbour(NEIGHBOUR);
            neighbour.ping(lan_link_local(device_mac()), device_mac(), 1, 1, 8);
            host.pass(100);
            EXPECT_EQ(neighbour.replies.size(), 1u);
        },
        true, watch_wifi_record);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[1].state, WifiBackendStateReconnecting);
    EXPECT_TRUE(published[1].netif_up) << "the state changes first, then the interface goes down";
    for(size_t i : {0, 2}) {
        EXPECT_EQ(published[i].state, WifiBackendStateConnected);
        EXPECT_TRUE(published[i].netif_up);
        EXPECT_EQ(published[i].linklocal_state, IP6_ADDR_PREFERRED) << i;
    }
}

// The host stops reading (it holds the line back) in the middle of traffic. What is for it is
// dropped and counted; the radio's frames, the local stack and the link's state go on without it.
TEST_F(WifiDataTest, AHostThatStopsReadingLosesItsFramesAndHoldsUpNothingElse) {
    run(
        [](DataHost& host) {
            ASSERT_EQ(host.connect(), WifiStatusOk);
            host.pass(100);
            vexo_hal_host_serial_peer_set_capacity(host.port(), 0);
            LanIpv6Neighbour neighbour(NEIGHBOUR);
            const LanIpv6Address device = lan_link_local(device_mac());
            auto arp = [](uint8_t last) { return lan_arp_request(NEIGHBOUR, {198, 18, 0, 7}, {198, 18, 0, last}); };
            neighbour.send(arp(1)); // takes the line, and stays on it
            neighbour.send(arp(2)); // finds the line taken
            for(uint16_t seq = 1; seq <= 3; seq++) neighbour.ping(device, device_mac(), 0x51, seq, 32);
            EXPECT_TRUE(host.idle_until([&] { return neighbour.replies.size() == 3; }, 500))
                << neighbour.replies.size() << " of 3 pings answered";
            EXPECT_TRUE(host.log_has("Dropped frame for the host (1 total)"));
            ASSERT_TRUE(host.idle_until([&] { return host.log_has("Other side is not responding"); }, 2000));

            // The link has failed for good: a frame for the host is dropped at once, so the ping
            // behind it is answered well within the 100 ms a frame may wait for a live link.
            size_t mark = host.log_size();
            neighbour.send(arp(3));
            neighbour.ping(device, device_mac(), 0x51, 4, 32);
            EXPECT_TRUE(host.idle_until([&] { return neighbour.replies.size() == 4; }, 20));
            EXPECT_TRUE(host.log_has("Dropped frame for the host (2 total)", mark));

            // The access point goes and comes back: the state follows it with nobody to report to.
            std::string error;
            ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
            ASSERT_TRUE(host.idle_until([] { return published.size() == 2; }, 10000));
            EXPECT_TRUE(host.log_has("Dropped response of type 4 for the host", mark));
            ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
            ASSERT_TRUE(host.idle_until([] { return published.size() == 3; }, 10000));
            neighbour.ping(device, device_mac(), 0x51, 5, 32);
            EXPECT_TRUE(host.idle_until([&] { return neighbour.replies.size() == 5; }, 100));
        },
        true, watch_wifi_record);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[1].state, WifiBackendStateReconnecting);
    EXPECT_EQ(published[2].state, WifiBackendStateConnected);
    EXPECT_TRUE(published[2].netif_up);
    EXPECT_EQ(firmware_.log.find("vexo_check failed"), std::string::npos);
}

// A module state as the radio reports it; returns once the service has logged `done`.
void module_state(DataHost& host, uint8_t state_code, uint8_t reason_code, const char* done) {
    sl_wifi_module_state_stats_response_t report{};
    report.state_code = state_code;
    report.reason_code = reason_code;
    size_t from = host.log_size();
    nwp_host_post_wifi_event(SL_WIFI_STATS_MODULE_STATE_EVENT, &report, sizeof report);
    EXPECT_TRUE(host.pass_until([&] { return host.log_has(done, from); }, 8000)) << done;
}

// lwIP's messages to its thread come from one pool that every user of the stack shares (the
// Matter device too). While it is used up, an interface change waits for a message to come free.
TEST_F(WifiDataTest, InterfaceChangesWaitForLwipsMessagePoolToComeFree) {
    struct Case {
        const char* what;
        bool up_after;
        std::function<void(DataHost&)> act;
    };
    const Case cases[] = {
        {"Connect", true, [](DataHost& host) { EXPECT_EQ(host.connect(), WifiStatusOk); }},
        {"lost link", false, [](DataHost& host) { module_state(host, 0x90, 1, "No response from AP"); }},
        {"reassociation", true, [](DataHost& host) { module_state(host, 0x80, 0, "IPv6 link-local addr"); }},
        {"Disconnect", false,
         [](DataHost& host) {
             EXPECT_EQ(host.ask(host_link::wifi_plain_request(WifiRequestTypeDisconnect)).status, WifiStatusOk);
         }},
    };
    run([&](DataHost& host) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.what);
            static volatile int pool; // 1: used up by the hog, 2: given back
            pool = 0;
            VexoThread* hog = vexo_thread_alloc_ex(
                "PoolHog", 1024,
                [](void*) -> int32_t {
                    std::array<void*, 64> held{};
                    size_t n = 0;
                    while(n < held.size() && (held[n] = memp_malloc(MEMP_TCPIP_MSG_API))) n++;
                    pool = 1;
                    vexo_delay_ms(1000);
                    for(size_t i = 0; i < n; i++) memp_free(MEMP_TCPIP_MSG_API, held[i]);
                    pool = 2;
                    return 0;
                },
                nullptr);
            vexo_thread_start(hog);
            ASSERT_TRUE(host.pass_until([] { return pool == 1; }, 100));
            size_t mark = host.log_size();
            c.act(host);
            EXPECT_TRUE(host.pass_until([] { return pool == 2; }, 2000));
            EXPECT_EQ(wifi_net_tcpip_netif_is_up(), c.up_after);
            EXPECT_TRUE(host.log_has("lwIP message pool used up, waiting", mark));
            vexo_thread_join(hog);
            vexo_thread_free(hog);
        }
    });
    EXPECT_EQ(firmware_.log.find("vexo_check failed"), std::string::npos);
}

// Fuzzers boot the whole firmware once per input in one process: the stack starts afresh.
TEST_F(WifiDataTest, EveryBootInOneProcessStartsTheStackAfresh) {
    for(int boot = 0; boot < 3; boot++) {
        SCOPED_TRACE(boot);
        FirmwareTest firmware;
        firmware_test_run(firmware, [](FirmwareTest& fw) {
            DataHost host(fw);
            ASSERT_TRUE(host.open());
            ASSERT_EQ(host.connect(), WifiStatusOk);
            LanIpv6Neighbour neighbour(NEIGHBOUR);
            neighbour.ping(lan_link_local(device_mac()), device_mac(), 9, 1, 32);
            host.pass(100);
            EXPECT_EQ(neighbour.replies.size(), 1u);
        });
        EXPECT_EQ(firmware.log.find("vexo_check failed"), std::string::npos);
    }
}

} // namespace
