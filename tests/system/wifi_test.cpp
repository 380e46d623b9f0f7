// Wi-Fi control from the host's side of the link: scans, joins, lost and regained links and
// malformed requests, against access points in the simulated air, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "host_link/wifi_client.h"
#include "intercom/intercom.h"
#include "vexo/kernel/kernel.h"
#include "network/network.h"
#include "nwp/nwp_host.h"
#include "vexo/core/log.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"
#include "wifi/wifi.h"
#include "world/world.h"

namespace {

using host_link::RxStatus;

void add_ap(const std::string& ssid, MediumSecurity security, const std::string& passphrase, int rssi = -50,
            uint8_t channel = 6) {
    WorldAccessPoint ap;
    ap.bss.ssid = ssid;
    ap.bss.security = security;
    ap.bss.rssi = int8_t(rssi);
    ap.bss.channel = channel;
    ap.bss.bssid = {0x02, 0x5a, 0, 0, uint8_t(world_access_points().size() >> 8), uint8_t(world_access_points().size())};
    ap.passphrase = passphrase;
    std::string error;
    ASSERT_TRUE(world_ap_add(ap, &error)) << error;
}

// What subscribers of "wifi" saw: each published state, and whether the local interface was up.
struct Published {
    WifiBackendState state;
    bool netif_up;
};
std::vector<Published> published;

int32_t watch_wifi_record(void*) {
    vexo_log_set_level(VexoLogLevelTrace);
    auto* pubsub = static_cast<VexoPubSub*>(vexo_record_open(WIFI_RECORD));
    vexo_pubsub_subscribe(
        pubsub,
        [](const void* message, void*) {
            published.push_back({*static_cast<const WifiBackendState*>(message), wifi_net_tcpip_netif_is_up()});
        },
        nullptr);
    return 0;
}

void start_watcher() {
    published.clear();
    VexoThread* thread = vexo_thread_alloc_ex("WifiWatcher", 1024, watch_wifi_record, nullptr);
    vexo_thread_start(thread);
}

class WifiHost {
public:
    explicit WifiHost(FirmwareTest& fw) : fw_(fw), transport_(fw.intercom), link_(transport_), wifi_(link_) {}

    bool open() {
        std::string error;
        if(!link_.sync()) return false;
        bool opened = wifi_.open(5000, &error);
        EXPECT_TRUE(opened) << error;
        // The service answers once it has initialised the NWP.
        return opened && ask(host_link::wifi_plain_request(WifiRequestTypeInit)).status == WifiStatusOk;
    }

    WifiResponse ask(const WifiRequest& request, uint32_t timeout_ms = 20000) {
        WifiResponse response{};
        std::string error;
        EXPECT_TRUE(wifi_.request(request, &response, timeout_ms, &error)) << error;
        return response;
    }

    WifiResponse connect(const std::string& ssid, const std::string& passphrase, WifiSecurityMode mode) {
        WifiRequest request;
        std::string error;
        EXPECT_TRUE(host_link::wifi_connect_request(ssid, passphrase, mode, &request, &error)) << error;
        return ask(request);
    }

    // Link reports and other responses that arrive within `ms`.
    std::vector<WifiResponse> collect(uint32_t ms) {
        std::vector<WifiResponse> out;
        uint64_t deadline = transport_.now_ms() + ms;
        for(;;) {
            uint64_t now = transport_.now_ms();
            if(now >= deadline) break;
            WifiResponse r;
            if(wifi_.next(&r, uint32_t(deadline - now)) == RxStatus::Ok) out.push_back(r);
        }
        return out;
    }

    bool send_raw(const void* data, size_t size) {
        return link_.send_frame(IntercomChannelIdWifiControl, static_cast<const uint8_t*>(data), size);
    }

    bool log_has(const std::string& text, size_t from = 0) { return fw_.log.find(text, from) != std::string::npos; }
    size_t log_size() const { return fw_.log.size(); }
    size_t log_count(const std::string& text) {
        size_t n = 0;
        for(size_t at = fw_.log.find(text); at != std::string::npos; at = fw_.log.find(text, at + 1)) n++;
        return n;
    }
    uint64_t now() { return transport_.now_ms(); }

