// The bond: the keys of the last peer that paired, one object in the flash store (key
// 0x10001, 116 bytes), and address resolution of that peer in the radio. Called on the BLE
// worker's thread. Log tag "BleSecurity".
#pragma once

#include "ble/service/wire.h"

BleSecurityData* ble_security_alloc(void);
void ble_security_free(BleSecurityData* data);

// Loads the bond and switches address resolution on for it; true when the bond is usable.
bool ble_security_init(BleSecurityData* data);

// Each returns the store's result. Loading leaves `data` zero when nothing usable is stored;
// deleting zeroes it.
bool ble_security_load_data(BleSecurityData* data);
bool ble_security_save_data(const BleSecurityData* data);
bool ble_security_delete_data(BleSecurityData* data);

void ble_security_get_rpa_data(const BleSecurityData* data, BleSecurityKeysRecord* out);
void ble_security_set_rpa_data(BleSecurityData* data, const BleSecurityKeysRecord* in);
void ble_security_get_pairing_data(const BleSecurityData* data, BleEncryptionRecord* out);
void ble_security_set_pairing_data(BleSecurityData* data, const BleEncryptionRecord* in);

// The device's identity resolving key is set (not all zero): a bond is held.
bool ble_security_rpa_present(const BleSecurityData* data);

// Whether a peer is the bonded one by its address as the radio reports it: the identity address
// once its private address resolved, the address it paired from when it gave no identity.
bool ble_security_is_bonded_address(const BleSecurityData* data, const uint8_t address[6]);
// Whether a peer asking for the long-term key is the bonded one: its address, and the EDIV and
// Rand of the bond's key.
bool ble_security_is_bonded_peer(const BleSecurityData* data, const uint8_t address[6], uint16_t ediv,
                                 const uint8_t rand[8]);

// Gives the local IRK to the radio and enables resolution; false without a bond.
bool ble_security_rpa_init(const BleSecurityData* data);
// Resolving list entry for the peer, resolution on (RPA time-out 900 s), network privacy.
bool ble_security_rpa_enable(const BleSecurityData* data);
// Resolution off and the resolving list cleared.
bool ble_security_rpa_disable(void);
