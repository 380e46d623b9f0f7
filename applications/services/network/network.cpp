// The Wi-Fi data path's calls from the Wi-Fi service. The local interface is a flag for now:
// the IP stack behind it comes with the data path.
#include "network/network.h"

#include "vexo/core/check.h"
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

// --- The platform's client hooks ------------------------------------------------------------

sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_deinit(void) { return sl_wifi_deinit(); }

sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t profile_id) {
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
    if(status != SL_STATUS_OK) return status;
    if(!data_path.wifi) return SL_STATUS_NOT_INITIALIZED; // no interface: the NWP never came up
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