    host_link::WifiClient& client() { return wifi_; }

private:
    FirmwareTest& fw_;
    PeerTransport transport_;
    host_link::Link link_;
    host_link::WifiClient wifi_;
};

class WifiTest : public ::testing::Test {
protected:
    void SetUp() override {
        world_reset();
        nwp_host_set_identity("wifi-test-device");
        nwp_host_set_responsive(true);
    }
    void run(const std::function<void(WifiHost&)>& body) {
        firmware_test_run(firmware_, [&](FirmwareTest& fw) {
            WifiHost host(fw);
            ASSERT_TRUE(host.open());
            body(host);
        }, start_watcher);
    }
    FirmwareTest firmware_;
};

std::vector<uint8_t> states_of(const std::vector<WifiResponse>& responses) {
    std::vector<uint8_t> states;
    for(const WifiResponse& r : responses) {
        if(r.type == WifiRequestTypeBackendInfo) states.push_back(r.backend_info.state);
    }
    return states;
}

TEST_F(WifiTest, InitAnswersTheClientMac) {
    run([](WifiHost& host) {
        WifiResponse r = host.ask(host_link::wifi_plain_request(WifiRequestTypeInit));
        EXPECT_EQ(r.type, WifiRequestTypeInit);
        EXPECT_EQ(r.status, WifiStatusOk);
        sl_mac_address_t mac = nwp_host_wifi_mac();
        EXPECT_EQ(memcmp(r.hw_address, mac.octet, 6), 0);
        EXPECT_EQ(mac.octet[0] & 0x03, 0x02) << "locally administered, unicast";
    });
}

TEST_F(WifiTest, ScanAnswersTheFirst28InTheNwpsOrderWithEnterpriseAsUnsupported) {
    for(int i = 0; i < 31; i++) {
        MediumSecurity security = i % 10 == 3 ? MediumSecurity::Wpa2Enterprise : MediumSecurity::Wpa2;
        add_ap("net-" + std::to_string(i), security, i % 10 == 3 ? "" : "passphrase", -30 - i, uint8_t(1 + i % 11));
    }
    run([](WifiHost& host) {
        // A second scan while the first runs is refused at once; the first still answers.
        ASSERT_TRUE(host.client().send(host_link::wifi_plain_request(WifiRequestTypeScan)));
        WifiResponse refused = host.ask(host_link::wifi_plain_request(WifiRequestTypeScan));
        EXPECT_EQ(refused.status, WifiStatusScanNotPossible);
        EXPECT_EQ(refused.scan_results.count, 0);
        EXPECT_TRUE(host.log_has("Failed to initiate scan: 10002"));

        WifiResponse r;
        ASSERT_EQ(host.client().next(&r, 5000), RxStatus::Ok);
        ASSERT_EQ(r.type, WifiRequestTypeScan);
        EXPECT_EQ(r.status, WifiStatusOk);
        ASSERT_EQ(r.scan_results.count, 28);
        for(int i = 0; i < 28; i++) {
            const WifiScanResult& e = r.scan_results.data[i];
            EXPECT_STREQ(e.ssid, ("net-" + std::to_string(i)).c_str());
            EXPECT_EQ(e.rssi, 30 + i) << "strongest first, as the NWP stores them";
            EXPECT_EQ(e.security_mode, i % 10 == 3 ? WifiSecurityModeUnsupported : WifiSecurityModeWpa2);
        }
        for(size_t i = 4 + 36 * 28 + 1; i < sizeof r; i++) EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[i], 0) << i;
    });
}

