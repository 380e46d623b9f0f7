// The simulated network processor's Wi-Fi station. The radio is a party of its own on the
// kernel's clock: it scans, joins, watches its association and retries a lost one, reaching the
// air only through the medium. Its events go to the platform's event thread.
#include <algorithm>
#include <cstring>

#include "kernel/kernel_host.h"
#include "vexo/kernel/objects.h"
#include "nwp/nwp_host.h"
#include "nwp/ble_radio_test.h"
#include "world/medium.h"

const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0, 0};

namespace {

// How long the radio takes, on the kernel's clock.
constexpr uint32_t SCAN_TIME_MS = 1200;      // every channel of the band
constexpr uint32_t JOIN_TIME_MS = 400;       // probe, authentication, association, handshake
constexpr uint32_t SEARCH_TIME_MS = 1200;    // looking for a network that is not there
constexpr uint32_t BEACON_INTERVAL_MS = 102; // 100 time units
constexpr uint32_t COMMAND_TIMEOUT_MS = 100; // an NWP that does not answer
// The radio keeps this many scan results until they are fetched.
constexpr size_t SCAN_STORE_MAX = 64;

constexpr uint8_t STATE_ASSOCIATED = 0x80;
constexpr uint8_t STATE_UNASSOCIATED = 0x90;
constexpr uint8_t REASON_BEACON_LOSS = 1;
constexpr uint8_t REASON_AUTHENTICATION = 2;
constexpr uint8_t REASON_AP_NOT_FOUND = 3;
constexpr uint8_t REASON_USER = 6;
constexpr uint8_t REASON_DEAUTHENTICATED = 16;

enum class CommandKind : uint8_t { Scan, Join, Leave, AirChanged };

struct Command {
    CommandKind kind;
};

struct Station {
    bool initialised = false;
    KernelQueue commands;
    uint8_t command_storage[8 * sizeof(Command)];
    KernelSemaphore done; // the caller of a blocking command waits here
    sl_status_t result = SL_STATUS_OK;
    bool air_change_queued = false;

    sl_wifi_callback_function_t callbacks[2] = {};
    void* callback_args[2] = {};
    sl_wifi_advanced_client_configuration_t advanced{0, 3, 40, 0};

    bool scanning = false;
    std::vector<sl_wifi_extended_scan_result_t> stored;
    uint8_t corrupt_security = 0xFF; // 0xFF: none

