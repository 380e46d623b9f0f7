// The Wi-Fi data path: frames between the radio (the NWP), the host (intercom channel 2) and the
// local IPv6 stack (lwIP), the local stack's network interface "WL", and the platform's client
// hooks that bring it up and down with the Wi-Fi link.
//
// Frames from the NWP are split by EtherType: IPv6 goes only to the local stack, everything else
// only to the host. Frames from the host and from the local stack go straight to the radio.
#include "network/network.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ethernet.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/state.h"
#include "wifi/wifi_i.h"

namespace {

constexpr const char* TAG = "Wifi";

constexpr size_t ETHERNET_HEADER_SIZE = 14;
constexpr size_t ETHERTYPE_OFFSET = 12;
constexpr size_t SOURCE_MAC_OFFSET = 6;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
// Frames from the NWP are passed on at most this long, longer ones truncated.
constexpr size_t DATA_FRAME_MAX = 1500;
// The longest frame the local stack sends: its MTU and the Ethernet header.
constexpr size_t OUTPUT_FRAME_MAX = 1500 + ETHERNET_HEADER_SIZE;
constexpr uint16_t NETIF_MTU = 1500;
constexpr uint32_t IPV6_READY_TIMEOUT_MS = 5000;
// How long a frame for the host may wait for the link: the radio's receive context, which also
// carries the local stack's frames, is not held up by a host that does not read.
constexpr uint32_t HOST_FRAME_WAIT_MS = 100;
// The second part of a long frame: the host joins it to the first, so it waits as long as a live
// link can take (the intercom's 1000 ms transmit time-out, with room to spare).
constexpr uint32_t HOST_FRAME_REST_WAIT_MS = 1500;
// Between tries to post to the stack's thread while its message pool is used up.
constexpr uint32_t TCPIP_RETRY_PAUSE_MS = 10;

// The Wi-Fi object whose interface this is; set once by wifi_net_tcpip_init.
Wifi* instance = nullptr;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// --- Running code on the stack's thread ---------------------------------------------------------

void wifi_net_tcpip_unlock() { vexo_check(vexo_semaphore_release(instance->tcpip_lock) == VexoStatusOk); }

// Posts fn(ctx) to the stack's thread and waits until it has run (fn ends with wifi_net_tcpip_unlock).
// The message comes from a pool that every user of the stack shares (the Matter device too): when
// it is used up, this waits for one to come free rather than lose an interface change.
void wifi_net_tcpip_callback(tcpip_callback_fn fn, void* ctx) {
    for(bool waited = false; tcpip_callback(fn, ctx) != ERR_OK; waited = true) {
        if(!waited) vexo_log_print_format(VexoLogLevelWarn, TAG, "lwIP message pool used up, waiting");
        vexo_delay_ms(TCPIP_RETRY_PAUSE_MS);
    }
    vexo_check(vexo_semaphore_acquire(instance->tcpip_lock, VexoWaitForever) == VexoStatusOk);
}

// Under the stack's core lock, from any thread.
class CoreLock {
public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// --- The interface ------------------------------------------------------------------------------

err_t netif_init_callback(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = NETIF_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = wifi_net_tcpip_output_callback;
    return ERR_OK;
}
static_assert((NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6) == 0x6A);

void add_interface(void* context) {
    const auto* mac = static_cast<const sl_mac_address_t*>(context);
    struct netif* netif = &instance->netif;
    vexo_check(netif_add(netif, nullptr, netif_init_callback, tcpip_input) == netif);
    netif_set_default(netif);
    memcpy(netif->hwaddr, mac->octet, ETH_HWADDR_LEN);
    wifi_net_tcpip_unlock();
}

void interface_up(void* context) {
    struct netif* netif = &static_cast<Wifi*>(context)->netif;
    netif_set_up(netif);
    netif_set_link_up(netif);
    netif_set_ip6_autoconfig_enabled(netif, 1);
    netif_create_ip6_linklocal_address(netif, 1);
    // The address is tentative again now. On a reassociation it was still preferred from the
    // last link when netif_set_up ran the status callback: that "valid" is stale, and would end
    // the wait before the address can be used. Any count held now is such a one.
    (void)vexo_semaphore_acquire(instance->ipv6_ready_semaphore, 0);
    wifi_net_tcpip_unlock();
}

void interface_down(void* context) {
    struct netif* netif = &static_cast<Wifi*>(context)->netif;
    netif_set_link_down(netif);
    netif_set_down(netif);
    wifi_net_tcpip_unlock();
}

// Installed while the interface comes up: tells the waiting Wi-Fi thread when the link-local
// address is usable (or found duplicated).
void status_callback(struct netif* netif) {
    uint8_t state = netif_ip6_addr_state(netif, 0);
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Netif ipv6 addr status changed: 0x%02x", unsigned(state));
    if(state & IP6_ADDR_VALID) {
        vexo_log_print_format(VexoLogLevelDebug, TAG, "IPv6 address is valid");
        vexo_semaphore_release(instance->ipv6_ready_semaphore); // may already hold its one count
    } else if(state == IP6_ADDR_DUPLICATED) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Duplicate IPv6 address detected (possible false positive)");
        vexo_semaphore_release(instance->ipv6_ready_semaphore);
    }
}

// --- Frames -------------------------------------------------------------------------------------

// Sends on channel 2 unless the link has failed for good; true when all of it went.
bool send_to_host(const uint8_t* data, size_t size, uint32_t wait_ms) {
    return !wifi_net_host_link_failed(instance) && intercom_tx(instance->intercom_ch_data, data, size, wait_ms) == size;
}

// To the host on channel 2: a frame longer than one intercom payload takes two intercom frames.
// A frame the host does not take in time is dropped and counted: every frame behind it waits
// meanwhile, the local stack's included.
void wifi_net_intercom_input(const uint8_t* frame, size_t length) {
    size_t first = std::min(length, INTERCOM_FRAME_DATA_SIZE);
    // A host that has not opened channel 2 takes nothing.
    bool sent = intercom_channel_is_peer_ready(instance->intercom_ch_data) &&
                send_to_host(frame, first, HOST_FRAME_WAIT_MS) &&
                (first == length || send_to_host(frame + first, length - first, HOST_FRAME_REST_WAIT_MS));
    if(sent) return;
    // Counted always, logged at 1, 2, 4, 8... so that a host gone for good does not flood the log.
    uint32_t dropped = ++instance->host_drop_count;
    if(std::has_single_bit(dropped)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropped frame for the host (%lu total)", (unsigned long)dropped);
    }
}

// To the local stack. While the link-local address is still being checked for duplicates, the
// echoes of the host's own frames (they carry the device's MAC too) must not reach it.
void wifi_net_tcpip_input(const uint8_t* frame, size_t length) {
    struct netif* netif = &instance->netif;
    if(netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED) {
        bool from_us = memcmp(frame + SOURCE_MAC_OFFSET, netif->hwaddr, ETH_HWADDR_LEN) == 0;
        bool to_us = memcmp(frame, netif->hwaddr, ETH_HWADDR_LEN) == 0;
        if(from_us && !to_us) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping packet");
            return;
        }
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(length), PBUF_POOL);
    if(!p) { // no pool buffer free: lost
        LINK_STATS_INC(link.memerr);
        LINK_STATS_INC(link.drop);
        return;
    }
    vexo_check(pbuf_take(p, frame, uint16_t(length)) == ERR_OK);
    LINK_STATS_INC(link.recv);
    if(netif->input(p, netif) != ERR_OK) { // the stack's mailbox is full: lost
        pbuf_free(p);
        LINK_STATS_INC(link.drop);
    }
}

} // namespace