TEST_F(WifiTest, NwpEventsThatDoNotFitAreLoggedAndDropped) {
    add_ap("Home", MediumSecurity::Wpa2, "passphrase");
    run([](WifiHost& host) {
        // A scan-finished event with no scan pending.
        uint32_t count = 0;
        nwp_host_post_wifi_event(SL_WIFI_SCAN_RESULT_EVENT, &count, sizeof count);
        // A module-state report one byte short.
        uint8_t short_report[13] = {0, 0, 0, 0, 0x80};
        nwp_host_post_wifi_event(SL_WIFI_STATS_MODULE_STATE_EVENT, short_report, sizeof short_report);
        // An unknown reason and a state outside the two handled ones.
        sl_wifi_module_state_stats_response_t odd{};
        odd.state_code = 0x90;
        odd.reason_code = 0x2A;
        nwp_host_post_wifi_event(SL_WIFI_STATS_MODULE_STATE_EVENT, &odd, sizeof odd);
        odd.state_code = 0x10;
        nwp_host_post_wifi_event(SL_WIFI_STATS_MODULE_STATE_EVENT, &odd, sizeof odd);
        std::vector<WifiResponse> seen = host.collect(2000);
        EXPECT_TRUE(host.log_has("BUG: Unexpected scan response from NWP"));
        EXPECT_TRUE(host.log_has("Dropping module state of 13 bytes"));
        EXPECT_TRUE(host.log_has("BUG: Unhandled reason code 0x2A, please report"));
        EXPECT_TRUE(host.log_has("Module state: 0x10, reason: 0x2A"));
        // Only the unassociated report gave a link report.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, WifiRequestTypeBackendInfo);
        EXPECT_EQ(seen[0].backend_info.state, WifiBackendStateDisconnected);

        // A radio reporting a security value out of range: the entry is left out.
        nwp_host_corrupt_scan_security(42);
        WifiResponse r = host.ask(host_link::wifi_plain_request(WifiRequestTypeScan));
        EXPECT_EQ(r.status, WifiStatusOk);
        EXPECT_EQ(r.scan_results.count, 0);
        EXPECT_TRUE(host.log_has("Skipping scan result with security value 42"));
    });
}

TEST_F(WifiTest, ConnectConfiguresTheNetworkAsTheRequestSays) {
    const std::string ssid31(31, 'S');
    const std::string psk64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    add_ap("Cafe", MediumSecurity::Open, "");
    add_ap(ssid31, MediumSecurity::Wpa2, "long-name-pass");
    add_ap("Hex", MediumSecurity::Wpa2, psk64);
    add_ap("Home", MediumSecurity::Wpa2, "right-passphrase");
    struct Case {
        std::string ssid;
        std::string passphrase;
        WifiSecurityMode mode;
        WifiStatus status;
        uint32_t credentials_set; // by this request
        std::string credential;   // what the NWP got
        sl_wifi_security_t configured;
        uint8_t ssid_length;
    };
    const Case cases[] = {
        // Open sends no passphrase, whatever the field holds.
        {"Cafe", "ignored-bytes", WifiSecurityModeOpen, WifiStatusOk, 0, "", SL_WIFI_OPEN, 4},
        // Unsupported is configured as open (its field still goes to the NWP).
        {"Cafe", "", WifiSecurityModeUnsupported, WifiStatusOk, 1, "", SL_WIFI_OPEN, 4},
        // 32 characters: the first 31 are the network's name.
        {ssid31 + "X", "long-name-pass", WifiSecurityModeWpa2, WifiStatusOk, 1, "long-name-pass", SL_WIFI_WPA2, 31},
        // 64 characters fill the field without a terminator and are used whole.
        {"Hex", psk64, WifiSecurityModeWpa2, WifiStatusOk, 1, psk64, SL_WIFI_WPA2, 3},
        {"Home", "wrong-passphrase", WifiSecurityModeWpa2, WifiStatusAuthenticationFailed, 1, "wrong-passphrase",
         SL_WIFI_WPA2, 4},
        {"Home", "right-passphrase", WifiSecurityModeWpa3, WifiStatusAuthenticationFailed, 1, "right-passphrase",
         SL_WIFI_WPA3, 4},
        {"Nowhere", "", WifiSecurityModeOpen, WifiStatusAccessPointNotFound, 0, "", SL_WIFI_OPEN, 7},
        {"Home", "right-passphrase", WifiSecurityModeWpa2, WifiStatusOk, 1, "right-passphrase", SL_WIFI_WPA2, 4},
    };
    run([&](WifiHost& host) {
        for(const Case& c : cases) {
            uint32_t before = nwp_host_wifi_trace().credentials_set;
            uint32_t joins = nwp_host_wifi_trace().joins;
            WifiResponse r = host.connect(c.ssid, c.passphrase, c.mode);
            SCOPED_TRACE(c.ssid + " as " + wifi_wire_security_mode_name(c.mode));
            EXPECT_EQ(r.type, WifiRequestTypeConnect);
            EXPECT_EQ(r.status, c.status) << wifi_wire_status_name(r.status);
            const NwpHostWifiTrace& trace = nwp_host_wifi_trace();
            EXPECT_EQ(trace.credentials_set - before, c.credentials_set);
            if(c.credentials_set) {
                EXPECT_EQ(trace.last_credential, c.credential);
            }
            EXPECT_EQ(trace.last_profile.config.security, c.configured);
            EXPECT_EQ(trace.last_profile.config.ssid.length, c.ssid_length);
            EXPECT_EQ(trace.joins - joins, c.status == WifiStatusOk ? 1u : 3u) << "three attempts on failure";
        }
        EXPECT_TRUE(host.log_has("Failed to bring Wifi interface UP: 10008"));
        EXPECT_TRUE(host.log_has("Failed to bring Wifi interface UP: 10003"));
        WifiResponse down = host.ask(host_link::wifi_plain_request(WifiRequestTypeDisconnect));
        EXPECT_EQ(down.status, WifiStatusOk);
        EXPECT_FALSE(nwp_host_wifi_associated());
        EXPECT_FALSE(wifi_net_tcpip_netif_is_up());
    });
    // Published only on change: a Connect while Connected publishes nothing. The wrong
    // passphrase ended the link, and the last Connect made it again.
    std::vector<WifiBackendState> states;
    for(const Published& p : published) {
        states.push_back(p.state);
        EXPECT_EQ(p.netif_up, p.state == WifiBackendStateConnected);
    }
    EXPECT_EQ(states, (std::vector<WifiBackendState>{WifiBackendStateConnected, WifiBackendStateDisconnected,
                                                     WifiBackendStateConnected, WifiBackendStateDisconnected}));
}

