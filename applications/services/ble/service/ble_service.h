// The five GATT services: their fixed structure, the values the host gives them, their frames
// on the BLE channel and the peer's writes queued for the host.
//
// Threads: the intercom receive thread hands frames in (ble_service_process_mailbox), the
// "BleSrv" thread processes them (ble_service_process), the "BleWorker" thread stores peer
// writes and CCCD values under the service's lock. Log tags "BleServiceBase", "BleService917".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/service/wire.h"
#include "intercom/intercom.h"
#include "vexo/core/primitives.h"

// GATT characteristic property bits.
enum : uint8_t {
    BleCharPropertyRead = 0x02,
    BleCharPropertyWrite = 0x08,
    BleCharPropertyNotify = 0x10,
    BleCharPropertyIndicate = 0x20,
};

// A 16-bit UUID, or 16 bytes in canonical (textual) order.
typedef struct {
    uint16_t value16;
    uint8_t value128[16];
} BleUuid;

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef struct BleServiceObject BleServiceObject;
typedef struct BleCharacteristicObject BleCharacteristicObject;

typedef struct {
    uint16_t intercom_index; // the characteristic's number in frames
    BleUuid uuid;
    uint8_t uuid_size; // 2 or 16
    uint8_t char_properties;
    uint8_t initial_data_size; // 0: variable, fixed by the first value
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    BleUuid uuid;
    uint8_t uuid_size;
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    bool (*init)(BleServiceObject* service);
    bool (*run)(BleServiceObject* service);
} BleServiceDescriptor;

extern const BleServiceDescriptor ble_service_config_device_info;
extern const BleServiceDescriptor ble_service_config_battery;
extern const BleServiceDescriptor ble_service_config_nordic_uart;
extern const BleServiceDescriptor ble_service_config_hm10_uart;
extern const BleServiceDescriptor ble_service_config_device_events;
// In BleServiceIndex order.
extern const BleServiceDescriptor* const BLE_SERVICE_DESCRIPTORS[BleServiceIndexCount];

// The longest value a characteristic takes (its size byte in a pack).
constexpr size_t BLE_CHARACTERISTIC_DATA_MAX = 255;

// Services. `queue` carries BleServiceObject pointers to the "BleSrv" thread.
BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, VexoMessageQueue* queue,
                                    IntercomChannel* channel);
void ble_service_free(BleServiceObject* service);
bool ble_service_is_ready(BleServiceObject* service);
const BleServiceDescriptor* ble_service_get_config(BleServiceObject* service);
// Records the error text and clears `ready`.
void ble_service_set_error(BleServiceObject* service, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* ble_service_get_error(BleServiceObject* service);
BleCharacteristicObject* ble_service_get_characteristic(BleServiceObject* service, size_t index);
// The radio's service handler and start handle, once registered.
void ble_service_set_handle(BleServiceObject* service, void* service_handler, uint16_t handle);

// Intercom receive thread: takes one frame (header and data_size bytes, already checked
// against the payload) for the "BleSrv" thread; drops it with a log line when busy.
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
// A frame was taken in but its service could not be queued (the queue was full): the
// "BleSrv" thread processes it at its next turn with any service.
bool ble_service_is_stranded(BleServiceObject* service);
// Worker thread: the service has peer writes to report.
void ble_service_enqueue_run(BleServiceObject* service);
// "BleSrv" thread: the pending frame, or a Run. Returns whether the service is ready.
bool ble_service_process(BleServiceObject* service);

// The service's lock, around anything that touches its characteristics from another thread.
void ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);

// Characteristics.
const BleCharacteristicDescriptor* ble_characteristic_get_config(BleCharacteristicObject* characteristic);
// The current value (the host's or the peer's, whichever came last); `size` receives its length.
const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* characteristic, size_t* size);
size_t ble_characteristic_get_data_size(BleCharacteristicObject* characteristic);
// The host's value. False for an empty value or one longer than the characteristic holds.
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data, size_t size);
// A peer's write: the current value, and also kept apart as `modified` until a Run reports it
// to the host (a host value set meanwhile does not replace it in the report).
bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* characteristic, const uint8_t* data, size_t size);
bool ble_characteristic_is_modified(BleCharacteristicObject* characteristic);
// Value and CCCD handles are set once (at registration).
void ble_characteristic_set_handle(BleCharacteristicObject* characteristic, uint16_t handle);
uint16_t ble_characteristic_get_handle(BleCharacteristicObject* characteristic);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle);
bool ble_characteristic_is_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* characteristic, uint8_t value);
uint8_t ble_characteristic_get_cccd_value(BleCharacteristicObject* characteristic);
