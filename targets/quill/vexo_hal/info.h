// Device information: the facts that identify this co-processor as key/value text pairs (the
// build record, the network processor's version and addresses, the boot record's security
// settings). The shell's "device_info" prints them and the NWP information service sends them
// to the host, so the keys and texts are an external interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolbox_quill/property.h"
#include "vexo/core/string.h"

// The chip's boot record, read from flash at 0x081F0000.
constexpr size_t VEXO_HAL_INFO_MBR_SIZE = 496;
typedef struct {
    uint8_t bytes[VEXO_HAL_INFO_MBR_SIZE];
} VexoHalInfo917Mbr;
static_assert(sizeof(VexoHalInfo917Mbr) == VEXO_HAL_INFO_MBR_SIZE);

typedef struct {
    VexoString* firmware_version;
    VexoString* mac_ble;
    VexoString* mac_wifi;
} VexoHalInfoNwp;

// All 26 pairs, in order, synchronously; waits for the Wi-Fi service (record "wifi") first.
void vexo_hal_info_get(PropertyValueCallback out, char sep, void* context);
void vexo_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

// The target's part: the boot record (zero where the target has none).
void vexo_hal_info_read_mbr(VexoHalInfo917Mbr* mbr);

// The pairs from facts already gathered (tests).
void vexo_hal_info_emit(const VexoHalInfo917Mbr* mbr, const VexoHalInfoNwp* nwp, PropertyValueCallback out, char sep,
                        void* context);
// "66:55:44:33:22:11" for the address received as 11 22 33 44 55 66.
void vexo_hal_info_format_ble_address(VexoString* string, const uint8_t address[6]);