TEST_F(WifiTest, LostLinkReconnectsWhenTheApReturnsAndGivesUpWhenItsPassphraseChanged) {
    add_ap("Home", MediumSecurity::Wpa2, "first-passphrase", -44, 11);
    run([](WifiHost& host) {
        ASSERT_EQ(host.connect("Home", "first-passphrase", WifiSecurityModeWpa2).status, WifiStatusOk);
        // The association's report, then one every 15 s.
        std::vector<WifiResponse> reports = host.collect(31000);
        ASSERT_EQ(states_of(reports), (std::vector<uint8_t>{1, 1, 1}));
        const WifiBackendInfo& info = reports[0].backend_info;
        EXPECT_EQ(reports[0].status, WifiStatusOk);
        EXPECT_EQ(wifi_wire_le16(info.channel), 11);
        EXPECT_EQ(int32_t(wifi_wire_le32(uint32_t(info.rssi))), -44);
        EXPECT_EQ(info.bssid[0], 0x02);

        std::string error;
        ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
        // Beacons stop; the link is declared lost, one last report, then silence.
        reports = host.collect(40000);
        EXPECT_EQ(states_of(reports), (std::vector<uint8_t>{WifiBackendStateReconnecting}));
        EXPECT_FALSE(wifi_net_tcpip_netif_is_up());

        ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
        // The next retry (5 s), the join, and the new address's duplicate detection.
        reports = host.collect(8000);
        EXPECT_EQ(states_of(reports), (std::vector<uint8_t>{WifiBackendStateConnected}));
        EXPECT_TRUE(wifi_net_tcpip_netif_is_up());

        // Gone again, and back with another passphrase: the retry fails and the link is given up.
        ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
        EXPECT_EQ(states_of(host.collect(5000)), (std::vector<uint8_t>{WifiBackendStateReconnecting}));
        ASSERT_TRUE(world_ap_set_passphrase("Home", "second-passphrase", &error));
        ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
        reports = host.collect(8000);
        EXPECT_EQ(states_of(reports), (std::vector<uint8_t>{WifiBackendStateDisconnected}));
        EXPECT_TRUE(host.log_has("AP credentials were changed, disconnecting"));
        EXPECT_TRUE(host.collect(20000).empty());
    });
    std::vector<WifiBackendState> states;
    for(const Published& p : published) {
        states.push_back(p.state);
        if(p.state == WifiBackendStateConnected) {
            EXPECT_TRUE(p.netif_up) << "Connected only with the interface up";
        }
    }
    EXPECT_EQ(states, (std::vector<WifiBackendState>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                                     WifiBackendStateConnected, WifiBackendStateReconnecting,
                                                     WifiBackendStateDisconnected}));
}

