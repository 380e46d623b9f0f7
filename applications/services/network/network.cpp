// The Wi-Fi data path's calls from the Wi-Fi service. The local interface is a flag for now:
// the IP stack behind it comes with the data path.
#include "network/network.h"

#include <algorithm>

#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "wifi/wifi_i.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"

namespace {

constexpr const char* TAG = "Wifi";

struct DataPath {
    Wifi* wifi;
    sl_mac_address_t mac;
    bool netif_up;
    uint32_t drop_count;
};

DataPath data_path;

} // namespace

void network_on_system_start(void) {
    data_path = DataPath{}; // a new boot (the Wi-Fi service waits for the record below)
    vexo_record_create(NETWORK_RECORD, nullptr);
}

void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac) {
    vexo_check(wifi && mac);
    vexo_check(!data_path.wifi); // once per boot
    data_path.wifi = wifi;
    data_path.mac = *mac;
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    vexo_check(wifi == data_path.wifi);
    data_path.netif_up = true;
}

void wifi_net_tcpip_netif_down(void) { data_path.netif_up = false; }

bool wifi_net_tcpip_netif_is_up(void) { return data_path.netif_up; }

void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void*) {
    if(data_size == 0 || data_size > 0xFFFF) return;
    sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, uint16_t(data_size));
    if(status != SL_STATUS_OK) {
        data_path.drop_count++;
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropped packet (%lu total), reason: 0x%lX",
                              (unsigned long)data_path.drop_count, (unsigned long)status);
    }
}

// --- Frames from the NWP ---------------------------------------------------------------------

namespace {

constexpr size_t ETHERNET_HEADER_SIZE = 14;
constexpr size_t ETHERTYPE_OFFSET = 12;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
// Frames from the NWP are passed on at most this long (longer ones truncated).
constexpr size_t DATA_FRAME_MAX = 1500;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// To the host on channel 2: a frame longer than one intercom payload takes two intercom frames.
void wifi_net_intercom_input(const uint8_t* frame, size_t length) {
    IntercomChannel* channel = data_path.wifi->intercom_ch_data;
    // Nobody on the host's side takes them yet: waiting would hold every frame behind this one.
    if(!intercom_channel_is_peer_ready(channel)) return;
    size_t sent = intercom_tx(channel, frame, length, VexoWaitForever);
    vexo_check(sent == length);
}

} // namespace

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
    uint16_t available = 0;
    auto* bytes = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    if(!data_path.wifi) return SL_STATUS_NOT_INITIALIZED; // no interface: the NWP never came up
    if(!bytes || available < SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping data frame of %u bytes", unsigned(available));
        return SL_STATUS_OK;
    }
    size_t length = std::min<size_t>(le16(bytes + SL_SI91X_DATA_FRAME_LENGTH_OFFSET), DATA_FRAME_MAX);
    size_t held = available - SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE;
    if(length < ETHERNET_HEADER_SIZE || length > held) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping data frame of length %u in %u bytes",
                              unsigned(length), unsigned(held));
        return SL_STATUS_OK;
    }
    const uint8_t* frame = bytes + SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE;
    if(be16(frame + ETHERTYPE_OFFSET) == ETHERTYPE_IPV6) {
        return SL_STATUS_OK; // the local IP stack's (to come)
    }
    wifi_net_intercom_input(frame, length);
    return SL_STATUS_OK;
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
    if(!data_path.wifi) return SL_STATUS_NOT_INITIALIZED;
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
    if(status != SL_STATUS_OK) return status;
    wifi_net_tcpip_netif_up(data_path.wifi);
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
