// The Wi-Fi service: requests from the host on channel 1, the NWP's scan and module-state
// events, the connection state and the link reports.
#include "wifi/wifi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "network/network.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "wifi/wifi_backend_util.h"
#include "wifi/wifi_i.h"

namespace {

constexpr const char* TAG = "Wifi";
constexpr uint32_t CONNECT_ATTEMPTS = 3;
constexpr uint32_t CONNECT_RETRY_PAUSE_MS = 250;
constexpr uint8_t MODULE_STATE_ASSOCIATED = 0x80;
constexpr uint8_t MODULE_STATE_UNASSOCIATED = 0x90;

const WifiRequestHandler REQUEST_HANDLERS[] = {
    wifi_init_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
};
static_assert(std::size(REQUEST_HANDLERS) == WifiRequestTypeDisconnect + 1);

// The request buffer held a passphrase: it does not linger in memory once served.
void wipe(void* data, size_t size) { explicit_bzero(data, size); }

void queue_event(Wifi* wifi, const WifiEvent* event) {
    vexo_check(vexo_message_queue_put(wifi->event_queue, event, VexoWaitForever) == VexoStatusOk);
}

// --- Link reports --------------------------------------------------------------------------------

void wifi_backend_info_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiResponse response{};
    response.type = WifiRequestTypeBackendInfo;
    response.backend_info.state = wifi->state;
    if(wifi->state != WifiBackendStateConnected) {
        response.status = WifiStatusOk;
        wifi_send_response(wifi, &response);
        return;
    }
    sl_wifi_wireless_info_t info{};
    int32_t rssi = 0;
    sl_status_t status = sl_wifi_get_wireless_info(&info);
    if(status != SL_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to get wireless info: %lX", (unsigned long)status);
    } else {
        status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
        if(status != SL_STATUS_OK) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Failed to get RSSI: %lX", (unsigned long)status);
        } else {
            memcpy(response.backend_info.bssid, info.bssid, sizeof response.backend_info.bssid);
            response.backend_info.channel = wifi_wire_le16(info.channel_number);
            response.backend_info.rssi = int32_t(wifi_wire_le32(uint32_t(rssi)));
        }
    }
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

// --- Events from the NWP ---------------------------------------------------------------------

void handle_scan_finished(Wifi* wifi, uint32_t event_status) {
    if(!wifi->scan_in_progress) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "BUG: Unexpected scan response from NWP");
        return;
    }
    wifi->scan_in_progress = false;
    WifiResponse response{};
    response.type = WifiRequestTypeScan;
    response.status = wifi_decode_sl_status(event_status);
    if(response.status != WifiStatusOk) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Scan finished with error: 0x%lX", (unsigned long)event_status);
        wifi_send_response(wifi, &response);
        return;
    }
    auto* results = static_cast<sl_wifi_extended_scan_result_t*>(
        calloc(WIFI_SCAN_RESULTS_MAX, sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t parameters{results, uint16_t(WIFI_SCAN_RESULTS_MAX), &count};
    sl_status_t status = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    response.status = wifi_decode_sl_status(status);
    uint8_t taken = 0;
    if(status == SL_STATUS_OK) {
        size_t n = std::min<size_t>(count, WIFI_SCAN_RESULTS_MAX);
        for(size_t i = 0; i < n; i++) {
            const sl_wifi_extended_scan_result_t& r = results[i];
            if(r.security_mode > SL_WIFI_WPA3_TRANSITION_ENTERPRISE) {
                vexo_log_print_format(VexoLogLevelWarn, TAG, "Skipping scan result with security value %u",
                                      unsigned(r.security_mode));
                continue;
            }
            WifiScanResult& out = response.scan_results.data[taken++];
            memcpy(out.ssid, r.ssid, strnlen(reinterpret_cast<const char*>(r.ssid), sizeof out.ssid - 1));
            out.security_mode = wifi_decode_security_mode(sl_wifi_security_t(r.security_mode));
            out.rssi = r.rssi;
        }
    }
    response.scan_results.count = taken;
    sli_wifi_flush_scan_results_database();
    free(results);
    wifi_send_response(wifi, &response);
}

void handle_module_state(Wifi* wifi, uint8_t state_code, uint8_t reason_code) {
    uint8_t nibble = state_code & 0xF0;
    uint8_t reason = reason_code & 0x7F;
    if(nibble == MODULE_STATE_ASSOCIATED) {
        if(wifi->state == WifiBackendStateReconnecting) {
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if(wifi->state == WifiBackendStateDisconnected) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Association while disconnected");
        }
        vexo_event_loop_timer_start(wifi->info_timer, WIFI_INFO_PERIOD_MS);
        vexo_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
        return;
    }
    if(nibble != MODULE_STATE_UNASSOCIATED) {
        vexo_log_print_format(VexoLogLevelTrace, TAG, "Module state: 0x%hhX, reason: 0x%hhX", nibble, reason);
        return;
    }
    switch(reason) {
    case 1:
    case 16:
        if(wifi->state == WifiBackendStateConnected) {
            wifi_set_state(wifi, WifiBackendStateReconnecting);
            wifi_net_tcpip_netif_down();
        }
        vexo_log_print_format(VexoLogLevelDebug, TAG, "No response from AP, current state: %d", int(wifi->state));
        break;
    case 2:
    case 8:
        if(wifi->state == WifiBackendStateReconnecting) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "AP credentials were changed, disconnecting");
            wifi_set_state(wifi, WifiBackendStateDisconnected);
        } else {
            vexo_log_print_format(VexoLogLevelTrace, TAG, "Authentication error");
        }
        break;
    case 3:
        if(wifi->state == WifiBackendStateReconnecting) wifi_set_state(wifi, WifiBackendStateDisconnected);
        vexo_log_print_format(VexoLogLevelDebug, TAG, "AP not found, current state: %d", int(wifi->state));
        break;
    case 6:
        if(wifi->state != WifiBackendStateDisconnected) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Deassociation by user request while disconnected");
        }
        break;
    default:
        vexo_log_print_format(VexoLogLevelError, TAG, "BUG: Unhandled reason code 0x%hhX, please report", reason);
        break;
    }
    vexo_event_loop_timer_stop(wifi->info_timer);
    vexo_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
}

