// Simulated NOR flash: erased to 0xFF, programmed in 32-bit words that can only clear bits,
// erased a page at a time. Optionally kept in an image file, and able to lose power in the
// middle of an operation so that tests see the torn states a real chip leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct FlashSim FlashSim;

typedef enum : int32_t {
    FlashSimStatusOk = 0,
    FlashSimStatusErrorParameter = 1, // misaligned, out of range or across a page
    FlashSimStatusErrorPowerCut = 2,  // the simulated power is off: nothing was done
    FlashSimStatusErrorIo = 3,        // the image file could not be written
} FlashSimStatus;

// How attaching an image went. A file of the wrong size is still used: what it has is
// loaded, the rest reads as erased, and the file is rewritten at the flash's size.
typedef enum : int32_t {
    FlashSimImageLoaded = 0,
    FlashSimImageCreated = 1,    // no file existed; a blank image was written
    FlashSimImageWrongSize = 2,  // the file was shorter or longer than the flash
    FlashSimImageErrorOpen = -1, // the file could not be opened or created
    FlashSimImageErrorLocked = -2, // another process has the image open
    FlashSimImageErrorIo = -3,
} FlashSimImageResult;

constexpr size_t FLASH_SIM_WORD_SIZE = 4;

// `size` must be a whole number of pages; `page_size` a multiple of the word size.
FlashSim* flash_sim_alloc(size_t size, size_t page_size);
void flash_sim_free(FlashSim* flash);

// Backs the flash with a file: loads it and writes every later change through to it.
// `file_size` (may be null) receives the size the file had (0 when it was created).
FlashSimImageResult flash_sim_attach_image(FlashSim* flash, const char* path, size_t* file_size);

size_t flash_sim_get_size(const FlashSim* flash);
size_t flash_sim_get_page_size(const FlashSim* flash);
size_t flash_sim_get_page_count(const FlashSim* flash);

// The flash is memory mapped on the chip; reads never fail and cost nothing.
const uint8_t* flash_sim_get_data(const FlashSim* flash);
void flash_sim_read(const FlashSim* flash, size_t address, void* buffer, size_t size);

// Programs whole words inside one page: every stored bit becomes stored AND new.
[[nodiscard]] FlashSimStatus flash_sim_write(FlashSim* flash, size_t address, const void* data, size_t size);
[[nodiscard]] FlashSimStatus flash_sim_erase_page(FlashSim* flash, size_t page);

// Overwrites the whole content without counting operations; bytes past `size` read erased.
void flash_sim_load(FlashSim* flash, const void* data, size_t size);

uint32_t flash_sim_get_erase_count(const FlashSim* flash, size_t page);
// Program and erase operations done so far (those refused for lack of power excluded).
uint64_t flash_sim_get_operation_count(const FlashSim* flash);

// Power fails during the `operations`-th program or erase from now (1 = the next one).
// That operation is partly applied, chosen from `seed`: a program writes a prefix of its
// words and may leave the next word half programmed; an erase sets a random part of the
// page back to 0xFF and may leave words half erased. Every later operation is refused
// until flash_sim_power_on(). 0 disarms.
void flash_sim_cut_power_after(FlashSim* flash, uint64_t operations, uint64_t seed);
// Power fails just before the `operations`-th program or erase from now: nothing of it is done.
void flash_sim_cut_power_before(FlashSim* flash, uint64_t operations);
bool flash_sim_has_power(const FlashSim* flash);
void flash_sim_power_on(FlashSim* flash);
