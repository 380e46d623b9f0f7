// The simulated network processor's Bluetooth LE stand-in: the operations the firmware calls
// and the peer central's actions that raise its events.
#include "nwp/ble_controller.h"
#include "nwp/nwp_host.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

struct Callbacks {
    NwpBleGapCallbacks gap{};
    NwpBleGapExtendedCallbacks gap_ext{};
    NwpBleSmpCallbacks smp{};
    NwpBleGattCallbacks gatt{};
};

BleControllerState state;
Callbacks callbacks;
std::map<std::string, int32_t> failures;
int service_handlers = 0;

NwpBleUuid uuid16(uint16_t value) {
    NwpBleUuid u{};
    u.size = 2;
    u.val16 = value;
    return u;
}

void add(uint16_t handle, uint16_t type, uint8_t property, std::vector<uint8_t> value) {
    state.attributes.push_back(BleControllerAttribute{handle, uuid16(type), property, std::move(value)});
}

// GAP (Device Name, Appearance) and GATT (Service Changed) services, as a stack starts with.
void add_builtin_services() {
    add(1, 0x2800, 0x02, {0x00, 0x18});
    add(2, 0x2803, 0x02, {0x02, 0x03, 0x00, 0x00, 0x2A});
    add(3, 0x2A00, 0x02, {});
    add(4, 0x2803, 0x02, {0x02, 0x05, 0x00, 0x01, 0x2A});
    add(5, 0x2A01, 0x02, {0x00, 0x00});
    add(6, 0x2800, 0x02, {0x01, 0x18});
    add(7, 0x2803, 0x02, {0x20, 0x08, 0x00, 0x05, 0x2A});
    add(8, 0x2A05, 0x20, {0, 0, 0, 0});
    add(9, 0x2902, 0x0A, {0, 0});
}

BleControllerAttribute* find_attribute(uint16_t handle) {
    for(auto& a : state.attributes)
        if(a.handle == handle) return &a;
    return nullptr;
}

int32_t failure(const char* operation) {
    auto it = failures.find(operation);
    return it == failures.end() ? NWP_STATUS_OK : it->second;
}

uint16_t last_handle() {
    uint16_t last = 0;
    for(const auto& a : state.attributes) last = std::max(last, a.handle);
    return last;
}

bool is_peer(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    return state.connected && memcmp(address, state.peer.data(), NWP_BLE_ADDRESS_SIZE) == 0;
}

// The CCCD that follows a characteristic's value, when the value is notified or indicated.
uint16_t cccd_value(uint16_t value_handle) {
    BleControllerAttribute* next = find_attribute(uint16_t(value_handle + 1));
    if(!next || next->type.size != 2 || next->type.val16 != 0x2902 || next->value.size() < 2) return 0;
    return uint16_t(next->value[0] | (next->value[1] << 8));
}

void drop_connection() {
    state.connected = false;
    state.write_pending = false;
    state.indication_pending = false;
    state.mtu = 23;
    // Subscriptions last for one connection with an unbonded peer; the firmware resets its own.
    for(auto& a : state.attributes)
        if(a.type.size == 2 && a.type.val16 == 0x2902) a.value.assign(2, 0);
}

} // namespace

void ble_controller_reset(void) {
    state = BleControllerState{};
    nwp_host_ble_address(state.local_address.data()); // derived from the device identity
    callbacks = Callbacks{};
    failures.clear();
    service_handlers = 0;
    add_builtin_services();
}

const BleControllerState& ble_controller_state(void) { return state; }

std::vector<uint8_t> ble_controller_value(uint16_t handle) {
    BleControllerAttribute* a = find_attribute(handle);
    return a ? a->value : std::vector<uint8_t>{};
}

uint16_t ble_controller_find(uint16_t type16, uint16_t from) {
    for(const auto& a : state.attributes)
        if(a.handle >= from && a.type.size == 2 && a.type.val16 == type16) return a.handle;
    return 0;
}