void log_down_failure(sl_status_t status) {
    vexo_log_print_format(VexoLogLevelError, TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)status);
}

// Interface down, the NWP off the network (and not retrying), state Disconnected; the host hears
// of it in a link report, and the periodic ones stop.
void leave_after_failed_join(Wifi* wifi) {
    sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if(status != SL_STATUS_OK) log_down_failure(status);
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    vexo_event_loop_timer_stop(wifi->info_timer);
    vexo_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
}

void handle_request(Wifi* wifi, const WifiRequest* request) {
    if(request->type > WifiRequestTypeDisconnect) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping request of unknown type %u", unsigned(request->type));
        return;
    }
    WifiResponse response{};
    sl_status_t result = REQUEST_HANDLERS[request->type](wifi, request, &response);
    if(result == SL_STATUS_IN_PROGRESS) return; // answered when the NWP is done
    response.type = request->type;
    response.status = wifi_decode_sl_status(result);
    wifi_send_response(wifi, &response);
}

void event_queue_callback(VexoEventLoopObject*, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiEvent event;
    while(vexo_message_queue_get(wifi->event_queue, &event, 0) == VexoStatusOk) {
        switch(event.type) {
        case WifiEventTypeRequestReceived: handle_request(wifi, &event.request_received); break;
        case WifiEventTypeScanFinished: handle_scan_finished(wifi, event.scan_finished.status); break;
        case WifiEventTypeModuleStats:
            handle_module_state(wifi, event.module_stats.state_code, event.module_stats.reason_code);
            break;
        }
        wipe(&event, sizeof event);
    }
}

// --- Platform callbacks (the platform's event thread) ------------------------------------------

sl_status_t scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    bool failed = (event & SL_WIFI_EVENT_FAIL_INDICATION) != 0;
    uint32_t status = SL_STATUS_OK;
    if(failed) {
        event &= ~SL_WIFI_EVENT_FAIL_INDICATION;
        status = SL_STATUS_FAIL;
        if(data && data_length >= sizeof status) {
            memcpy(&status, data, sizeof status);
            status = wifi_wire_le32(status);
        }
    }
    if(event == SL_WIFI_SCAN_RESULT_EVENT) {
        WifiEvent e{};
        e.type = WifiEventTypeScanFinished;
        e.scan_finished.status = status;
        queue_event(wifi, &e);
    }
    return failed ? 1 : 0;
}

