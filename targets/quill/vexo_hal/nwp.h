// The network processor's operations as the firmware calls them: Wi-Fi client, network
// interface layer, MAC addresses and firmware version. The chip maker's SDK provides them on
// the chip; the host build's simulated network processor provides the same calls.
//
// Every call returns a 32-bit status: 0 success, SL_STATUS_IN_PROGRESS when an event follows,
// anything else an error code.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t sl_status_t;

constexpr sl_status_t SL_STATUS_OK = 0x0;
constexpr sl_status_t SL_STATUS_FAIL = 0x1;
constexpr sl_status_t SL_STATUS_IN_PROGRESS = 0x5;
constexpr sl_status_t SL_STATUS_TIMEOUT = 0x7;
constexpr sl_status_t SL_STATUS_NOT_INITIALIZED = 0x11;
constexpr sl_status_t SL_STATUS_NOT_SUPPORTED = 0xF;
constexpr sl_status_t SL_STATUS_INVALID_PARAMETER = 0x21;
constexpr sl_status_t SL_STATUS_WIFI_SCAN_NOT_POSSIBLE = 0x10002;
constexpr sl_status_t SL_STATUS_WIFI_NO_AP_FOUND = 0x10003;
constexpr sl_status_t SL_STATUS_WIFI_NOT_CONNECTED = 0x10004;
constexpr sl_status_t SL_STATUS_WIFI_AUTHENTICATION_FAILED = 0x10008;
constexpr sl_status_t SL_STATUS_WIFI_HANDSHAKE_FAILED = 0x10028;

// --- Interfaces, identifiers ----------------------------------------------------------------

typedef enum : uint32_t {
    SL_WIFI_CLIENT_INTERFACE = 1,
    SL_WIFI_CLIENT_2_4GHZ_INTERFACE = 1 | (1u << 8),
} sl_wifi_interface_t;

typedef enum : uint32_t {
    SL_NET_WIFI_CLIENT_1_INTERFACE = 1,
    SL_NET_WIFI_AP_1_INTERFACE = 2,
} sl_net_interface_t;

typedef enum : uint8_t {
    SL_NET_PROFILE_ID_0 = 0,
} sl_net_profile_id_t;

typedef uint32_t sl_net_credential_id_t;
constexpr sl_net_credential_id_t SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID = 0x1;

typedef enum : uint8_t {
    SL_NET_WIFI_PSK = 0,
} sl_net_credential_type_t;

typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

// --- Security, SSID, profiles ---------------------------------------------------------------

typedef enum : uint8_t {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
} sl_wifi_security_t;

typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