uint16_t ble_controller_find_value_128(const uint8_t uuid[16]) {
    // The radio's form of a canonical UUID, as the firmware converts it.
    NwpBleUuid want{};
    want.size = 16;
    want.val128.data1 = uint32_t(uuid[0] << 24 | uuid[1] << 16 | uuid[2] << 8 | uuid[3]);
    want.val128.data2 = uint16_t(uuid[4] << 8 | uuid[5]);
    want.val128.data3 = uint16_t(uuid[6] << 8 | uuid[7]);
    const uint8_t d4[8] = {uuid[9], uuid[8], uuid[11], uuid[10], uuid[15], uuid[14], uuid[13], uuid[12]};
    memcpy(want.val128.data4, d4, 8);
    for(const auto& a : state.attributes) {
        if(a.type.size == 16 && a.type.val128.data1 == want.val128.data1 && a.type.val128.data2 == want.val128.data2 &&
           a.type.val128.data3 == want.val128.data3 && memcmp(a.type.val128.data4, d4, 8) == 0)
            return a.handle;
    }
    return 0;
}

void ble_controller_fail(const std::string& operation, int32_t status) {
    if(status == NWP_STATUS_OK) {
        failures.erase(operation);
    } else {
        failures[operation] = status;
    }
}

// Identity.

int32_t rsi_bt_get_local_device_address(uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    if(int32_t s = failure("local_address")) return s;
    nwp_host_ble_address(state.local_address.data()); // the identity may have been set since power-on
    memcpy(address, state.local_address.data(), NWP_BLE_ADDRESS_SIZE);
    return NWP_STATUS_OK;
}

int32_t rsi_bt_set_local_name(const char* name) {
    if(!name) return NWP_BLE_STATUS_INVALID_PARAMETER;
    state.local_name = name;
    if(BleControllerAttribute* a = find_attribute(3)) a->value.assign(name, name + strlen(name));
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    memcpy(state.random_address.data(), address, NWP_BLE_ADDRESS_SIZE);
    return NWP_STATUS_OK;
}

void rsi_ble_gap_register_callbacks(const NwpBleGapCallbacks* c) { callbacks.gap = *c; }
void rsi_ble_gap_extended_register_callbacks(const NwpBleGapExtendedCallbacks* c) { callbacks.gap_ext = *c; }
void rsi_ble_smp_register_callbacks(const NwpBleSmpCallbacks* c) { callbacks.smp = *c; }
void rsi_ble_gatt_register_callbacks(const NwpBleGattCallbacks* c) { callbacks.gatt = *c; }

// GATT server.

int32_t rsi_ble_add_service(const NwpBleUuid* uuid, NwpBleServiceHandle* out) {
    if(!uuid || !out || (uuid->size != 2 && uuid->size != 16)) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("add_service")) return s;
    uint16_t handle = uint16_t(last_handle() + 1);
    std::vector<uint8_t> value;
    if(uuid->size == 2) {
        value = {uint8_t(uuid->val16), uint8_t(uuid->val16 >> 8)};
    } else {
        value.resize(16); // the declaration's bytes are not read back by the firmware
    }
    add(handle, 0x2800, 0x02, value);
    out->serv_handler = reinterpret_cast<void*>(uintptr_t(++service_handlers));
    out->start_handle = handle;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_add_attribute(const NwpBleAttribute* attribute) {
    if(!attribute || attribute->data_len > NWP_BLE_ATT_VALUE_MAX) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("add_attribute")) return s;
    if(find_attribute(attribute->handle) || attribute->handle == 0) return NWP_BLE_STATUS_INVALID_HANDLE;
    state.attributes.push_back(
        BleControllerAttribute{attribute->handle, attribute->att_type, attribute->property,
                               std::vector<uint8_t>(attribute->data, attribute->data + attribute->data_len)});
    std::sort(state.attributes.begin(), state.attributes.end(),
              [](const auto& a, const auto& b) { return a.handle < b.handle; });
    return NWP_STATUS_OK;
}

int32_t rsi_ble_get_local_att_value(uint16_t handle, NwpBleLocalValue* out) {
    BleControllerAttribute* a = find_attribute(handle);
    if(!a || !out) return NWP_BLE_STATUS_INVALID_HANDLE;
    out->handle = handle;
    out->data_len = uint16_t(std::min(a->value.size(), NWP_BLE_ATT_VALUE_MAX));
    memcpy(out->data, a->value.data(), out->data_len);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t length, const uint8_t* data) {
    BleControllerAttribute* a = find_attribute(handle);
    if(!a || (length && !data) || length > NWP_BLE_ATT_VALUE_MAX) return NWP_BLE_STATUS_INVALID_HANDLE;
    if(int32_t s = failure("set_local")) return s;
    a->value.assign(data, data + length);
    if(state.connected && (cccd_value(handle) & 0x1)) {
        // A notification carries at most MTU - 3 bytes.
        size_t n = std::min<size_t>(length, size_t(state.mtu - 3));
        state.notifications.push_back(BleControllerValue{handle, std::vector<uint8_t>(data, data + n)});
    }
    return NWP_STATUS_OK;
}