WifiBackendState current_state() { return published.empty() ? WifiBackendStateDisconnected : published.back().state; }

void post_module_state(uint8_t state_code, uint8_t reason_code) {
    sl_wifi_module_state_stats_response_t report{};
    report.state_code = state_code;
    report.reason_code = reason_code;
    nwp_host_post_wifi_event(SL_WIFI_STATS_MODULE_STATE_EVENT, &report, sizeof report);
}

// Back to Disconnected with the NWP idle, then on to `state` with "Home" in range: Connected by
// a Connect, Reconnecting by `lose` (which ends the link).
void enter(WifiHost& host, WifiBackendState state, const std::function<void()>& lose) {
    nwp_host_set_responsive(true);
    std::string error;
    ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
    if(current_state() != WifiBackendStateDisconnected || nwp_host_wifi_associated()) {
        ASSERT_EQ(host.ask(host_link::wifi_plain_request(WifiRequestTypeDisconnect)).status, WifiStatusOk);
    }
    host.collect(300);
    ASSERT_EQ(current_state(), WifiBackendStateDisconnected);
    if(state == WifiBackendStateDisconnected) return;
    ASSERT_EQ(host.connect("Home", "right-passphrase", WifiSecurityModeWpa2).status, WifiStatusOk);
    host.collect(300);
    if(state == WifiBackendStateConnected) return;
    lose();
    for(uint64_t end = host.now() + 10000; current_state() != state && host.now() < end;) host.collect(100);
    ASSERT_EQ(current_state(), state);
    host.collect(300);
}

// A request that fails must not leave the state, the local interface and the NWP telling
// different stories: the interface is up exactly while the state is Connected, and the state is
// what the NWP does, also once the access point is back.
TEST_F(WifiTest, AFailedConnectOrDisconnectLeavesStateInterfaceAndNwpInAgreement) {
    add_ap("Home", MediumSecurity::Wpa2, "right-passphrase");
    struct Case {
        const char* what;
        WifiBackendState from;
        WifiRequestType request;
        const char* ssid; // Connect
        const char* passphrase;
        bool nwp_answers;
        WifiStatus status;
        WifiBackendState to;
        WifiBackendState once_ap_is_back;
    };
    const Case cases[] = {
        {"a network out of reach", WifiBackendStateConnected, WifiRequestTypeConnect, "Nowhere", "", true,
         WifiStatusAccessPointNotFound, WifiBackendStateDisconnected, WifiBackendStateDisconnected},
        {"a wrong passphrase", WifiBackendStateConnected, WifiRequestTypeConnect, "Home", "wrong-passphrase", true,
         WifiStatusAuthenticationFailed, WifiBackendStateDisconnected, WifiBackendStateDisconnected},
        {"a network out of reach", WifiBackendStateReconnecting, WifiRequestTypeConnect, "Nowhere", "", true,
         WifiStatusAccessPointNotFound, WifiBackendStateDisconnected, WifiBackendStateDisconnected},
        {"a network out of reach", WifiBackendStateDisconnected, WifiRequestTypeConnect, "Nowhere", "", true,
         WifiStatusAccessPointNotFound, WifiBackendStateDisconnected, WifiBackendStateDisconnected},
        {"an NWP that does not answer", WifiBackendStateConnected, WifiRequestTypeDisconnect, "", "", false,
         WifiStatusError, WifiBackendStateConnected, WifiBackendStateConnected},
        {"an NWP that does not answer", WifiBackendStateReconnecting, WifiRequestTypeDisconnect, "", "", false,
         WifiStatusError, WifiBackendStateReconnecting, WifiBackendStateConnected},
    };
    run([&](WifiHost& host) {
        std::string error;
        auto out_of_range = [&] { ASSERT_TRUE(world_ap_set_in_range("Home", false, &error)); };
        for(const Case& c : cases) {
            SCOPED_TRACE(std::string(c.request == WifiRequestTypeConnect ? "Connect" : "Disconnect") + " with " +
                         c.what + " while " + wifi_wire_state_name(c.from));
            enter(host, c.from, out_of_range);
            if(HasFatalFailure()) return;
            nwp_host_set_responsive(c.nwp_answers);
            WifiResponse r =
                c.request == WifiRequestTypeConnect
                    ? host.connect(c.ssid, c.passphrase, *c.passphrase ? WifiSecurityModeWpa2 : WifiSecurityModeOpen)
                    : host.ask(host_link::wifi_plain_request(WifiRequestTypeDisconnect));
            nwp_host_set_responsive(true);
            EXPECT_EQ(r.status, c.status) << wifi_wire_status_name(r.status);
            EXPECT_EQ(current_state(), c.to) << wifi_wire_state_name(current_state());
            EXPECT_EQ(wifi_net_tcpip_netif_is_up(), c.to == WifiBackendStateConnected);
            EXPECT_EQ(nwp_host_wifi_associated(), c.to == WifiBackendStateConnected);
            // Every report says the same; periodic ones only while Connected, with the link's details.
            std::vector<WifiResponse> reports = host.collect(1000);
            std::vector<WifiResponse> later = host.collect(15000);
            EXPECT_EQ(later.empty(), c.to != WifiBackendStateConnected);
            reports.insert(reports.end(), later.begin(), later.end());
            for(const WifiResponse& report : reports) {
                if(report.type != WifiRequestTypeBackendInfo) continue;
                EXPECT_EQ(report.backend_info.state, c.to);
                if(report.backend_info.state == WifiBackendStateConnected) {
                    EXPECT_EQ(report.status, WifiStatusOk);
                    EXPECT_EQ(report.backend_info.bssid[0], 0x02) << "the access point's";
                }
            }
            ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
            host.collect(8000);
            EXPECT_EQ(current_state(), c.once_ap_is_back) << wifi_wire_state_name(current_state());
            EXPECT_EQ(wifi_net_tcpip_netif_is_up(), c.once_ap_is_back == WifiBackendStateConnected);
            EXPECT_EQ(nwp_host_wifi_associated(), c.once_ap_is_back == WifiBackendStateConnected);
        }
    });
}

