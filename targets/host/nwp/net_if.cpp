// The platform's network-interface layer: profiles and credentials kept in the NWP, and the
// bring-up calls that hand over to the firmware's client hooks.
#include <cstring>
#include <map>

#include "vexo/kernel/kernel.h"
#include "nwp/nwp_host.h"

namespace {

constexpr uint32_t COMMAND_TIMEOUT_MS = 100;
constexpr uint32_t CREDENTIAL_MAX = 64;

struct NetLayer {
    bool initialised = false;
    bool profile_set = false;
    sl_net_wifi_client_profile_t profile{};
    std::map<sl_net_credential_id_t, std::string> credentials;
};

NetLayer net;

bool client(sl_net_interface_t interface) { return interface == SL_NET_WIFI_CLIENT_1_INTERFACE; }

} // namespace

bool nwp_host_stored_credential(sl_net_credential_id_t id, std::string* credential) {
    auto it = net.credentials.find(id);
    if(it == net.credentials.end()) return false;
    *credential = it->second;
    return true;
}

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler) {
    if(client(interface)) { // a new boot: nothing of the last one is left, even if this one fails
        net = NetLayer{};
        nwp_wifi_station_reset();
    }
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return SL_STATUS_TIMEOUT;
    }
    if(interface == SL_NET_WIFI_AP_1_INTERFACE) {
        return sl_net_wifi_ap_init(interface, configuration, context, event_handler);
    }
    if(!client(interface)) return SL_STATUS_NOT_SUPPORTED;
    sl_status_t status = sl_net_wifi_client_init(interface, configuration, context, event_handler);
    net.initialised = status == SL_STATUS_OK;
    return status;
}

sl_status_t sl_net_deinit(sl_net_interface_t interface) {
    if(!client(interface)) return sl_net_wifi_ap_deinit();
    net.initialised = false;
    return sl_net_wifi_client_deinit();
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    if(!client(interface)) return sl_net_wifi_ap_up(interface, profile_id);
    if(!net.initialised) return SL_STATUS_NOT_INITIALIZED;
    return sl_net_wifi_client_up(interface, profile_id);
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    if(!client(interface)) return sl_net_wifi_ap_down(interface);
    if(!net.initialised) return SL_STATUS_NOT_INITIALIZED;
    return sl_net_wifi_client_down(interface);
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile) {
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return SL_STATUS_TIMEOUT;
    }
    if(!client(interface) || id != SL_NET_PROFILE_ID_0) return SL_STATUS_NOT_SUPPORTED;
    if(!profile || profile->config.ssid.length > 32) return SL_STATUS_INVALID_PARAMETER;
    net.profile = *profile;
    net.profile_set = true;
    nwp_host_wifi_trace_mutable().last_profile = *profile;
    return SL_STATUS_OK;
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile) {
    if(!client(interface) || id != SL_NET_PROFILE_ID_0) return SL_STATUS_NOT_SUPPORTED;
    if(!profile) return SL_STATUS_INVALID_PARAMETER;
    if(!net.profile_set) return SL_STATUS_FAIL;
    *profile = net.profile;
    return SL_STATUS_OK;
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length) {
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return SL_STATUS_TIMEOUT;
    }
    if(type != SL_NET_WIFI_PSK || !credential || credential_length > CREDENTIAL_MAX) return SL_STATUS_INVALID_PARAMETER;
    std::string key(static_cast<const char*>(credential), credential_length);
    net.credentials[id] = key;
    NwpHostWifiTrace& trace = nwp_host_wifi_trace_mutable();
    trace.credentials_set++;
    trace.last_credential = key;
    return SL_STATUS_OK;
}