    // The join being made, and what a lost association is retried with.
    MediumJoinRequest join;
    bool associated = false;
    MediumAssociation association{};
    uint64_t lost_at = 0;      // when missing beacons end the link (0: none)
    bool retrying = false;
    uint64_t retry_at = 0;
    uint32_t retries = 0;
};

Station station;
NwpHostWifiTrace trace;

MediumSecurity medium_security(sl_wifi_security_t s) {
    switch(s) {
    case SL_WIFI_OPEN: return MediumSecurity::Open;
    case SL_WIFI_WPA: return MediumSecurity::Wpa;
    case SL_WIFI_WPA2: return MediumSecurity::Wpa2;
    case SL_WIFI_WEP: return MediumSecurity::Wep;
    case SL_WIFI_WPA_ENTERPRISE: return MediumSecurity::WpaEnterprise;
    case SL_WIFI_WPA2_ENTERPRISE: return MediumSecurity::Wpa2Enterprise;
    case SL_WIFI_WPA_WPA2_MIXED: return MediumSecurity::WpaWpa2Mixed;
    case SL_WIFI_WPA3: return MediumSecurity::Wpa3;
    case SL_WIFI_WPA3_TRANSITION: return MediumSecurity::Wpa3Transition;
    case SL_WIFI_WPA3_ENTERPRISE: return MediumSecurity::Wpa3Enterprise;
    case SL_WIFI_WPA3_TRANSITION_ENTERPRISE: return MediumSecurity::Wpa3TransitionEnterprise;
    }
    return MediumSecurity::Wpa3TransitionEnterprise; // joins nothing
}

sl_wifi_security_t sl_security(MediumSecurity s) {
    switch(s) {
    case MediumSecurity::Open: return SL_WIFI_OPEN;
    case MediumSecurity::Wep: return SL_WIFI_WEP;
    case MediumSecurity::Wpa: return SL_WIFI_WPA;
    case MediumSecurity::Wpa2: return SL_WIFI_WPA2;
    case MediumSecurity::WpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
    case MediumSecurity::Wpa3: return SL_WIFI_WPA3;
    case MediumSecurity::Wpa3Transition: return SL_WIFI_WPA3_TRANSITION;
    case MediumSecurity::WpaEnterprise: return SL_WIFI_WPA_ENTERPRISE;
    case MediumSecurity::Wpa2Enterprise: return SL_WIFI_WPA2_ENTERPRISE;
    case MediumSecurity::Wpa3Enterprise: return SL_WIFI_WPA3_ENTERPRISE;
    case MediumSecurity::Wpa3TransitionEnterprise: return SL_WIFI_WPA3_TRANSITION_ENTERPRISE;
    }
    return SL_WIFI_OPEN;
}

uint8_t rssi_magnitude(int8_t dbm) { return uint8_t(dbm < 0 ? -dbm : 0); }

void dispatch(sl_wifi_event_t event, const uint8_t* data, uint32_t length) {
    size_t group = (event & ~SL_WIFI_EVENT_FAIL_INDICATION) >> 16 == SL_WIFI_STATS_RESPONSE_EVENTS ? 1 : 0;
    if(station.callbacks[group]) {
        station.callbacks[group](event, const_cast<uint8_t*>(data), length, station.callback_args[group]);
    }
}

void report_module_state(uint8_t state, uint8_t reason) {
    sl_wifi_module_state_stats_response_t report{};
    report.timestamp = kernel_tick();
    report.state_code = state;
    report.reason_code = reason;
    report.channel = station.association.bss.channel;
    report.rssi = rssi_magnitude(station.association.bss.rssi);
    memcpy(report.bssid, station.association.bss.bssid.data(), 6);
    nwp_event_post(dispatch, SL_WIFI_STATS_MODULE_STATE_EVENT, &report, sizeof report);
}

void do_scan() {
    kernel_task_delay(SCAN_TIME_MS);
    station.stored.clear();
    for(const MediumBss& bss : medium_scan()) {
        if(station.stored.size() == SCAN_STORE_MAX) break;
        sl_wifi_extended_scan_result_t r{};
        r.rf_channel = bss.channel;
        r.security_mode = station.corrupt_security != 0xFF ? station.corrupt_security : uint8_t(sl_security(bss.security));
        r.rssi = rssi_magnitude(bss.rssi);
        memcpy(r.ssid, bss.ssid.data(), std::min<size_t>(bss.ssid.size(), 32));
        memcpy(r.bssid, bss.bssid.data(), 6);
        station.stored.push_back(r);
    }
    station.scanning = false;
    uint32_t count = uint32_t(station.stored.size());
    nwp_event_post(dispatch, SL_WIFI_SCAN_RESULT_EVENT, &count, sizeof count);
}

// Leaving a network is silent here; the callers say why.
void forget_link() {
    if(station.associated) medium_leave(std::to_array(nwp_host_wifi_mac().octet));
    station.associated = false;
    station.lost_at = 0;
    station.retrying = false;
}

sl_status_t do_join() {
    forget_link();
    MediumAssociation association{};
    MediumJoinResult result = medium_join(station.join, &association);
    kernel_task_delay(result == MediumJoinResult::NotFound ? SEARCH_TIME_MS : JOIN_TIME_MS);
    if(result == MediumJoinResult::Ok) result = medium_join(station.join, &association); // the air moved meanwhile
    switch(result) {
    case MediumJoinResult::Ok:
        station.associated = true;
        station.association = association;
        report_module_state(STATE_ASSOCIATED, 0);
        return SL_STATUS_OK;
    case MediumJoinResult::NotFound:
        report_module_state(STATE_UNASSOCIATED, REASON_AP_NOT_FOUND);
        return SL_STATUS_WIFI_NO_AP_FOUND;
    case MediumJoinResult::AuthenticationFailed: return SL_STATUS_WIFI_AUTHENTICATION_FAILED;
    }
    return SL_STATUS_FAIL;
}

void do_leave() {
    bool had_link = station.associated || station.retrying;
    forget_link();
    if(had_link) report_module_state(STATE_UNASSOCIATED, REASON_USER);
}

void lose_link(uint8_t reason) {
    medium_leave(std::to_array(nwp_host_wifi_mac().octet));
    station.associated = false;
    station.lost_at = 0;
    report_module_state(STATE_UNASSOCIATED, reason);
    if(station.advanced.max_retry_attempts == 0) return;
    station.retrying = true;
    station.retries = 0;
    station.retry_at = kernel_time() + uint64_t(station.advanced.scan_interval) * 1000;
}

void check_link() {
    if(!station.associated) return;
    switch(medium_association_check(&station.association)) {
    case MediumLink::Alive: station.lost_at = 0; break;
    case MediumLink::Dropped: lose_link(REASON_DEAUTHENTICATED); break;
    case MediumLink::Gone:
        if(!station.lost_at) {
            station.lost_at = kernel_time() + uint64_t(station.advanced.beacon_missed_count) * BEACON_INTERVAL_MS;
        }
        break;
    }
}

void retry_join() {
    MediumAssociation association{};
    switch(medium_join(station.join, &association)) {
    case MediumJoinResult::Ok:
        kernel_task_delay(JOIN_TIME_MS);
        station.retrying = false;
        station.associated = true;
        station.association = association;
        report_module_state(STATE_ASSOCIATED, 0);
        check_link(); // the air may have moved during the join
        break;
    case MediumJoinResult::AuthenticationFailed:
        // The network's key changed: retrying cannot help.
        station.retrying = false;
        report_module_state(STATE_UNASSOCIATED, REASON_AUTHENTICATION);
        break;
    case MediumJoinResult::NotFound:
        if(station.advanced.max_retry_attempts != 0xFFFFFFFF && ++station.retries >= station.advanced.max_retry_attempts) {
            station.retrying = false;
        } else {
            station.retry_at = kernel_time() + uint64_t(station.advanced.scan_interval) * 1000;
        }
        break;
    }
}

uint32_t next_timeout() {
    uint64_t next = 0;
    if(station.lost_at) next = station.lost_at;
    if(station.retrying && (!next || station.retry_at < next)) next = station.retry_at;
    if(!next) return KERNEL_WAIT_FOREVER;
    uint64_t now = kernel_time();
    return next <= now ? 0 : uint32_t(std::min<uint64_t>(next - now, 0xFFFFFFF0u));
}

void radio(void*) {
    for(;;) {
        Command c;
        if(!kernel_queue_receive(&station.commands, &c, next_timeout())) {
            uint64_t now = kernel_time();
            if(station.lost_at && station.lost_at <= now) lose_link(REASON_BEACON_LOSS);
            if(station.retrying && station.retry_at <= now) retry_join();
            continue;
        }
        switch(c.kind) {
        case CommandKind::Scan: do_scan(); break;
        case CommandKind::Join:
            station.result = do_join();
            kernel_semaphore_give(&station.done);
            break;
        case CommandKind::Leave:
            do_leave();
            kernel_semaphore_give(&station.done);
            break;
        case CommandKind::AirChanged:
            station.air_change_queued = false;
            check_link();
            break;
        }
    }
}

// The medium tells of every change of the air, from any kernel context.
void air_changed(void*) {
    if(!station.initialised || station.air_change_queued) return;
    Command c{CommandKind::AirChanged};
    bool queued;
    if(kernel_in_isr()) {
        bool woken = false;
        queued = kernel_queue_send_from_isr(&station.commands, &c, &woken);
        kernel_yield_from_isr(woken);
    } else {
        queued = kernel_queue_send(&station.commands, &c, 0);
    }
    station.air_change_queued = queued;
}

sl_status_t unanswered() {
    kernel_task_delay(COMMAND_TIMEOUT_MS);
    return SL_STATUS_TIMEOUT;
}

// Common entry checks: a live, initialised NWP on the client interface.
sl_status_t check_ready(sl_wifi_interface_t interface) {
    if(!nwp_host_responsive()) return unanswered();
    if(!station.initialised) return SL_STATUS_NOT_INITIALIZED;
    if((interface & 0xFF) != SL_WIFI_CLIENT_INTERFACE) return SL_STATUS_NOT_SUPPORTED;
    return SL_STATUS_OK;
}

sl_status_t run_blocking(CommandKind kind) {
    Command c{kind};
    kernel_queue_send(&station.commands, &c, KERNEL_WAIT_FOREVER);
    kernel_semaphore_take(&station.done, KERNEL_WAIT_FOREVER);
    return kind == CommandKind::Join ? station.result : SL_STATUS_OK;
}

} // namespace

