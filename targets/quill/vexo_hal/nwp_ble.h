// The network processor's Bluetooth LE operations as the firmware calls them: identity,
// callbacks, the GATT server's attribute database, advertising, the connection, security and
// address resolution.
//
// Every call returns a 32-bit status: 0 success, NWP_STATUS_IN_PROGRESS when an event
// follows, anything else an error. Event callbacks run in the radio's own context: they copy
// what they need and return. Addresses are 6 bytes, least significant first.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t NWP_STATUS_OK = 0;
constexpr int32_t NWP_STATUS_IN_PROGRESS = 5;
constexpr int32_t NWP_BLE_STATUS_INVALID_PARAMETER = 0x4E01;
constexpr int32_t NWP_BLE_STATUS_INVALID_HANDLE = 0x4A0A;
constexpr int32_t NWP_BLE_STATUS_NOT_CONNECTED = 0x4E0C;
constexpr int32_t NWP_BLE_STATUS_BUSY = 0x4E0D;
constexpr int32_t NWP_BLE_STATUS_NO_SPACE = 0x4A0B;

constexpr size_t NWP_BLE_ADDRESS_SIZE = 6;
constexpr size_t NWP_BLE_ATT_VALUE_MAX = 240; // the longest value the database keeps
constexpr size_t NWP_BLE_WRITE_VALUE_MAX = 255;
constexpr size_t NWP_BLE_ADV_DATA_MAX = 31;

// ATT error codes of a refused write.
constexpr uint8_t NWP_BLE_ATT_ERROR_INVALID_HANDLE = 0x01;
constexpr uint8_t NWP_BLE_ATT_ERROR_INVALID_LENGTH = 0x0D;
constexpr uint8_t NWP_BLE_ATT_ERROR_VALUE_NOT_ALLOWED = 0x13;
constexpr uint8_t NWP_BLE_ATT_OPCODE_WRITE_REQUEST = 0x12;

// A 16-bit or 128-bit UUID in the radio's form.
struct NwpBleUuid {
    uint8_t size; // 2 or 16
    uint16_t val16;
    struct {
        uint32_t data1;
        uint16_t data2;
        uint16_t data3;
        uint8_t data4[8];
    } val128;
};

// Identity.
int32_t rsi_bt_get_local_device_address(uint8_t address[NWP_BLE_ADDRESS_SIZE]);
int32_t rsi_bt_set_local_name(const char* name);
int32_t rsi_ble_set_random_address_with_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE]);

// Events.
struct NwpBleConnectionEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t dev_addr_type;
    uint8_t status;
};
struct NwpBleDisconnectEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t reason;
};
struct NwpBlePhyEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t tx_phy;
    uint8_t rx_phy;
};
struct NwpBleConnUpdateEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
};
struct NwpBleDataLengthEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t max_tx_octets;
    uint16_t max_rx_octets;
};
struct NwpBleRemoteFeaturesEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t features[8];
};
// pkt_type: NWP_BLE_WRITE_REQUEST expects a write response; other kinds are listed below.
constexpr uint8_t NWP_BLE_WRITE_COMMAND_EVENT = 1;
constexpr uint8_t NWP_BLE_WRITE_REQUEST = 2;
constexpr uint8_t NWP_BLE_WRITE_NOTIFICATION_EVENT = 3;
constexpr uint8_t NWP_BLE_WRITE_INDICATION_EVENT = 4;
struct NwpBleWriteEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t handle;
    uint8_t pkt_type;
    uint8_t length;
    uint8_t att_value[NWP_BLE_WRITE_VALUE_MAX];
};
struct NwpBleMtuEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t mtu_size;
};
struct NwpBleSmpEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t io_capability;
    uint8_t auth_req;
};
struct NwpBleLtkRequestEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t localediv;
    uint8_t localrand[8];
};
// The encryption-enabled and security-keys records; the firmware keeps them as its bond.
struct __attribute__((packed)) NwpBleEncryptionEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t enabled;
    uint8_t sc_enable;
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
    uint8_t padding;
};
static_assert(sizeof(NwpBleEncryptionEvent) == 36);
struct __attribute__((packed)) NwpBleSecurityKeysEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[NWP_BLE_ADDRESS_SIZE];
    uint8_t dev_addr_type;
};
static_assert(sizeof(NwpBleSecurityKeysEvent) == 80);
struct NwpBleGattErrorEvent {
    uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t handle;
    uint16_t error;
};

