// The advertising data: flags, appearance, the maker's company identifier, a 16-bit service
// class and the device name (at most 14 characters; longer names end in "..."). Log tag
// "BleAdvertise".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/primitives.h"

// The maker's Bluetooth company identifier (0xFFFF: none assigned, for tests and development).
#ifndef TAMBER_BLE_COMPANY_ID
#define TAMBER_BLE_COMPANY_ID 0xFFFF
#endif

constexpr size_t BLE_ADVERTISE_DATA_MAX = 31;
constexpr size_t BLE_ADVERTISE_NAME_MAX = 14;
constexpr size_t BLE_ADVERTISE_FIXED_SIZE = 17; // everything but the name's bytes

struct BleAdvertiseConfig {
    uint8_t data[BLE_ADVERTISE_DATA_MAX];
};

typedef struct {
    VexoMutex* lock;
    size_t actual_size;
    BleAdvertiseConfig advertise_config;
} BleAdvertiseContext;

void ble_advertise_alloc(BleAdvertiseContext* context);
void ble_advertise_free(BleAdvertiseContext* context);
void ble_advertise_set_name(BleAdvertiseContext* context, const char* name);
// Hands the current data to the radio; false when it refused.
bool ble_advertise_refresh_data(BleAdvertiseContext* context);
void ble_advertise_print_data(BleAdvertiseContext* context);
