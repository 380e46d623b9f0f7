// A Bluetooth LE central in the simulated air, standing in for a phone: it scans advertising,
// connects, discovers the GATT database with real ATT requests, reads, writes, subscribes,
// receives notifications and indications (confirming them), exchanges the MTU and disconnects.
// It has an identity address and an IRK, and can connect under a new resolvable private address
// made from that IRK.
//
// The calls that wait for the peripheral's answer block their caller on the kernel's clock: call
// them from a party or a thread, never from an interrupt (the control commands run them on the
// central's own party). An ATT transaction waits at most 30 s; a transaction that times out ends
// the link, as ATT requires.
//
// Pairing is LE Secure Connections over the security manager's channel (bluetooth/smp.h) with
// bonding: the long-term key it derives, the device's IRK and identity address are kept as the
// bond; resuming encrypts the link with the stored long-term key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bluetooth/att.h"
#include "bluetooth/rpa.h"
#include "world/medium.h"

enum class BleCentralStatus : uint8_t {
    Ok,
    NotConnected,
    NotFound,      // nothing (of that name or address) advertises, or nothing to do it on
    Refused,       // the peripheral refused the connection, the pairing or the key
    AttError,      // the server answered with an ATT error: ble_central_att_error()
    Timeout,       // no answer within the ATT transaction time-out: the link is closed
    Disconnected,  // the link went down while waiting
    Busy,          // a request is outstanding
};
const char* ble_central_status_name(BleCentralStatus status);

struct BleCentralAdvertiser {
    MediumBleAddress address;
    bool connectable = false;
    bool directed = false;      // meant for one central only
    bool for_us = false;        // open, or directed at this central
    bool bonded = false;        // the address is (or resolves to) the device this central bonded with
    std::string name;           // the local name of the advertising data (complete or shortened)
    std::vector<uint8_t> data;
    uint32_t interval_min_us = 0; // the advertising interval's range
    uint32_t interval_max_us = 0;
};

struct BleCentralCharacteristic {
    uint16_t declaration = 0;
    uint16_t value_handle = 0;
    uint16_t end = 0;           // last handle of the characteristic (its descriptors)
    uint16_t cccd = 0;          // 0 when it has none
    uint8_t properties = 0;
    AttUuid uuid;
};

struct BleCentralService {
    uint16_t start = 0;
    uint16_t end = 0;
    AttUuid uuid;
    std::vector<BleCentralCharacteristic> characteristics;
};

struct BleCentralValue {
    uint16_t handle;
    std::vector<uint8_t> data;
    bool indication;
    uint64_t time_ms;
};

// The bond a pairing leaves: the device's keys and identity, the link key.
struct BleCentralBond {
    bool valid = false;
    MediumBleAddress peer_identity;
    BtKey peer_irk{};
    BtKey ltk{};
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
};

// Back to a fresh central: not connected, no bond, the default identity 66:55:44:33:22:11
// (public) and its IRK, automatic indication confirmation.
void ble_central_reset(void);
void ble_central_set_identity(const MediumBleAddress& identity, const BtKey& irk);
MediumBleAddress ble_central_identity(void);
// Connections from now on use a new resolvable private address made with the IRK (true), or
// the identity address (false). Returns the address the next connection uses.
MediumBleAddress ble_central_use_private_address(bool use);

std::vector<BleCentralAdvertiser> ble_central_scan(void);
// Connects to the advertiser whose name or address text ("66:55:44:33:22:11") is `target`, or
// to the first one meant for this central when `target` is empty.
BleCentralStatus ble_central_connect(const std::string& target = "");
bool ble_central_connected(void);
void ble_central_disconnect(void);
// The reason of the last disconnection, 0 before any.
uint8_t ble_central_disconnect_reason(void);

// The ATT error of the last AttError status.
uint8_t ble_central_att_error(void);
uint16_t ble_central_mtu(void);

BleCentralStatus ble_central_exchange_mtu(uint16_t mtu);
BleCentralStatus ble_central_discover(std::vector<BleCentralService>* services);
// The whole value (Read, then Read Blob while it fills the MTU).
BleCentralStatus ble_central_read(uint16_t handle, std::vector<uint8_t>* value);
BleCentralStatus ble_central_write(uint16_t handle, const std::vector<uint8_t>& data, bool with_response = true);
// A Write Request in two steps, for callers that act while the server holds the answer back.
BleCentralStatus ble_central_write_begin(uint16_t handle, const std::vector<uint8_t>& data);
// Waits up to `ms` for the answer (Timeout after 30 s in all closes the link); Busy while it
// has not come within `ms` but the transaction is still open.
BleCentralStatus ble_central_write_end(uint32_t ms);
// Writes the CCCD: notifications (bit 0) and indications (bit 1).
BleCentralStatus ble_central_subscribe(uint16_t cccd_handle, bool notify, bool indicate);

// Indications are confirmed as they arrive unless this is off; then ble_central_confirm does
// it (false when none is waiting).
void ble_central_set_auto_confirm(bool confirm);
bool ble_central_confirm(void);
bool ble_central_indication_waiting(void);
// Every notification and indication received, oldest first.
const std::vector<BleCentralValue>& ble_central_values(void);
void ble_central_clear_values(void);
// Frames from the peripheral that did not decode (tests).
uint32_t ble_central_malformed(void);
// Sends any bytes as an ATT PDU, outside every transaction (tests and fuzzing of the server).
bool ble_central_send_att(const std::vector<uint8_t>& pdu);

// Pairing and bonding with the connected device. Refused when either side failed it
// (ble_central_pairing_error: the SMP reason), Timeout after the security manager's 30 s
// without an answer (the central then disconnects: no more SMP on that link).
BleCentralStatus ble_central_pair(void);
uint8_t ble_central_pairing_error(void);
// Sends any bytes as an SMP PDU outside a pairing, and takes the SMP PDUs the device sent since
// (tests and fuzzing of the device's security manager).
bool ble_central_send_smp(const std::vector<uint8_t>& pdu);
std::vector<std::vector<uint8_t>> ble_central_take_smp(void);
// The six digits of the last numeric comparison (0 when there was none); the central accepts them.
uint32_t ble_central_pairing_numeric(void);
// Encryption with the bond's key; Refused when the device has no key for us (the link is
// closed then).
BleCentralStatus ble_central_resume_encryption(void);
bool ble_central_encrypted(void);
const BleCentralBond& ble_central_bond(void);
// A bond made elsewhere (a phone that kept keys the device has forgotten).
void ble_central_set_bond(const BleCentralBond& bond);

// Text forms: "66:55:44:33:22:11" (most significant byte first).
std::string ble_central_address_text(const std::array<uint8_t, 6>& address);
bool ble_central_address_parse(const std::string& text, std::array<uint8_t, 6>* address);
// The name of a known service or characteristic UUID ("Nordic UART", "Uart Rx", "Battery Level"),
// empty when unknown.
const char* ble_central_uuid_name(const AttUuid& uuid);

// Control commands ("central.*") on the world control socket, run on a party of the central's.
void ble_central_control_register(void);