// --- Boot of the stack -------------------------------------------------------------------------

void network_on_system_start(void) {
    instance = nullptr; // a new boot: the Wi-Fi service records itself again
    VexoSemaphore* done = vexo_semaphore_alloc(1, 0);
    tcpip_init([](void* semaphore) { vexo_semaphore_release(static_cast<VexoSemaphore*>(semaphore)); }, done);
    vexo_check(vexo_semaphore_acquire(done, VexoWaitForever) == VexoStatusOk);
    vexo_semaphore_free(done);
    vexo_record_create(NETWORK_RECORD, nullptr);
}

// --- The interface, for the Wi-Fi service ---------------------------------------------------------

void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac) {
    vexo_check(wifi && mac);
    vexo_check(!instance); // once per boot
    instance = wifi;
    wifi_net_tcpip_callback(add_interface, const_cast<sl_mac_address_t*>(mac));
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    vexo_check(wifi && wifi == instance);
    {
        CoreLock lock;
        netif_set_status_callback(&wifi->netif, status_callback);
    }
    wifi_net_tcpip_callback(interface_up, wifi);
    VexoStatus status = vexo_semaphore_acquire(wifi->ipv6_ready_semaphore, IPV6_READY_TIMEOUT_MS);
    char address[IP6ADDR_STRLEN_MAX];
    {
        CoreLock lock;
        netif_set_status_callback(&wifi->netif, nullptr);
        ip6addr_ntoa_r(netif_ip6_addr(&wifi->netif, 0), address, sizeof address);
    }
    if(status == VexoStatusErrorTimeout) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "IPv6 configuration failed in %d ms, continuing anyway",
                              int(IPV6_READY_TIMEOUT_MS));
    } else {
        vexo_check(status == VexoStatusOk);
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "IPv6 link-local addr: %s", address);
}