void nwp_wifi_station_reset(void) { station.initialised = false; }

// --- Host controls -----------------------------------------------------------------------------

const NwpHostWifiTrace& nwp_host_wifi_trace(void) { return trace; }
NwpHostWifiTrace& nwp_host_wifi_trace_mutable(void) { return trace; }
void nwp_host_corrupt_scan_security(uint8_t value) { station.corrupt_security = value; }
bool nwp_host_wifi_associated(void) { return station.associated; }
void nwp_host_post_wifi_event(sl_wifi_event_t event, const void* data, uint32_t length) {
    nwp_event_post(dispatch, event, data, length);
}

// --- Wi-Fi operations ------------------------------------------------------------------------

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t, void*, uint32_t) { return SL_STATUS_OK; }

// Boots the radio afresh: the firmware calls it once per boot.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void*, sl_wifi_event_handler_t) {
    if(!configuration) return SL_STATUS_INVALID_PARAMETER;
    // A radio test session leaves the station as it is.
    if(nwp_radio_test_is_session_config(configuration)) return nwp_radio_test_session_start();
    if(!nwp_host_responsive()) return unanswered();
    station = Station{};
    trace = NwpHostWifiTrace{};
    kernel_queue_init(&station.commands, station.command_storage, 8, sizeof(Command));
    kernel_semaphore_init(&station.done, 1, 0);
    nwp_events_start();
    station.initialised = true;
    medium_set_listener(air_changed, nullptr);
    nwp_data_frames_start(nwp_host_wifi_mac());
    kernel_party_create("NwpRadio", radio, nullptr);
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_deinit(void) {
    if(nwp_radio_test_session_active()) return nwp_radio_test_session_end();
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void* arg) {
    if(!nwp_host_responsive()) return unanswered();
    if(group != SL_WIFI_SCAN_RESULT_EVENTS && group != SL_WIFI_STATS_RESPONSE_EVENTS) return SL_STATUS_INVALID_PARAMETER;
    size_t i = group == SL_WIFI_STATS_RESPONSE_EVENTS ? 1 : 0;
    station.callbacks[i] = function;
    station.callback_args[i] = arg;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!configuration || configuration->scan_interval == 0) return SL_STATUS_INVALID_PARAMETER;
    station.advanced = *configuration;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!mac) return SL_STATUS_INVALID_PARAMETER;
    *mac = nwp_host_wifi_mac();
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t*,
                               const sl_wifi_scan_configuration_t* configuration) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!configuration) return SL_STATUS_INVALID_PARAMETER;
    if(station.scanning) return SL_STATUS_WIFI_SCAN_NOT_POSSIBLE;
    station.scanning = true;
    Command c{CommandKind::Scan};
    kernel_queue_send(&station.commands, &c, KERNEL_WAIT_FOREVER);
    return SL_STATUS_IN_PROGRESS;
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!parameters || !parameters->scan_results || !parameters->result_count) return SL_STATUS_INVALID_PARAMETER;
    size_t n = std::min<size_t>(parameters->array_length, station.stored.size());
    std::copy_n(station.stored.begin(), n, parameters->scan_results);
    *parameters->result_count = uint16_t(n);
    return SL_STATUS_OK;
}

