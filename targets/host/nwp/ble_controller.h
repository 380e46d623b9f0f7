// The simulated network processor's Bluetooth LE side: the controller and the host stack the
// firmware drives through vexo_hal/nwp_ble.h. It keeps the GATT attribute database and serves
// it over the air as an ATT server (a subscription only to what its characteristic offers; a
// value the firmware set while a peer's write waited is not undone by that write), advertises the firmware's data with its parameters, filters
// connections through the accept list and the resolving list (resolvable private addresses are
// resolved with the peers' IRKs; in network privacy mode a peer with an IRK is not accepted
// from its identity address), keeps one connection, pairs by LE Secure Connections over SMP
// (the firmware answers or refuses the Pairing Request, hears of the encryption with the new
// key and of the central's identity keys), and asks the firmware for the long-term key when a
// bonded central resumes encryption. Its keys and nonces come from the crypto engine's
// generator (nwp/crypto_engine.h): the host's entropy, repeatable under a seed. It reaches the
// air only through world/medium.h; events reach the firmware's callbacks synchronously, in the
// context of whoever caused them (the central's party, or the firmware thread whose call
// answered the central).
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
    uint8_t privacy_mode = NWP_BLE_PRIVACY_MODE_NETWORK;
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
    BleAddress peer{};       // the peer's identity when its address resolved, else the address it used
    uint8_t peer_type = 0;
    bool encrypted = false;
    uint16_t mtu = 23;
    bool write_pending = false; // an ATT write request waits for the firmware's answer
    uint16_t write_handle = 0;
    bool indication_pending = false;
    std::vector<BleControllerLtkReply> ltk_replies;
    uint32_t pair_responses = 0;
    uint32_t smp_failures = 0; // pairings that failed (either side's Pairing Failed, a time-out)
    uint32_t disconnects_by_device = 0;
    uint32_t malformed_pdus = 0;      // ATT PDUs from the air that did not decode
    uint32_t refused_connections = 0; // connection requests the filters kept out
};

// The ATT server's receive MTU.
constexpr uint16_t BLE_CONTROLLER_SERVER_MTU = 517;

// Back to power-on: no callbacks, an empty database but for the GAP and GATT services, and a
// fresh air for the controller (tests reset it between boots).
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
// "set_irk", "resolution", "privacy", "indicate", "notify", "set_local".
void ble_controller_fail(const std::string& operation, int32_t status);
// The GATT error event, as the stack reports an error answer to a request of its own (the
// device makes none over this air; tests raise it).
void ble_controller_gatt_error(uint16_t status, uint16_t handle, uint16_t error);