sl_status_t stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    if(event & SL_WIFI_EVENT_FAIL_INDICATION) return 1;
    if(event != SL_WIFI_STATS_MODULE_STATE_EVENT) return 0;
    if(!data || data_length != sizeof(sl_wifi_module_state_stats_response_t)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping module state of %lu bytes", (unsigned long)data_length);
        return 0;
    }
    sl_wifi_module_state_stats_response_t stats;
    memcpy(&stats, data, sizeof stats);
    WifiEvent e{};
    e.type = WifiEventTypeModuleStats;
    e.module_stats.state_code = stats.state_code;
    e.module_stats.reason_code = stats.reason_code;
    queue_event(wifi, &e);
    return 0;
}

sl_status_t init_driver(Wifi* wifi) {
    const sl_wifi_device_configuration_t device = {
        .boot_option = 1, .operation_mode = 0, .coex_mode = 1, .band = 0, .region = 0,
        .tcp_ip_bypass = 1, .async_module_state = 1,
    };
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &device, nullptr, nullptr);
    if(status != SL_STATUS_OK) return status;
    const sl_wifi_advanced_client_configuration_t advanced = {
        .max_retry_attempts = 0xFFFFFFFF, .scan_interval = 5, .beacon_missed_count = 40, .first_time_retry_enable = 0,
    };
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &advanced);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, scan_callback, wifi);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, stats_callback, wifi);
    if(status != SL_STATUS_OK) return status;
    sl_mac_address_t mac{};
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
    if(status != SL_STATUS_OK) return status;
    wifi_net_tcpip_init(wifi, &mac);
    return SL_STATUS_OK;
}

} // namespace

// --- Requests ---------------------------------------------------------------------------------

void wifi_control_rx_callback(const void* data, size_t data_size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(data_size != sizeof(WifiRequest)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropping request of %u bytes", unsigned(data_size));
        return;
    }
    WifiEvent event{};
    event.type = WifiEventTypeRequestReceived;
    memcpy(&event.request_received, data, sizeof(WifiRequest));
    // Bounded: while a long Connect runs the queue stays full, and this thread may not stall.
    if(vexo_message_queue_put(wifi->event_queue, &event, WIFI_REQUEST_QUEUE_WAIT_MS) != VexoStatusOk) {
        uint8_t type = event.request_received.type;
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Busy, refusing request of type %u", unsigned(type));
        if(type <= WifiRequestTypeDisconnect) {
            static WifiResponse busy; // this thread's only; too big for its stack
            memset(&busy, 0, sizeof busy);
            busy.type = type;
            busy.status = WifiStatusError;
            if(intercom_tx(wifi->intercom_ch_control, &busy, sizeof busy, WIFI_REQUEST_QUEUE_WAIT_MS / 2) != sizeof busy) {
                vexo_log_print_format(VexoLogLevelWarn, TAG, "Refusal not sent");
            }
        }
    }
    wipe(&event, sizeof event);
}

sl_status_t wifi_init_request_handler(Wifi*, const WifiRequest*, WifiResponse* response) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Init");
    sl_mac_address_t mac{};
    sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if(status != SL_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to get MAC address: %lX", (unsigned long)status);
        return status;
    }
    memcpy(response->hw_address, mac.octet, sizeof response->hw_address);
    return status;
}

sl_status_t wifi_scan_request_handler(Wifi* wifi, const WifiRequest*, WifiResponse*) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Scan");
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
    if(status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
    } else {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to initiate scan: %lX", (unsigned long)status);
    }
    return status;
}

