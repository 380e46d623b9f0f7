// The BLE worker: drives the radio's Bluetooth LE stack for the BLE service. It registers the
// GATT services, advertises, keeps the one connection, turns peer writes into service updates,
// sends values as notifications or indications, and pairs and bonds with the stored keys.
//
// The radio's callbacks only copy and set thread flags; the "BleWorker" thread does the work.
// Calls below are made from the "BleSrv" thread. Log tag "BleWorker".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/service/ble_service.h"

typedef enum : uint8_t {
    BleWorkerStateIdle = 0,
    BleWorkerStateAdvertising = 1,
    BleWorkerStateConnected = 2,
    BleWorkerStateError = 3,
} BleWorkerState;

// Called on the worker thread when the link changes for the host: a secured connection
// (connected, the peer's address text) or a disconnection (false, all-zero address).
typedef void (*BleConnectionChangedCallback)(void* context, bool connected,
                                             const char remote_address[BLE_ADDRESS_TEXT_SIZE]);

// Once: the worker, the bond loaded from the store, the stack configured. Not started.
void ble_worker_init(BleConnectionChangedCallback callback, void* context);
bool ble_worker_is_initialised(void);
// Advertising on (directed to the bond when one is usable) and the thread started; refused
// with a warning unless Idle.
void ble_worker_start(void);
// Stops the thread (advertising off, a peer disconnected) and waits for it.
void ble_worker_stop(void);
BleWorkerState ble_worker_get_state(void);
bool ble_worker_pairing_exists(void);
// Deletes the bond, and keeps nothing of a pairing under way; returns whether the stored object
// was deleted. While a bond is held only its peer may pair: this is how another one gets to.
bool ble_worker_forget_pairing(void);
void ble_worker_set_name(const char* name);
bool ble_worker_register_service(BleServiceObject* service);
// Sets the attribute's value and sends it to a subscribed peer in pieces of the connection's
// payload size: indications (each confirmed) or notifications, as the peer asked. False when
// the value could not be set or a piece did not reach the peer.
bool ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value);
// The host has taken the peer's write: answers the peer and accepts the next write.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