// How each module state moves the link, from each state. The reports are the radio's; the
// states before them are reached as the radio would (a Connect, a report of a lost link).
TEST_F(WifiTest, ModuleStatesMoveTheStateAsTheirReasonsSay) {
    add_ap("Home", MediumSecurity::Wpa2, "right-passphrase");
    constexpr WifiBackendState D = WifiBackendStateDisconnected;
    constexpr WifiBackendState C = WifiBackendStateConnected;
    constexpr WifiBackendState R = WifiBackendStateReconnecting;
    struct Case {
        WifiBackendState from;
        uint8_t state_code;
        uint8_t reason_code;
        WifiBackendState to;
        const char* log; // null: none of the lines below
        size_t reports;  // link reports within 17 s
    };
    const Case cases[] = {
        {D, 0x80, 0, D, "Association while disconnected", 2},
        {C, 0x80, 0, C, nullptr, 2},
        {R, 0x80, 0, C, "IPv6 link-local addr", 2},
        {D, 0x90, 1, D, "No response from AP, current state: 0", 1},
        {C, 0x90, 1, R, "No response from AP, current state: 2", 1},
        {R, 0x90, 1, R, "No response from AP, current state: 2", 1},
        {C, 0x90, 16, R, "No response from AP, current state: 2", 1},
        {D, 0x90, 2, D, "Authentication error", 1},
        {C, 0x90, 2, C, "Authentication error", 1},
        {R, 0x90, 2, D, "AP credentials were changed, disconnecting", 1},
        {C, 0x90, 8, C, "Authentication error", 1},
        {R, 0x90, 8, D, "AP credentials were changed, disconnecting", 1},
        {D, 0x90, 3, D, "AP not found, current state: 0", 1},
        {C, 0x90, 3, C, "AP not found, current state: 1", 1},
        {R, 0x90, 3, D, "AP not found, current state: 0", 1},
        {R, 0x9F, 0x83, D, "AP not found, current state: 0", 1}, // the low nibble and the top bit do not count
        {D, 0x90, 6, D, nullptr, 1},
        {C, 0x90, 6, C, "Deassociation by user request while disconnected", 1},
        {R, 0x90, 6, R, "Deassociation by user request while disconnected", 1},
        {D, 0x90, 0x2A, D, "BUG: Unhandled reason code 0x2A, please report", 1},
        {C, 0x90, 0x2A, C, "BUG: Unhandled reason code 0x2A, please report", 1},
        {R, 0x90, 0x2A, R, "BUG: Unhandled reason code 0x2A, please report", 1},
        {D, 0x10, 3, D, "Module state: 0x10, reason: 0x3", 0},
        {R, 0x40, 1, R, "Module state: 0x40, reason: 0x1", 0},
    };
    const char* const lines[] = {"Association while disconnected", "No response from AP", "Authentication error",
                                 "AP credentials were changed", "AP not found", "Deassociation by user request",
                                 "BUG: Unhandled reason code", "Module state: "};
    run([&](WifiHost& host) {
        for(const Case& c : cases) {
            char name[64];
            snprintf(name, sizeof name, "0x%02X reason 0x%02X while %s", c.state_code, c.reason_code,
                     wifi_wire_state_name(c.from));
            SCOPED_TRACE(name);
            // Reconnecting as the radio reports a lost link (it stays associated meanwhile).
            enter(host, c.from, [] { post_module_state(0x90, 1); });
            if(HasFatalFailure()) return;
            size_t mark = host.log_size();
            post_module_state(c.state_code, c.reason_code);
            std::vector<WifiResponse> reports = host.collect(17000);
            EXPECT_EQ(current_state(), c.to) << wifi_wire_state_name(current_state());
            EXPECT_EQ(wifi_net_tcpip_netif_is_up(), c.to == C);
            ASSERT_EQ(reports.size(), c.reports);
            for(const WifiResponse& report : reports) {
                EXPECT_EQ(report.type, WifiRequestTypeBackendInfo);
                EXPECT_EQ(report.backend_info.state, c.to);
            }
            if(c.log) {
                EXPECT_TRUE(host.log_has(c.log, mark)) << c.log;
            }
            for(const char* line : lines) {
                if(!c.log || std::string(c.log).find(line) == std::string::npos) {
                    EXPECT_FALSE(host.log_has(line, mark)) << line;
                }
            }
        }
        // The radio's own report of a join that found nothing, once per attempt.
        enter(host, D, [] {});
        size_t mark = host.log_size();
        EXPECT_EQ(host.connect("Nowhere", "", WifiSecurityModeOpen).status, WifiStatusAccessPointNotFound);
        EXPECT_EQ(states_of(host.collect(1000)), (std::vector<uint8_t>{D, D, D}));
        EXPECT_TRUE(host.log_has("AP not found, current state: 0", mark));
    });
}

