// The simulated network processor's Bluetooth LE side, a small stand-in: it keeps the GATT
// attribute database, advertising, the accept and resolving lists and one connection, and lets
// a test act as the peer central by calling the peer functions below (from a test party or a
// thread). Events reach the firmware's callbacks synchronously, in the caller's context.
//
// Air protocol is not simulated: a peer's address "resolves" when the test names the IRK that
// made it and the resolving list holds that IRK.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vexo_hal/nwp_ble.h"

using BleAddress = std::array<uint8_t, NWP_BLE_ADDRESS_SIZE>;
using BleKey = std::array<uint8_t, 16>;

struct BleControllerAttribute {
    uint16_t handle;
    NwpBleUuid type;
    uint8_t property;
    std::vector<uint8_t> value;
};

struct BleControllerResolvingEntry {
    uint8_t address_type;
    BleAddress identity;
    BleKey peer_irk;
    BleKey local_irk;
};

// How the firmware answered one write request of the peer.
struct BleControllerWriteResult {
    uint16_t handle;
    bool accepted; // a write response (or an indication-style confirmation)
    uint8_t error; // the ATT error when refused
};

struct BleControllerValue {
    uint16_t handle;
    std::vector<uint8_t> data;
};

struct BleControllerLtkReply {
    uint8_t reply_type;
    BleKey ltk;
};

struct BleControllerState {
    BleAddress local_address{};
    BleAddress random_address{};
    std::string local_name;
    std::vector<BleControllerAttribute> attributes;
    std::vector<uint8_t> advertise_data;
    bool advertising = false;
    NwpBleAdvertiseParams advertise_params{};
    uint32_t advertising_starts = 0;
    std::vector<BleAddress> accept_list;
    std::vector<BleControllerResolvingEntry> resolving_list;
    bool address_resolution = false;
    uint16_t rpa_timeout_s = 0;
    BleKey local_irk{};
    bool connected = false;
    BleAddress peer{};
    uint16_t mtu = 23;
    bool write_pending = false;
    uint16_t write_handle = 0;
    std::vector<BleControllerWriteResult> write_results;
    std::vector<BleControllerValue> indications; // in the order sent
    bool indication_pending = false;
    std::vector<BleControllerValue> notifications;
    std::vector<BleControllerLtkReply> ltk_replies;
    uint32_t pair_responses = 0;
    uint32_t disconnects_by_device = 0;
};

// Back to power-on: no callbacks, an empty database but for the GAP and GATT services.
void ble_controller_reset(void);
// What the controller holds (tests inspect it).
const BleControllerState& ble_controller_state(void);
// The value of an attribute, empty when there is none.
std::vector<uint8_t> ble_controller_value(uint16_t handle);
// Handle of the first attribute of this 16-bit type at or after `from`; 0 when none.
uint16_t ble_controller_find(uint16_t type16, uint16_t from = 1);
// Handle of the value attribute of the characteristic with this 128-bit UUID (canonical bytes).
uint16_t ble_controller_find_value_128(const uint8_t uuid[16]);
// Makes the next calls of this operation fail with `status` (0 clears). Names: "add_service",
// "add_attribute", "set_advertise_data", "start_advertising", "local_address", "resolvlist",
// "set_irk", "resolution", "privacy", "indicate", "set_local".
void ble_controller_fail(const std::string& operation, int32_t status);

// The peer central. `irk`, when given, is the key that generated a resolvable private address.
// False when the device is not advertising or its filter refuses the address.
bool ble_controller_peer_connect(const BleAddress& address, uint8_t address_type, const BleKey* irk = nullptr);
void ble_controller_peer_disconnect(void);
// A write request (with_response) or write command on `handle`. False when not connected or
// another request is unanswered.
bool ble_controller_peer_write(uint16_t handle, const std::vector<uint8_t>& data, bool with_response = true);
void ble_controller_peer_exchange_mtu(uint16_t mtu);
// Confirms the indication in flight; false when none is.
bool ble_controller_peer_confirm_indication(void);
// Pairing: the pairing request (the firmware answers it), then encryption, then the keys.
void ble_controller_peer_pair_request(void);
void ble_controller_peer_encryption_started(const NwpBleEncryptionEvent& record);
void ble_controller_peer_security_keys(const NwpBleSecurityKeysEvent& record);
// A returning peer asks for the long-term key of its bond.
void ble_controller_peer_request_ltk(uint16_t ediv, const uint8_t rand[8]);