// Events that the firmware only notes carry a status and the peer's address.
typedef void (*NwpBleStatusCallback)(uint16_t status, const uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE]);

struct NwpBleGapCallbacks {
    NwpBleStatusCallback on_adv_report;
    void (*on_disconnect)(const NwpBleDisconnectEvent* event);
    void (*on_phy_update)(const NwpBlePhyEvent* event);
    void (*on_data_length)(const NwpBleDataLengthEvent* event);
    void (*on_enhanced_connection)(const NwpBleConnectionEvent* event);
    NwpBleStatusCallback on_directed_adv_report;
    void (*on_conn_update)(const NwpBleConnUpdateEvent* event);
    NwpBleStatusCallback on_remote_conn_params_request;
};
struct NwpBleGapExtendedCallbacks {
    void (*on_remote_features)(const NwpBleRemoteFeaturesEvent* event);
    NwpBleStatusCallback on_more_data_request;
};
struct NwpBleSmpCallbacks {
    NwpBleStatusCallback on_smp_request;
    void (*on_smp_response)(const NwpBleSmpEvent* event);
    NwpBleStatusCallback on_smp_passkey;
    NwpBleStatusCallback on_smp_failed;
    void (*on_encrypt_started)(const NwpBleEncryptionEvent* event);
    void (*on_ltk_request)(const NwpBleLtkRequestEvent* event);
    void (*on_security_keys)(const NwpBleSecurityKeysEvent* event);
    NwpBleStatusCallback on_cli_smp_response;
    NwpBleStatusCallback on_sc_method;
};
struct NwpBleGattCallbacks {
    NwpBleStatusCallback on_char_services_resp;
    NwpBleStatusCallback on_att_desc_resp;
    void (*on_write)(const NwpBleWriteEvent* event);
    NwpBleStatusCallback on_prepare_write;
    NwpBleStatusCallback on_execute_write;
    void (*on_mtu)(const NwpBleMtuEvent* event);
    void (*on_gatt_error)(uint16_t status, const NwpBleGattErrorEvent* event);
    void (*on_indication_confirm)(uint16_t status, const uint8_t dev_addr[NWP_BLE_ADDRESS_SIZE]);
};
void rsi_ble_gap_register_callbacks(const NwpBleGapCallbacks* callbacks);
void rsi_ble_gap_extended_register_callbacks(const NwpBleGapExtendedCallbacks* callbacks);
void rsi_ble_smp_register_callbacks(const NwpBleSmpCallbacks* callbacks);
void rsi_ble_gatt_register_callbacks(const NwpBleGattCallbacks* callbacks);

// GATT server. A service is added first; its attributes follow at consecutive handles.
struct NwpBleServiceHandle {
    void* serv_handler;
    uint16_t start_handle;
};
int32_t rsi_ble_add_service(const NwpBleUuid* uuid, NwpBleServiceHandle* out);

constexpr uint8_t NWP_BLE_ATT_CONFIG_BITMAP = 0x10; // the radio keeps the value and answers reads
struct NwpBleAttribute {
    void* serv_handler;
    uint16_t handle;
    NwpBleUuid att_type;
    uint8_t property;
    uint8_t config_bitmap;
    uint16_t data_len;
    uint8_t data[NWP_BLE_ATT_VALUE_MAX];
};
int32_t rsi_ble_add_attribute(const NwpBleAttribute* attribute);

struct NwpBleLocalValue {
    uint16_t handle;
    uint16_t data_len;
    uint8_t data[NWP_BLE_ATT_VALUE_MAX];
};
int32_t rsi_ble_get_local_att_value(uint16_t handle, NwpBleLocalValue* out);
// Sets the value; a peer subscribed to notifications on it is notified (of as much as one
// notification carries: the link's MTU less 3).
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t length, const uint8_t* data);