TEST_F(WifiTest, KeyChangeWhileConnectedDropsTheLinkAtOnce) {
    add_ap("Home", MediumSecurity::Wpa2, "first-passphrase");
    run([](WifiHost& host) {
        ASSERT_EQ(host.connect("Home", "first-passphrase", WifiSecurityModeWpa2).status, WifiStatusOk);
        host.collect(100);
        std::string error;
        ASSERT_TRUE(world_ap_set_passphrase("Home", "second-passphrase", &error));
        std::vector<WifiResponse> reports = host.collect(7000);
        EXPECT_EQ(states_of(reports), (std::vector<uint8_t>{WifiBackendStateReconnecting, WifiBackendStateDisconnected}));
    });
}

TEST_F(WifiTest, MalformedRequestsAreLoggedAndNeverActedOn) {
    add_ap("Home", MediumSecurity::Wpa2, "passphrase");
    run([](WifiHost& host) {
        std::vector<uint8_t> frame(101, 0);
        frame[0] = WifiRequestTypeScan;
        ASSERT_TRUE(host.send_raw(frame.data(), 101));
        ASSERT_TRUE(host.send_raw(frame.data(), 99));
        ASSERT_TRUE(host.send_raw(frame.data(), 0));
        for(uint8_t type : {uint8_t(WifiRequestTypeBackendInfo), uint8_t(WifiRequestTypeMax), uint8_t(0xFF)}) {
            frame[0] = type;
            ASSERT_TRUE(host.send_raw(frame.data(), 100));
        }
        WifiRequest bad;
        std::string error;
        ASSERT_TRUE(host_link::wifi_connect_request("Home", "passphrase", WifiSecurityModeOpen, &bad, &error));
        bad.connect_request.credentials.security_mode = WifiSecurityModeMax;
        WifiResponse refused = host.ask(bad);
        EXPECT_EQ(refused.status, WifiStatusError);
        EXPECT_TRUE(host.client().reports().empty()) << "nothing answered the dropped requests";
        EXPECT_EQ(nwp_host_wifi_trace().joins, 0u);
        EXPECT_EQ(host.log_count("Dropping request of 101 bytes"), 1u);
        EXPECT_EQ(host.log_count("Dropping request of 99 bytes"), 1u);
        EXPECT_EQ(host.log_count("Dropping request of 0 bytes"), 1u);
        EXPECT_TRUE(host.log_has("Dropping request of unknown type 4"));
        EXPECT_TRUE(host.log_has("Dropping request of unknown type 5"));
        EXPECT_TRUE(host.log_has("Dropping request of unknown type 255"));
        EXPECT_TRUE(host.log_has("Invalid security mode 8"));
        EXPECT_EQ(host.ask(host_link::wifi_plain_request(WifiRequestTypeInit)).status, WifiStatusOk);
    });
}

