// The advertising data as the radio sends it.
#include "ble/worker/ble_advertise.h"

#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo_hal/nwp_ble.h"

namespace {

constexpr const char* TAG = "BleAdvertise";
constexpr size_t NAME_OFFSET = 15;
constexpr uint16_t APPEARANCE = 0x0880;
constexpr uint16_t SERVICE_CLASS = 0x308A;

} // namespace

void ble_advertise_alloc(BleAdvertiseContext* context) {
    vexo_check(context);
    context->lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    const uint8_t fixed[BLE_ADVERTISE_FIXED_SIZE] = {
        0x02,
        0x01,
        0x06, // flags
        0x03,
        0x19,
        uint8_t(APPEARANCE),
        uint8_t(APPEARANCE >> 8), // appearance
        0x03,
        0xFF,
        uint8_t(TAMBER_BLE_COMPANY_ID & 0xFF),
        uint8_t(TAMBER_BLE_COMPANY_ID >> 8), // manufacturer
        0x03,
        0x02,
        uint8_t(SERVICE_CLASS),
        uint8_t(SERVICE_CLASS >> 8), // incomplete 16-bit UUIDs
        0x01,
        0x09, // complete local name
    };
    memset(context->advertise_config.data, 0, sizeof(context->advertise_config.data));
    memcpy(context->advertise_config.data, fixed, sizeof(fixed));
    context->actual_size = BLE_ADVERTISE_FIXED_SIZE;
}

void ble_advertise_free(BleAdvertiseContext* context) {
    vexo_check(context);
    vexo_mutex_free(context->lock);
    context->lock = nullptr;
}

void ble_advertise_set_name(BleAdvertiseContext* context, const char* name) {
    vexo_check(context && name);
    VexoMutexGuard guard(context->lock);
    char shown[BLE_ADVERTISE_NAME_MAX + 1] = {};
    size_t n = strnlen(name, BLE_ADVERTISE_NAME_MAX + 1);
    if(n > BLE_ADVERTISE_NAME_MAX) {
        memcpy(shown, name, BLE_ADVERTISE_NAME_MAX - 3);
        memcpy(shown + BLE_ADVERTISE_NAME_MAX - 3, "...", 3);
        n = BLE_ADVERTISE_NAME_MAX;
    } else {
        memcpy(shown, name, n);
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "New device name: %s, size: %d", shown, int(n));
    uint8_t* data = context->advertise_config.data;
    memset(data + NAME_OFFSET, 0, BLE_ADVERTISE_DATA_MAX - NAME_OFFSET);
    data[NAME_OFFSET] = uint8_t(n + 1);
    data[NAME_OFFSET + 1] = 0x09;
    memcpy(data + NAME_OFFSET + 2, shown, n);
    context->actual_size = BLE_ADVERTISE_FIXED_SIZE + n;
}

bool ble_advertise_refresh_data(BleAdvertiseContext* context) {
    vexo_check(context);
    VexoMutexGuard guard(context->lock);
    if(rsi_ble_set_advertise_data(context->advertise_config.data, uint16_t(context->actual_size)) != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to set advertise data");
        return false;
    }
    return true;
}

void ble_advertise_print_data(BleAdvertiseContext* context) {
    vexo_check(context);
    VexoMutexGuard guard(context->lock);
    const uint8_t* data = context->advertise_config.data;
    const size_t n = context->actual_size - BLE_ADVERTISE_FIXED_SIZE;
    char name[BLE_ADVERTISE_NAME_MAX + 1] = {};
    memcpy(name, data + NAME_OFFSET + 2, n);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Flags: %d", data[2]);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Appearance: %04X", unsigned(data[5] | data[6] << 8));
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Manufacturer: %04X", unsigned(data[9] | data[10] << 8));
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Local name: %s, size: %d", name, int(n));
}