// Advertising.
constexpr uint8_t NWP_BLE_ADV_TYPE_UNDIR_CONN = 0x80;
constexpr uint8_t NWP_BLE_ADV_FILTER_ANY = 0;
constexpr uint8_t NWP_BLE_ADV_FILTER_ACCEPT_LIST = 3; // scan and connection requests from the list only
constexpr uint8_t NWP_BLE_OWN_ADDR_PUBLIC = 0;
constexpr uint8_t NWP_BLE_OWN_ADDR_RPA_OR_RANDOM = 3;
struct NwpBleAdvertiseParams {
    uint8_t status; // 1: enable
    uint8_t adv_type;
    uint8_t filter_type;
    uint8_t direct_addr_type;
    uint8_t direct_addr[NWP_BLE_ADDRESS_SIZE];
    uint16_t adv_int_min; // units of 0.625 ms
    uint16_t adv_int_max;
    uint8_t own_addr_type;
    uint8_t adv_channel_map;
};
int32_t rsi_ble_set_advertise_data(const uint8_t* data, uint16_t length);
int32_t rsi_ble_start_advertising_with_values(const NwpBleAdvertiseParams* params);
int32_t rsi_ble_stop_advertising(void);
int32_t rsi_ble_clear_acceptlist(void);
int32_t rsi_ble_addto_acceptlist(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t address_type);

// The connection.
int32_t rsi_ble_disconnect(const uint8_t address[NWP_BLE_ADDRESS_SIZE]);
// Answers the peer's pending write request (type 0: a write response).
int32_t rsi_ble_gatt_write_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t type);
// Refuses the peer's pending request with an ATT error.
int32_t rsi_ble_att_error_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint8_t opcode,
                                   uint8_t error);
// The confirmation arrives as the indication-confirm event.
int32_t rsi_ble_indicate_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint16_t length,
                               const uint8_t* data);
// Answers a peer's write request on an attribute whose value is indicated.
int32_t rsi_ble_indicate_confirm(const uint8_t address[NWP_BLE_ADDRESS_SIZE]);
// One notification of these bytes (at most the link's MTU less 3); the stored value stays.
int32_t rsi_ble_notify_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint16_t length,
                             const uint8_t* data);
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t buf_mode,
                                            uint8_t buf_count);

// Security.
int32_t rsi_ble_smp_pair_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t io_capability, uint8_t mitm);
// Refuses the pending Pairing Request with Pairing Failed and this SMP reason.
constexpr uint8_t NWP_BLE_SMP_REASON_PAIRING_NOT_SUPPORTED = 0x05;
int32_t rsi_ble_smp_pair_failed(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t reason);
// reply_type bit 0: positive (the key follows); 0 alone: negative reply.
int32_t rsi_ble_ltk_req_reply(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t reply_type, const uint8_t* ltk);
int32_t rsi_ble_set_local_irk_value(const uint8_t irk[16]);
int32_t rsi_ble_get_resolving_list_size(uint8_t* size);
constexpr uint8_t NWP_BLE_RESOLVLIST_ADD = 1;
constexpr uint8_t NWP_BLE_RESOLVLIST_CLEAR = 3;
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t address_type, const uint8_t address[NWP_BLE_ADDRESS_SIZE],
                           const uint8_t peer_irk[16], const uint8_t local_irk[16]);
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t rpa_timeout_s);
// Privacy mode of a resolving list entry. Network (the default): a peer whose entry has an IRK
// is accepted only under a private address that resolves, never from its identity address.
// Device: its identity address is accepted too.
constexpr uint8_t NWP_BLE_PRIVACY_MODE_NETWORK = 0;
constexpr uint8_t NWP_BLE_PRIVACY_MODE_DEVICE = 1;
int32_t rsi_ble_set_privacy_mode(uint8_t address_type, const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t mode);