void wifi_net_tcpip_netif_down(void) {
    if(!instance) return; // no interface: the NWP never came up
    wifi_net_tcpip_callback(interface_down, instance);
}

bool wifi_net_tcpip_netif_is_up(void) {
    if(!instance) return false;
    CoreLock lock;
    return netif_is_up(&instance->netif) && netif_is_link_up(&instance->netif);
}

uint8_t wifi_net_tcpip_linklocal_state(void) {
    if(!instance) return IP6_ADDR_INVALID;
    CoreLock lock;
    return netif_ip6_addr_state(&instance->netif, 0);
}

// --- Frames ---------------------------------------------------------------------------------------

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
    if(!instance) return SL_STATUS_NOT_INITIALIZED; // no interface: the NWP never came up
    uint16_t available = 0;
    auto* bytes = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    if(!bytes || available < SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping data frame of %u bytes", unsigned(available));
        return SL_STATUS_OK;
    }
    size_t length = std::min<size_t>(le16(bytes + SL_SI91X_DATA_FRAME_LENGTH_OFFSET), DATA_FRAME_MAX);
    size_t held = available - SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE;
    // The length comes from the radio: never trusted beyond the buffer that holds the frame.
    if(length < ETHERNET_HEADER_SIZE || length > held) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping data frame of length %u in %u bytes", unsigned(length),
                              unsigned(held));
        return SL_STATUS_OK;
    }
    const uint8_t* frame = bytes + SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE;
    if(be16(frame + ETHERTYPE_OFFSET) == ETHERTYPE_IPV6) {
        wifi_net_tcpip_input(frame, length);
    } else {
        wifi_net_intercom_input(frame, length);
    }
    return SL_STATUS_OK;
}

bool wifi_net_host_link_failed(Wifi* wifi) {
    IntercomStatus status;
    vexo_state_get(wifi->intercom_state, &status);
    return status != IntercomStatusOk && status != IntercomStatusUnknown;
}

void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(data_size == 0) return;
    sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, uint16_t(data_size));
    if(status != SL_STATUS_OK) {
        wifi->drop_count++;
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropped packet (%lu total), reason: 0x%lX",
                              (unsigned long)wifi->drop_count, (unsigned long)status);
    }
}

namespace {

err_t send_to_radio(const void* frame, uint16_t length) {
    if(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, length) != SL_STATUS_OK) {
        LINK_STATS_INC(link.drop);
        return ERR_IF;
    }
    LINK_STATS_INC(link.xmit);
    return ERR_OK;
}

} // namespace

err_t wifi_net_tcpip_output_callback(struct netif*, struct pbuf* p) {
    if(!p->next) return send_to_radio(p->payload, p->len);
    // A chain (a header in front of the packet, or a packet in pieces): joined first, so that
    // the radio gets the whole frame. Only the stack's thread, or a holder of its core lock,
    // gets here, so one buffer serves.
    static std::array<uint8_t, OUTPUT_FRAME_MAX> joined;
    if(p->tot_len > joined.size()) {
        LINK_STATS_INC(link.drop);
        return ERR_IF;
    }
    return send_to_radio(joined.data(), pbuf_copy_partial(p, joined.data(), p->tot_len, 0));
}

// --- The platform's client hooks ------------------------------------------------------------

sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_deinit(void) { return sl_wifi_deinit(); }

sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t profile_id) {
    // No interface: the NWP never came up. Checked before joining, so that a failure leaves no
    // association behind.
    if(!instance) return SL_STATUS_NOT_INITIALIZED;
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
    if(status != SL_STATUS_OK) return status;
    wifi_net_tcpip_netif_up(instance); // the IPv6 wait never fails the call
    return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
    wifi_net_tcpip_netif_down();
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_deinit(void) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) { return SL_STATUS_NOT_SUPPORTED; }
