// The BLE service "BleSrv": the host's Bluetooth LE peripheral on intercom channel 5. System
// frames are commands to the service (Init, Enable, Disable, GetStatus, ForgetPairing,
// SetDeviceName); Service frames go to the five GATT services; connection changes reach the
// host as status reports. Record "ble" (the Ble object). Log tag "BLE".
#pragma once

#include <cstdint>

#include "ble/service/wire.h"

typedef struct Ble Ble;
typedef struct BleServiceObject BleServiceObject;

// Called on the "BleSrv" thread after each service processing step with its result.
typedef void (*BleServicePostProcessCallback)(Ble* ble, BleServiceObject* service, bool result);

// The service body: never returns.
int32_t ble_srv(void* context);

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);

// The worker's report of a connection change; queued for the "BleSrv" thread, which sends
// the status report.
void ble_connection_changed_callback(void* context, bool connected, const char remote_address[BLE_ADDRESS_TEXT_SIZE]);

BleServiceStatus ble_get_status(Ble* ble);