sl_status_t wifi_connect_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse*) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Connect");
    const WifiCredentials& credentials = request->connect_request.credentials;
    if(credentials.security_mode >= WifiSecurityModeMax) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Invalid security mode %u", unsigned(credentials.security_mode));
        return SL_STATUS_INVALID_PARAMETER;
    }
    WifiSecurityMode mode = WifiSecurityMode(credentials.security_mode);
    sl_net_wifi_client_profile_t profile{};
    wifi_encode_ssid(&profile.config.ssid, credentials.ssid);
    profile.config.security = wifi_encode_security_mode(mode);
    profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
    if(status != SL_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to set Wifi profile: %lX", (unsigned long)status);
        return status;
    }
    if(mode != WifiSecurityModeOpen) {
        // The field is full without a terminator when the passphrase has 64 characters.
        size_t length = strnlen(credentials.passphrase, sizeof credentials.passphrase);
        status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, credentials.passphrase,
                                       uint32_t(length));
        if(status != SL_STATUS_OK) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Failed to set Wifi passphrase: %lX", (unsigned long)status);
            return status;
        }
    }
    for(uint32_t attempt = 1; attempt <= CONNECT_ATTEMPTS; attempt++) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0);
        if(status == SL_STATUS_OK) break;
        if(attempt < CONNECT_ATTEMPTS) vexo_delay_ms(CONNECT_RETRY_PAUSE_MS);
    }
    if(status != SL_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to bring Wifi interface UP: %lX", (unsigned long)status);
        // A join replaces the NWP's link, so the one there was is gone: leave for good, so that
        // the state, the interface and the NWP agree.
        if(wifi->state != WifiBackendStateDisconnected) leave_after_failed_join(wifi);
        return status;
    }
    wifi_set_state(wifi, WifiBackendStateConnected);
    return status;
}

sl_status_t wifi_disconnect_request_handler(Wifi* wifi, const WifiRequest*, WifiResponse*) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Disconnect");
    sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if(status != SL_STATUS_OK) {
        log_down_failure(status);
        // The NWP did not leave: while the link is Connected, the interface stays up with it.
        if(wifi->state == WifiBackendStateConnected && !wifi_net_tcpip_netif_is_up()) wifi_net_tcpip_netif_up(wifi);
        return status;
    }
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    return status;
}

// --- The service --------------------------------------------------------------------------------

void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    if(wifi->state == state) return;
    wifi->state = state;
    vexo_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

// This thread also follows the link and brings the local interface up and down: a host that
// stops reading must not hold it.
void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
    if(!wifi_net_host_link_failed(wifi) &&
       intercom_tx(wifi->intercom_ch_control, response, sizeof *response, WIFI_RESPONSE_WAIT_MS) == sizeof *response) {
        return;
    }
    wifi->response_drop_count++;
    vexo_log_print_format(VexoLogLevelWarn, TAG, "Dropped response of type %u for the host (%lu total)",
                          unsigned(response->type), (unsigned long)wifi->response_drop_count);
}

Wifi* wifi_alloc(void) {
    Wifi* wifi = static_cast<Wifi*>(malloc(sizeof(Wifi)));
    memset(wifi, 0, sizeof *wifi);
    wifi->event_loop = vexo_event_loop_alloc();
    wifi->event_queue = vexo_message_queue_alloc(WIFI_EVENT_QUEUE_LENGTH, sizeof(WifiEvent));
    wifi->event_pubsub = vexo_pubsub_alloc();
    wifi->info_timer = vexo_event_loop_timer_alloc(wifi->event_loop, wifi_backend_info_callback,
                                                   VexoEventLoopTimerTypePeriodic, wifi);
    wifi->tcpip_lock = vexo_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = vexo_semaphore_alloc(1, 0);
    wifi->state = WifiBackendStateDisconnected;

    vexo_record_open(NETWORK_RECORD); // the local IP stack runs; kept open for good
    vexo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue, VexoEventLoopEventIn,
                                            event_queue_callback, wifi);
    // A crash report dumps the last frame received: never with a passphrase in it.
    intercom_dump_hide(IntercomChannelIdWifiControl, offsetof(WifiRequest, connect_request.credentials.passphrase),
                       WIFI_PASSPHRASE_SIZE);
    Intercom* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    wifi->intercom_state = intercom_get_state(intercom);
    wifi->intercom_ch_control =
        intercom_channel_open(intercom, IntercomChannelIdWifiControl, wifi_control_rx_callback, wifi);
    wifi->intercom_ch_data = intercom_channel_open(intercom, IntercomChannelIdWifiData, wifi_net_intercom_rx_callback, wifi);

    sl_status_t status = init_driver(wifi);
    if(status != SL_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
    }
    vexo_record_create(WIFI_RECORD, wifi->event_pubsub);
    return wifi;
}

int32_t wifi_srv(void*) {
    Wifi* wifi = wifi_alloc();
    vexo_event_loop_run(wifi->event_loop);
    vexo_crash("WifiSrv event loop returned");
}