typedef struct {
    sl_wifi_ssid_t ssid;
    uint16_t channel; // 0: any
    uint8_t bssid[6]; // all zero: any
    sl_wifi_security_t security;
    sl_net_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

// Addressing of the NWP's own IP stack, which this system bypasses: kept zero.
typedef struct {
    uint8_t mode;
    uint8_t reserved[15];
} sl_net_ip_configuration_t;

typedef struct {
    sl_wifi_client_configuration_t config;
    sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

typedef struct {
    uint32_t max_retry_attempts; // after a lost association; 0xFFFFFFFF: for ever
    uint32_t scan_interval;      // seconds between attempts
    uint32_t beacon_missed_count; // beacons missed before the link counts as lost
    uint32_t first_time_retry_enable; // retry a first join that failed
} sl_wifi_advanced_client_configuration_t;

// --- Device configuration --------------------------------------------------------------------

typedef struct {
    uint8_t boot_option;       // 1: load the NWP firmware at boot
    uint8_t operation_mode;    // 0: client
    uint8_t coex_mode;         // 1: Wi-Fi with BLE
    uint8_t band;              // 0: 2.4 GHz only
    uint8_t region;            // 0: world domain
    uint8_t tcp_ip_bypass;     // 1: raw Ethernet frames to the application core
    uint8_t async_module_state; // 1: module-state reports
} sl_wifi_device_configuration_t;

// --- Events ----------------------------------------------------------------------------------

typedef uint64_t sl_wifi_event_t;
constexpr sl_wifi_event_t SL_WIFI_EVENT_FAIL_INDICATION = 1ull << 31;
constexpr sl_wifi_event_t SL_WIFI_SCAN_RESULT_EVENT = 0x0;
constexpr sl_wifi_event_t SL_WIFI_STATS_MODULE_STATE_EVENT = 0x50004;

typedef enum : uint8_t {
    SL_WIFI_SCAN_RESULT_EVENTS = 0,
    SL_WIFI_STATS_RESPONSE_EVENTS = 5,
} sl_wifi_event_group_t;

// Callbacks run on the platform's event thread; the return value is the callback's own.
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data, uint32_t data_length,
                                                   void* arg);

// The data of SL_WIFI_STATS_MODULE_STATE_EVENT, 14 bytes, little-endian.
typedef struct __attribute__((packed)) {
    uint32_t timestamp;
    uint8_t state_code;  // high nibble: 0x8 associated, 0x9 not associated
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;        // magnitude of the dBm value
    uint8_t bssid[6];
} sl_wifi_module_state_stats_response_t;
static_assert(sizeof(sl_wifi_module_state_stats_response_t) == 14);
static_assert(offsetof(sl_wifi_module_state_stats_response_t, state_code) == 4);
static_assert(offsetof(sl_wifi_module_state_stats_response_t, bssid) == 8);

// --- Scanning --------------------------------------------------------------------------------

typedef enum : uint8_t {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_EXTENDED = 1, // results kept by the NWP until fetched
} sl_wifi_scan_type_t;

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval; // 0: once
    uint16_t channel_bitmap_2g4;     // 0: all channels
} sl_wifi_scan_configuration_t;

extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode; // sl_wifi_security_t
    uint8_t rssi;          // magnitude of the dBm value
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    uint16_t* result_count;
} sl_wifi_extended_scan_result_parameters_t;

// --- Link facts, firmware ----------------------------------------------------------------------

typedef struct {
    uint8_t wlan_state; // 1: associated
    uint16_t channel_number;
    uint8_t ssid[34];
    uint8_t mac_address[6];
    uint8_t bssid[6];
    uint8_t sec_type;
} sl_wifi_wireless_info_t;

typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

// --- Wi-Fi operations --------------------------------------------------------------------------

typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, void* data, uint32_t data_length);
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data, uint32_t data_length);

sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_event_handler_t event_handler);
sl_status_t sl_wifi_deinit(void);
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void* arg);
sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration);
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
void sli_wifi_flush_scan_results_database(void);
// Returns once joined or failed (timeout_ms bounds the join).
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);
sl_status_t sl_wifi_get_wireless_info(sl_wifi_wireless_info_t* info);
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
// May fail when the NWP has no room or no link.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t length);

// --- Data frames from the NWP --------------------------------------------------------------------

// A buffer of the platform's receive pool; only its bytes are the firmware's business.
typedef struct sl_wifi_buffer sl_wifi_buffer_t;

// A received data frame's buffer: a descriptor, then the Ethernet frame. The descriptor's first
// two bytes are the frame's length, little-endian (the platform has cleared its queue bits).
constexpr size_t SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE = 16;
constexpr size_t SL_SI91X_DATA_FRAME_LENGTH_OFFSET = 0;

// The buffer's bytes from `offset` on; `data_length` (optional) gets how many there are.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length);

// Provided by the firmware: called for every data frame the NWP receives, in the platform's
// receive context. The platform frees the buffer when it returns.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);

// --- The network-interface layer ------------------------------------------------------------------

typedef sl_status_t (*sl_net_event_handler_t)(uint32_t event, sl_status_t status, void* data, uint32_t data_length);

// sl_net_init boots the NWP and calls the firmware's sl_net_wifi_client_init; sl_net_up and
// sl_net_down call sl_net_wifi_client_up and sl_net_wifi_client_down.
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_deinit(sl_net_interface_t interface);
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile);
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile);
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length);

// Provided by the firmware (its data path), called by the layer above for the client interface.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_deinit(void);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_deinit(void);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);
