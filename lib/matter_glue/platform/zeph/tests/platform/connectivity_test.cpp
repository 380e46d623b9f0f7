// The connectivity manager following the Wi-Fi service's link state, and the diagnostic data
// provider's answers and network interfaces (from the IP stack's own list).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/platform/PlatformManager.h"
#include "network/network.h"
#include "platform_fixture.h"
#include "testing/harness.h"
#include "testing/lwip_state.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using platform_testing::LogCapture;
using platform_testing::Stack;
using platform_testing::StackOptions;
using platform_testing::Storage;

// The four events one link change gives, as (type, detail) text.
std::vector<std::string> describe(const std::vector<ChipDeviceEvent>& events) {
    std::vector<std::string> out;
    for(const ChipDeviceEvent& e : events) {
        switch(e.Type) {
        case DeviceEventType::kWiFiConnectivityChange:
            out.push_back("wifi " + std::to_string(e.WiFiConnectivityChange.Result));
            break;
        case DeviceEventType::kInternetConnectivityChange:
            out.push_back("internet " + std::to_string(e.InternetConnectivityChange.IPv4) + " " +
                          std::to_string(e.InternetConnectivityChange.IPv6));
            break;
        case DeviceEventType::kInterfaceIpAddressChanged:
            out.push_back("address " + std::to_string(int(e.InterfaceIpAddressChanged.Type)));
            break;
        case DeviceEventType::kDnssdRestartNeeded:
            out.push_back("dnssd");
            break;
        default:
            out.push_back("other " + std::to_string(e.Type));
        }
    }
    return out;
}

const std::vector<std::string> kEstablished = {"wifi 1", "internet 0 1", "address 2", "dnssd"};
const std::vector<std::string> kLost = {"wifi -1", "internet 0 -1", "address 3", "dnssd"};

TEST(MatterConnectivity, EveryLinkChangeGivesFourEventsInOrder) {
    struct Step {
        WifiBackendState state;
        bool connected;
        const std::vector<std::string>* events;
    };
    const Step steps[] = {
        {WifiBackendStateConnected, true, &kEstablished},
        {WifiBackendStateReconnecting, false, &kLost}, // as lost as a disconnection
        {WifiBackendStateConnected, true, &kEstablished},
        {WifiBackendStateDisconnected, false, &kLost},
        {WifiBackendStateDisconnected, false, &kLost}, // whatever is published is reported
    };
    tamber_test_run([&] {
        Stack stack;
        LogCapture log;
        size_t seen = 0;
        for(const Step& step : steps) {
            stack.storage().publish_wifi(step.state);
            vexo_delay_tick(5);
            std::vector<ChipDeviceEvent> events(stack.events().begin() + long(seen), stack.events().end());
            seen = stack.events().size();
            EXPECT_EQ(describe(events), *step.events) << "state " << int(step.state);
            stack.locked([&] { EXPECT_EQ(ConnectivityMgr().IsWiFiStationConnected(), step.connected); });
        }
        EXPECT_TRUE(log.contains("[D][Matter] \x1b[0m\b[DL] ConnectivityManagerImpl::WifiEvent(2)")) << log.text();
        EXPECT_TRUE(log.contains("[D][Matter] \x1b[0m\b[DL] Platform event of type 32768")) << log.text();
    });
}

TEST(MatterConnectivity, ALinkUpBeforeTheStackStartsIsSeenOnlyAtTheNextChange) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](Storage& storage) { storage.publish_wifi(WifiBackendStateConnected); };
        Stack stack(options);
        vexo_delay_tick(5);
        EXPECT_TRUE(stack.events().empty());
        stack.locked([] { EXPECT_FALSE(ConnectivityMgr().IsWiFiStationConnected()); });
        stack.storage().publish_wifi(WifiBackendStateConnected);
        vexo_delay_tick(5);
        EXPECT_EQ(describe(stack.events()), kEstablished);
        stack.locked([] { EXPECT_TRUE(ConnectivityMgr().IsWiFiStationConnected()); });
    });
}