// Advertising.

int32_t rsi_ble_set_advertise_data(const uint8_t* data, uint16_t length) {
    if(!data || length > NWP_BLE_ADV_DATA_MAX) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("set_advertise_data")) return s;
    state.advertise_data.assign(data, data + length);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_start_advertising_with_values(const NwpBleAdvertiseParams* params) {
    if(!params) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("start_advertising")) return s;
    if(state.connected) return NWP_BLE_STATUS_BUSY; // one connection: no advertising beside it
    state.advertising = true;
    state.advertise_params = *params;
    state.advertising_starts++;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_stop_advertising(void) {
    state.advertising = false;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_clear_acceptlist(void) {
    state.accept_list.clear();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_addto_acceptlist(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t) {
    BleAddress a;
    memcpy(a.data(), address, NWP_BLE_ADDRESS_SIZE);
    state.accept_list.push_back(a);
    return NWP_STATUS_OK;
}

// The connection.

int32_t rsi_ble_disconnect(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    state.disconnects_by_device++;
    NwpBleDisconnectEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.reason = 0x16; // terminated by the local host
    drop_connection();
    if(callbacks.gap.on_disconnect) callbacks.gap.on_disconnect(&event);
    return NWP_STATUS_OK;
}

namespace {

int32_t answer_write(const uint8_t address[NWP_BLE_ADDRESS_SIZE], bool accepted, uint8_t error) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    if(!state.write_pending) return NWP_BLE_STATUS_INVALID_PARAMETER;
    state.write_pending = false;
    state.write_results.push_back(BleControllerWriteResult{state.write_handle, accepted, error});
    return NWP_STATUS_OK;
}

} // namespace

int32_t rsi_ble_gatt_write_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t) {
    return answer_write(address, true, 0);
}

int32_t rsi_ble_att_error_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t, uint8_t, uint8_t error) {
    return answer_write(address, false, error);
}

int32_t rsi_ble_indicate_confirm(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) { return answer_write(address, true, 0); }

int32_t rsi_ble_indicate_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint16_t length,
                               const uint8_t* data) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    if(int32_t s = failure("indicate")) return s;
    if(!find_attribute(handle) || (length && !data)) return NWP_BLE_STATUS_INVALID_HANDLE;
    if(length > state.mtu - 3) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(state.indication_pending) return NWP_BLE_STATUS_BUSY;
    state.indication_pending = true;
    state.indications.push_back(BleControllerValue{handle, std::vector<uint8_t>(data, data + length)});
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t, uint8_t) {
    return is_peer(address) ? NWP_STATUS_OK : NWP_BLE_STATUS_NOT_CONNECTED;
}

// Security.

