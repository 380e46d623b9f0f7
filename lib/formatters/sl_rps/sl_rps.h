// The text form of the network processor's firmware version.
#pragma once

#include <cstdint>

#include "vexo/core/string.h"

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build; // low byte of the platform's 16-bit build number
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

// "b0.2.12.5.3.0.4": chip and ROM id in hex, then major, minor, security, patch, customer, build.
void sl_rps_format_nwp_version(VexoString* string, const SlRpsNwpVersion* version);