void sli_wifi_flush_scan_results_database(void) { station.stored.clear(); }

sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!configuration || configuration->ssid.length > 32) return SL_STATUS_INVALID_PARAMETER;
    trace.joins++;
    trace.last_join = *configuration;
    station.join.ssid.assign(reinterpret_cast<const char*>(configuration->ssid.value), configuration->ssid.length);
    station.join.security = medium_security(configuration->security);
    station.join.passphrase.clear();
    if(configuration->security != SL_WIFI_OPEN) {
        if(!nwp_host_stored_credential(configuration->credential_id, &station.join.passphrase)) {
            return SL_STATUS_WIFI_AUTHENTICATION_FAILED;
        }
    }
    station.join.station = std::to_array(nwp_host_wifi_mac().octet);
    return run_blocking(CommandKind::Join);
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    if(sl_status_t s = check_ready(interface)) return s;
    return run_blocking(CommandKind::Leave);
}

sl_status_t sl_wifi_get_wireless_info(sl_wifi_wireless_info_t* info) {
    if(sl_status_t s = check_ready(SL_WIFI_CLIENT_INTERFACE)) return s;
    if(!info) return SL_STATUS_INVALID_PARAMETER;
    if(!station.associated) return SL_STATUS_WIFI_NOT_CONNECTED;
    medium_association_check(&station.association);
    const MediumBss& bss = station.association.bss;
    *info = sl_wifi_wireless_info_t{};
    info->wlan_state = 1;
    info->channel_number = bss.channel;
    memcpy(info->ssid, bss.ssid.data(), std::min<size_t>(bss.ssid.size(), 32));
    memcpy(info->mac_address, nwp_host_wifi_mac().octet, 6);
    memcpy(info->bssid, bss.bssid.data(), 6);
    info->sec_type = sl_security(bss.security);
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!rssi) return SL_STATUS_INVALID_PARAMETER;
    if(!station.associated) return SL_STATUS_WIFI_NOT_CONNECTED;
    medium_association_check(&station.association);
    *rssi = station.association.bss.rssi;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t length) {
    if(sl_status_t s = check_ready(interface)) return s;
    if(!data || length < 14 || length > NWP_HOST_DATA_FRAME_MAX) {
        nwp_data_counters().tx_refused++;
        return SL_STATUS_INVALID_PARAMETER;
    }
    NwpHostDataCounters& counters = nwp_data_counters();
    if(!station.associated || !medium_data_send(station.association, static_cast<const uint8_t*>(data), length)) {
        counters.tx_refused++;
        return SL_STATUS_WIFI_NOT_CONNECTED;
    }
    counters.tx_frames++;
    return SL_STATUS_OK;
}