int32_t rsi_ble_smp_pair_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t, uint8_t) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    state.pair_responses++;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_ltk_req_reply(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t reply_type, const uint8_t* ltk) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    BleControllerLtkReply reply{reply_type, {}};
    if((reply_type & 1) && ltk) memcpy(reply.ltk.data(), ltk, 16);
    state.ltk_replies.push_back(reply);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_local_irk_value(const uint8_t irk[16]) {
    if(int32_t s = failure("set_irk")) return s;
    memcpy(state.local_irk.data(), irk, 16);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
    *size = 8;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t address_type, const uint8_t address[NWP_BLE_ADDRESS_SIZE],
                           const uint8_t peer_irk[16], const uint8_t local_irk[16]) {
    if(int32_t s = failure("resolvlist")) return s;
    if(process_type == NWP_BLE_RESOLVLIST_CLEAR) {
        state.resolving_list.clear();
        return NWP_STATUS_OK;
    }
    if(process_type != NWP_BLE_RESOLVLIST_ADD || !address || !peer_irk || !local_irk)
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(state.resolving_list.size() >= 8) return NWP_BLE_STATUS_NO_SPACE;
    BleControllerResolvingEntry entry{address_type, {}, {}, {}};
    memcpy(entry.identity.data(), address, NWP_BLE_ADDRESS_SIZE);
    memcpy(entry.peer_irk.data(), peer_irk, 16);
    memcpy(entry.local_irk.data(), local_irk, 16);
    state.resolving_list.push_back(entry);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t rpa_timeout_s) {
    if(int32_t s = failure("resolution")) return s;
    state.address_resolution = enable != 0;
    state.rpa_timeout_s = rpa_timeout_s;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_privacy_mode(uint8_t, const uint8_t*, uint8_t) { return failure("privacy"); }

// The peer central.

bool ble_controller_peer_connect(const BleAddress& address, uint8_t address_type, const BleKey* irk) {
    if(!state.advertising || state.connected) return false;
    BleAddress seen = address;
    uint8_t seen_type = address_type;
    if(irk && state.address_resolution) {
        for(const auto& entry : state.resolving_list) {
            if(entry.peer_irk == *irk) {
                seen = entry.identity;
                seen_type = entry.address_type;
            }
        }
    }
    if(state.advertise_params.filter_type == NWP_BLE_ADV_FILTER_ACCEPT_LIST &&
       std::find(state.accept_list.begin(), state.accept_list.end(), seen) == state.accept_list.end())
        return false;
    state.advertising = false;
    state.connected = true;
    state.peer = seen;
    NwpBleConnectionEvent event{};
    memcpy(event.dev_addr, seen.data(), NWP_BLE_ADDRESS_SIZE);
    event.dev_addr_type = seen_type;
    if(callbacks.gap.on_enhanced_connection) callbacks.gap.on_enhanced_connection(&event);
    return true;
}

void ble_controller_peer_disconnect(void) {
    if(!state.connected) return;
    NwpBleDisconnectEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.reason = 0x13; // remote user terminated the connection
    drop_connection();
    if(callbacks.gap.on_disconnect) callbacks.gap.on_disconnect(&event);
}

bool ble_controller_peer_write(uint16_t handle, const std::vector<uint8_t>& data, bool with_response) {
    if(!state.connected || data.size() > NWP_BLE_WRITE_VALUE_MAX) return false;
    if(with_response) {
        if(state.write_pending) return false; // ATT: one request at a time
        state.write_pending = true;
        state.write_handle = handle;
    }
    // The database keeps what the peer wrote to a descriptor; values are the firmware's to set.
    if(BleControllerAttribute* a = find_attribute(handle))
        if(a->type.size == 2 && a->type.val16 == 0x2902) a->value.assign(data.begin(), data.end());
    NwpBleWriteEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.handle = handle;
    event.pkt_type = with_response ? NWP_BLE_WRITE_REQUEST : NWP_BLE_WRITE_COMMAND_EVENT;
    event.length = uint8_t(data.size());
    if(!data.empty()) memcpy(event.att_value, data.data(), data.size());
    if(callbacks.gatt.on_write) callbacks.gatt.on_write(&event);
    return true;
}

void ble_controller_peer_exchange_mtu(uint16_t mtu) {
    if(!state.connected) return;
    state.mtu = std::clamp<uint16_t>(mtu, 23, 517);
    NwpBleMtuEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.mtu_size = state.mtu;
    if(callbacks.gatt.on_mtu) callbacks.gatt.on_mtu(&event);
}

bool ble_controller_peer_confirm_indication(void) {
    if(!state.connected || !state.indication_pending) return false;
    state.indication_pending = false;
    if(callbacks.gatt.on_indication_confirm) callbacks.gatt.on_indication_confirm(0, state.peer.data());
    return true;
}

void ble_controller_peer_pair_request(void) {
    if(!state.connected) return;
    NwpBleSmpEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.io_capability = 3;
    event.auth_req = 0x09;
    if(callbacks.smp.on_smp_response) callbacks.smp.on_smp_response(&event);
}

void ble_controller_peer_encryption_started(const NwpBleEncryptionEvent& record) {
    if(!state.connected) return;
    if(callbacks.smp.on_encrypt_started) callbacks.smp.on_encrypt_started(&record);
}

void ble_controller_peer_security_keys(const NwpBleSecurityKeysEvent& record) {
    if(!state.connected) return;
    if(callbacks.smp.on_security_keys) callbacks.smp.on_security_keys(&record);
}

void ble_controller_peer_request_ltk(uint16_t ediv, const uint8_t rand[8]) {
    if(!state.connected) return;
    NwpBleLtkRequestEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.localediv = ediv;
    memcpy(event.localrand, rand, 8);
    if(callbacks.smp.on_ltk_request) callbacks.smp.on_ltk_request(&event);
}

namespace {

// Power-on state for the firmware process; tests reset it between boots.
const bool powered_on = (ble_controller_reset(), true);

} // namespace
