// Host settings of the simulated NWP's key area: a 20480-byte flash of 4096-byte sectors,
// kept in an image file between runs or in memory only.
#pragma once

#include "nvm3/flash_sim.h"

// Opens the area over the image at `path` (created blank if missing), or in memory when
// `path` is null. False, with a line on standard error, when the image cannot be used.
// Without a call the area opens in memory at first use.
bool nwp_flash_area_open(const char* path);
// The flash under the area (tests: inspect it, cut its power at a chosen operation).
FlashSim* nwp_flash_area_get_flash(void);
// Drops the area; the next use opens a blank one in memory.
void nwp_flash_area_close(void);
