// The structure of the five GATT services; their values come from the host.
#include "ble/service/ble_service.h"

#include <cstddef>
#include <initializer_list>

namespace {

constexpr BleUuid u16(uint16_t value) { return BleUuid{value, {}}; }

// Canonical order: the bytes as the UUID's text reads.
constexpr BleUuid u128(std::initializer_list<uint8_t> bytes) {
    BleUuid uuid{0, {}};
    size_t i = 0;
    for(uint8_t b : bytes) uuid.value128[i++] = b;
    return uuid;
}

// Nordic UART: 6E40000x-B5A3-F393-E0A9-E50E24DCCA9E.
constexpr BleUuid nordic(uint8_t x) {
    return u128({0x6E, 0x40, 0x00, x, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E});
}

// Bluetooth base UUID: 0000xxxx-0000-1000-8000-00805F9B34FB.
constexpr BleUuid based(uint16_t x) {
    return u128({0x00, 0x00, uint8_t(x >> 8), uint8_t(x), 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B,
                 0x34, 0xFB});
}

// Device events: AF569D0x-716A-452D-BE64-66E465766C29.
constexpr BleUuid events(uint8_t x) {
    return u128({0xAF, 0x56, 0x9D, x, 0x71, 0x6A, 0x45, 0x2D, 0xBE, 0x64, 0x66, 0xE4, 0x65, 0x76, 0x6C, 0x29});
}

bool hook_ok(BleServiceObject*) { return true; }

} // namespace

// One row per characteristic, one block per service.
// clang-format off
const BleCharacteristicDescriptor device_info_service_characteristics[] = {
    {0, u16(0x2A25), 2, BleCharPropertyRead, 0, 0, "Serial Number"},
    {1, u16(0x2A27), 2, BleCharPropertyRead, 0, 0, "Hardware Revision"},
    {2, u16(0x2A26), 2, BleCharPropertyRead, 0, 0, "Software Revision"},
};

const BleCharacteristicDescriptor battery_service_characteristics[] = {
    {0, u16(0x2A19), 2, BleCharPropertyRead | BleCharPropertyNotify, 1, 0, "Battery Level"},
    {1, u16(0x2BED), 2, BleCharPropertyRead | BleCharPropertyNotify, 3, 0, "Battery Status"},
};

const BleCharacteristicDescriptor nordic_uart_service_characteristics[] = {
    {0, nordic(0x02), 16, BleCharPropertyWrite, 237, 0, "Uart Rx"},
    {1, nordic(0x03), 16, BleCharPropertyRead | BleCharPropertyIndicate, 237, 0, "Uart Tx"},
    {2, nordic(0x04), 16, BleCharPropertyRead | BleCharPropertyWrite, 4, 0, "Uart Cnt"},
};

const BleCharacteristicDescriptor hm10_uart_service_characteristics[] = {
    {0, based(0xFFE2), 16, BleCharPropertyRead | BleCharPropertyWrite, 100, 0, "HM10 Rx"},
    {1, based(0xFFE1), 16, BleCharPropertyRead | BleCharPropertyNotify, 100, 0, "HM10 Tx"},
};

const BleCharacteristicDescriptor device_events_service_characteristics[] = {
    {0, events(0x01), 16, BleCharPropertyRead | BleCharPropertyIndicate, 4, 0, "Event Flags"},
};

const BleServiceDescriptor ble_service_config_device_info = {
    u16(0x180A), 2, BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote,
    device_info_service_characteristics, "Device Information", hook_ok, hook_ok};

const BleServiceDescriptor ble_service_config_battery = {
    u16(0x180F), 2, BleServiceIndexBattery, 2, BleServiceInitMethodLocal,
    battery_service_characteristics, "Battery Service", hook_ok, hook_ok};

const BleServiceDescriptor ble_service_config_nordic_uart = {
    nordic(0x01), 16, BleServiceIndexNordicUart, 3, BleServiceInitMethodRemote,
    nordic_uart_service_characteristics, "Nordic UART", hook_ok, hook_ok};

const BleServiceDescriptor ble_service_config_hm10_uart = {
    based(0xFFE0), 16, BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote,
    hm10_uart_service_characteristics, "HM10 UART", hook_ok, hook_ok};

const BleServiceDescriptor ble_service_config_device_events = {
    events(0x00), 16, BleServiceIndexDeviceEvents, 1, BleServiceInitMethodRemote,
    device_events_service_characteristics, "Device Events", hook_ok, hook_ok};

const BleServiceDescriptor* const BLE_SERVICE_DESCRIPTORS[BleServiceIndexCount] = {
    &ble_service_config_device_info, &ble_service_config_battery, &ble_service_config_nordic_uart,
    &ble_service_config_hm10_uart, &ble_service_config_device_events,
};
// clang-format on