TEST_F(WifiTest, ABurstDuringALongConnectDoesNotHoldTheReceiveThread) {
    run([](WifiHost& host) {
        WifiRequest connect;
        std::string error;
        ASSERT_TRUE(host_link::wifi_connect_request("Nowhere", "", WifiSecurityModeOpen, &connect, &error));
        ASSERT_TRUE(host.client().send(connect));
        const int burst = 8;
        for(int i = 0; i < burst; i++) ASSERT_TRUE(host.client().send(host_link::wifi_plain_request(WifiRequestTypeInit)));
        int ok = 0, refused = 0, connects = 0;
        for(const WifiResponse& r : host.collect(12000)) {
            if(r.type == WifiRequestTypeConnect) connects++;
            if(r.type == WifiRequestTypeInit) (r.status == WifiStatusOk ? ok : refused)++;
        }
        EXPECT_EQ(connects, 1);
        EXPECT_EQ(ok + refused, burst) << "every request answered";
        EXPECT_GE(refused, 1);
        EXPECT_TRUE(host.log_has("Busy, refusing request of type 0"));
        // The link still works: the watchdog never fired.
        EXPECT_EQ(host.ask(host_link::wifi_plain_request(WifiRequestTypeInit)).status, WifiStatusOk);
    });
    EXPECT_EQ(firmware_.log.find("Stop condition"), std::string::npos);
}

TEST_F(WifiTest, NoPassphraseReachesTheLogOnAnyPath) {
    const std::string first = "Pq7-first-secret-Zx31";
    const std::string second = "Pq7-second-secret-Zx32";
    const std::string wrong = "Pq7-wrong-secret-Zx33";
    add_ap("Home", MediumSecurity::Wpa2, first);
    run([&](WifiHost& host) {
        EXPECT_EQ(host.connect("Home", first, WifiSecurityModeWpa2).status, WifiStatusOk);
        std::string error;
        ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
        host.collect(6000);
        ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
        host.collect(6000);
        ASSERT_TRUE(world_ap_set_passphrase("Home", second, &error));
        host.collect(6000);
        EXPECT_EQ(host.connect("Home", wrong, WifiSecurityModeWpa2).status, WifiStatusAuthenticationFailed);
        EXPECT_EQ(host.connect("Home", second, WifiSecurityModeWpa2).status, WifiStatusOk);
        // Refusals of the world's control carry no value either.
        std::string refusal = world_control_dispatch(
            R"({"cmd": "air.passphrase", "ssid": "Home", "passphrase": "Pq7"})");
        EXPECT_EQ(refusal.find("Pq7"), std::string::npos);
        EXPECT_EQ(vexo_log_get_level(), VexoLogLevelTrace) << "the log ran at trace level";
    });
    for(const std::string& secret : {first, second, wrong}) {
        EXPECT_EQ(firmware_.log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(firmware_.log.find(secret.substr(0, 12)), std::string::npos) << "not even in part";
    }
}

} // namespace
