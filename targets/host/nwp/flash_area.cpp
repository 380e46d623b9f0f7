// The NWP's key area over the simulated NOR flash.
#include "nwp/flash_area.h"

#include <cstdio>
#include <cstring>

#include "vexo_hal/nwp_keys.h"

namespace {

FlashSim* area = nullptr;

FlashSim* flash() {
    if(!area) area = flash_sim_alloc(VEXO_HAL_NWP_KEY_AREA_SIZE, VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE);
    return area;
}

bool inside(uint32_t address, uint32_t size) {
    return address <= VEXO_HAL_NWP_KEY_AREA_SIZE && size <= VEXO_HAL_NWP_KEY_AREA_SIZE - address;
}

} // namespace

bool nwp_flash_area_open(const char* path) {
    nwp_flash_area_close();
    FlashSim* f = flash();
    if(!path) return true;
    switch(flash_sim_attach_image(f, path, nullptr)) {
    case FlashSimImageLoaded:
    case FlashSimImageCreated:
        return true;
    case FlashSimImageWrongSize:
        fprintf(stderr, "nwp: %s was not a %u-byte key area image; the rest reads as erased\n", path,
                unsigned(VEXO_HAL_NWP_KEY_AREA_SIZE));
        return true;
    case FlashSimImageErrorLocked:
        fprintf(stderr, "nwp: %s is in use by another firmware process\n", path);
        return false;
    default:
        fprintf(stderr, "nwp: cannot open or write the key area image %s\n", path);
        return false;
    }
}

FlashSim* nwp_flash_area_get_flash(void) {
    return flash();
}

void nwp_flash_area_close(void) {
    flash_sim_free(area);
    area = nullptr;
}

VexoHalNwpStatus vexo_hal_nwp_key_area_read(uint32_t address, void* buffer, uint32_t size) {
    if(!inside(address, size) || (!buffer && size)) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    flash_sim_read(flash(), address, buffer, size);
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_key_area_write(uint32_t address, const void* data, uint32_t size) {
    if(!inside(address, size) || (!data && size)) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    // The flash programs whole words inside one sector; the bytes around the caller's are
    // programmed with 0xFF, which changes nothing on NOR.
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t end = address + size;
    while(address < end) {
        uint32_t sector_end = (address / VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE + 1) * VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE;
        uint32_t chunk_end = end < sector_end ? end : sector_end;
        uint32_t first = address & ~uint32_t(FLASH_SIM_WORD_SIZE - 1);
        uint32_t last = (chunk_end + FLASH_SIM_WORD_SIZE - 1) & ~uint32_t(FLASH_SIM_WORD_SIZE - 1);
        static uint8_t words[VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE]; // one processor: never re-entered
        memset(words, 0xFF, last - first);
        memcpy(words + (address - first), bytes, chunk_end - address);
        if(flash_sim_write(flash(), first, words, last - first) != FlashSimStatusOk) {
            return VEXO_HAL_NWP_STATUS_ERROR_FLASH;
        }
        bytes += chunk_end - address;
        address = chunk_end;
    }
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_key_area_erase(uint32_t address, uint32_t size) {
    if(!inside(address, size) || address % VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE != 0 ||
       size % VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE != 0) {
        return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    }
    for(uint32_t a = address; a < address + size; a += VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE) {
        if(flash_sim_erase_page(flash(), a / VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE) != FlashSimStatusOk) {
            return VEXO_HAL_NWP_STATUS_ERROR_FLASH;
        }
    }
    return VEXO_HAL_NWP_STATUS_OK;
}