TEST(MatterConnectivity, TheStackStartsOnceTheIpStackRuns) {
    tamber_test_run([] {
        VexoThread* network = vexo_thread_alloc_ex(
            "Network", 1024,
            [](void*) -> int32_t {
                vexo_delay_tick(1000);
                vexo_record_create(NETWORK_RECORD, nullptr);
                return 0;
            },
            nullptr);
        vexo_thread_start(network);
        StackOptions options;
        options.network_record = false;
        Stack stack(options);
        EXPECT_EQ(stack.init_error(), CHIP_NO_ERROR);
        EXPECT_GE(vexo_get_tick(), 1000u);
        stack.locked([] {
            // What this device does not have.
            ConnectivityManager& c = ConnectivityMgr();
            EXPECT_EQ(c.GetWiFiStationMode(), ConnectivityManager::kWiFiStationMode_NotSupported);
            EXPECT_FALSE(c.IsWiFiStationEnabled());
            EXPECT_FALSE(c.IsWiFiAPActive());
            EXPECT_FALSE(c.IsBLEAdvertisingEnabled());
            EXPECT_EQ(c.SetBLEAdvertisingEnabled(true), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            EXPECT_FALSE(c.IsThreadEnabled());
        });
        vexo_thread_join(network);
        vexo_thread_free(network);
    });
}

class OtherProvider : public DiagnosticDataProvider {};

TEST(MatterDiagnostics, Answers) {
    tamber_test_run([] {
        Stack stack;
        stack.locked([] {
            DiagnosticDataProvider& d = GetDiagnosticDataProvider();
            EXPECT_EQ(&d, &GetDiagnosticDataProviderImpl());
            uint64_t u64 = 0;
            uint32_t u32 = 99;
            uint16_t u16 = 0;
            EXPECT_TRUE(d.SupportsWatermarks());
            EXPECT_EQ(d.GetCurrentHeapFree(u64), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            EXPECT_EQ(d.GetCurrentHeapUsed(u64), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            EXPECT_EQ(d.GetCurrentHeapHighWatermark(u64), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            EXPECT_EQ(d.ResetWatermarks(), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            ThreadMetrics* metrics = reinterpret_cast<ThreadMetrics*>(1);
            EXPECT_EQ(d.GetThreadMetrics(&metrics), CHIP_NO_ERROR);
            EXPECT_EQ(metrics, nullptr);
            EXPECT_EQ(d.GetUpTime(u64), CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER);
            EXPECT_EQ(d.GetTotalOperationalHours(u32), CHIP_NO_ERROR);
            EXPECT_EQ(u32, 0u);
            EXPECT_EQ(d.GetRebootCount(u16), CHIP_NO_ERROR);
            EXPECT_EQ(u16, 1u);
            BootReasonType reason = BootReasonType::kSoftwareReset;
            EXPECT_EQ(d.GetBootReason(reason), CHIP_NO_ERROR);
            EXPECT_EQ(reason, BootReasonType::kUnspecified);
            GeneralFaults<kMaxHardwareFaults> hardware;
            GeneralFaults<kMaxRadioFaults> radio;
            GeneralFaults<kMaxNetworkFaults> network;
            EXPECT_EQ(d.GetActiveHardwareFaults(hardware), CHIP_NO_ERROR);
            EXPECT_EQ(d.GetActiveRadioFaults(radio), CHIP_NO_ERROR);
            EXPECT_EQ(d.GetActiveNetworkFaults(network), CHIP_NO_ERROR);
            EXPECT_EQ(hardware.size() + radio.size() + network.size(), 0u);

            OtherProvider other;
            SetDiagnosticDataProvider(&other);
            EXPECT_EQ(&GetDiagnosticDataProvider(), &other);
            SetDiagnosticDataProvider(nullptr);
            EXPECT_EQ(&GetDiagnosticDataProvider(), &GetDiagnosticDataProviderImpl());
        });
    });
}

TEST(MatterDiagnostics, RebootCountsBeyondSixteenBitsAreRefused) {
    struct Case {
        uint8_t stored[4]; // the boot count before this start (it adds one)
        CHIP_ERROR expected;
        uint16_t count;
    };
    const Case cases[] = {
        {{0xFE, 0xFF, 0, 0}, CHIP_NO_ERROR, 0xFFFF},
        {{0xFF, 0xFF, 0, 0}, CHIP_ERROR_INVALID_INTEGER_VALUE, 0},
        {{0x6F, 0x11, 0x01, 0}, CHIP_ERROR_INVALID_INTEGER_VALUE, 0}, // 69999: 70000 after this start
    };
    for(const Case& c : cases) {
        tamber_test_run([&] {
            StackOptions options;
            options.before_start = [&](Storage& s) {
                s.write(0x87403, {4, 0, 0, 0}); // migrations done: the count stays where it is
                s.write(0x87321, {c.stored, c.stored + 4});
            };
            Stack stack(options);
            stack.locked([&] {
                uint16_t count = 0;
                EXPECT_EQ(GetDiagnosticDataProvider().GetRebootCount(count), c.expected);
                EXPECT_EQ(count, c.count);
            });
        });
    }
}

// A second interface of the test's own, beside the device's.
err_t test_netif_init(struct netif* netif) {
    netif->name[0] = 't';
    netif->name[1] = 'x';
    netif->hwaddr_len = 6;
    netif->mtu = 1280;
    return ERR_OK;
}

struct netif wl {
}, tx{};

void add_interface(struct netif* netif, const uint8_t mac[6], char n0, char n1) {
    LOCK_TCPIP_CORE();
    ASSERT_EQ(netif_add(netif, nullptr, test_netif_init, tcpip_input), netif);
    netif->name[0] = n0;
    netif->name[1] = n1;
    memcpy(netif->hwaddr, mac, 6);
    netif_set_up(netif);
    UNLOCK_TCPIP_CORE();
}

// Sets address slot `index` to `text` in `state`.
void set_address(struct netif* netif, int index, const char* text, uint8_t state) {
    ip6_addr_t address;
    ASSERT_TRUE(ip6addr_aton(text, &address));
    LOCK_TCPIP_CORE();
    netif_ip6_addr_set(netif, index, &address);
    netif_ip6_addr_set_state(netif, index, state);
    UNLOCK_TCPIP_CORE();
}

std::vector<uint8_t> address_bytes(const char* text) {
    ip6_addr_t address;
    EXPECT_TRUE(ip6addr_aton(text, &address));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(address.addr);
    return std::vector<uint8_t>(p, p + 16);
}

TEST(MatterDiagnostics, NetworkInterfacesOfTheIpStack) {
    lwip_state_reset();
    tamber_test_run([] {
        StackOptions options;
        options.network_record = false;
        options.before_start = [](Storage&) { network_on_system_start(); };
        Stack stack(options);
        DiagnosticDataProvider& d = GetDiagnosticDataProvider();
        NetworkInterface* list = reinterpret_cast<NetworkInterface*>(1);
        stack.locked([&] { ASSERT_EQ(d.GetNetworkInterfaces(&list), CHIP_NO_ERROR); });
        EXPECT_EQ(list, nullptr) << "no interface yet";

        const uint8_t mac[6] = {0x02, 0x5A, 0x00, 0x00, 0x10, 0x01};
        const uint8_t other_mac[6] = {0x02, 0x5A, 0x00, 0x00, 0x10, 0x02};
        add_interface(&wl, mac, 'W', 'L');
        set_address(&wl, 0, "fe80::5a:ff:fe00:1001", IP6_ADDR_PREFERRED);
        set_address(&wl, 1, "2001:db8::1", IP6_ADDR_TENTATIVE); // not usable yet
        set_address(&wl, 2, "fd00::1001", IP6_ADDR_DEPRECATED);
        add_interface(&tx, other_mac, 't', 'x');

        stack.locked([&] { ASSERT_EQ(d.GetNetworkInterfaces(&list), CHIP_NO_ERROR); });
        ASSERT_NE(list, nullptr);
        // The IP stack's list order: the interface added last first.
        const NetworkInterface& second = *list;
        ASSERT_NE(second.Next, nullptr);
        const NetworkInterface& first = *second.Next;
        EXPECT_EQ(first.Next, nullptr);

        EXPECT_STREQ(first.Name, "WL0");
        EXPECT_TRUE(first.isOperational);
        EXPECT_EQ(first.type, InterfaceTypeEnum::kWiFi);
        EXPECT_EQ(std::vector<uint8_t>(first.hardwareAddress.begin(), first.hardwareAddress.end()),
                  std::vector<uint8_t>(mac, mac + 6));
        ASSERT_EQ(first.IPv6Addresses.size(), 2u);
        const ByteSpan& a0 = first.IPv6Addresses[0];
        const ByteSpan& a1 = first.IPv6Addresses[1];
        EXPECT_EQ(std::vector<uint8_t>(a0.begin(), a0.end()), address_bytes("fe80::5a:ff:fe00:1001"));
        EXPECT_EQ(std::vector<uint8_t>(a1.begin(), a1.end()), address_bytes("fd00::1001"));

        EXPECT_STREQ(second.Name, "tx1");
        EXPECT_EQ(second.IPv6Addresses.size(), 0u);
        EXPECT_EQ(std::vector<uint8_t>(second.hardwareAddress.begin(), second.hardwareAddress.end()),
                  std::vector<uint8_t>(other_mac, other_mac + 6));
        d.ReleaseNetworkInterfaces(list);
    });
}

} // namespace
