// Simulated NOR flash with an optional image file and power-cut injection.
#include "nvm3/flash_sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

// Holds the whole flash in RAM. `data` is the content every read sees; when an image is attached,
// `persist` copies each changed range into the file at the same offset.
struct FlashSim {
    size_t size = 0;
    size_t page_size = 0;
    std::vector<uint8_t> data;
    // One count per page, raised only by an erase that completes. A torn erase or one refused for
    // lack of power leaves it unchanged.
    std::vector<uint32_t> erase_counts;
    // Counts only completed program and erase operations: the increment comes after
    // `power_fails_now` returns false, so the operation that loses power is not counted.
    uint64_t operations = 0;
    // -1 while memory only; otherwise the image file, holding an exclusive flock until
    // `flash_sim_free` closes it.
    int fd = -1;
    bool powered = true;
    uint64_t cut_countdown = 0; // 0: no cut armed
    // Copied into a local generator by each tear function and never advanced in place, so one seed
    // always produces the same tear.
    uint64_t cut_seed = 0;
    // Set by `flash_sim_cut_power_before`: the operation that loses power changes nothing.
    bool cut_applies_nothing = false;
};

namespace {

// Advances `state` in place and returns a mixed 64-bit value. Callers pass a local copy of
// `cut_seed`.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Loops because pwrite may write fewer bytes than asked. An error or a zero-byte write returns
// false and can leave the range partly written.
bool write_all(int fd, const uint8_t* data, size_t size, off_t offset) {
    while(size > 0) {
        ssize_t done = pwrite(fd, data, size, offset);
        if(done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

// Mirrors `data[address, address + size)` to the same offset in the file. Without an image it is a
// no-op that returns Ok.
FlashSimStatus persist(FlashSim* flash, size_t address, size_t size) {
    if(flash->fd < 0) return FlashSimStatusOk;
    return write_all(flash->fd, flash->data.data() + address, size, static_cast<off_t>(address))
               ? FlashSimStatusOk
               : FlashSimStatusErrorIo;
}

// True when this operation is the one that loses power (it is then applied in part).
bool power_fails_now(FlashSim* flash) {
    // A countdown of 0 means disarmed. For example, when armed with 3, operations one and two take
    // it to 2 and then 1, and operation three reaches 0, turns power off and is torn. After that
    // the countdown stays 0 and `powered` refuses every later operation.
    if(flash->cut_countdown == 0) return false;
    if(--flash->cut_countdown > 0) return false;
    flash->powered = false;
    return true;
}

// ANDs each stored word with the new one, so bits can only go from 1 to 0: stored 0xF0 programmed
// with 0x0F leaves 0x00. `size` must be a multiple of the word size; the callers ensure it.
void program_words(uint8_t* target, const uint8_t* data, size_t size) {
    for(size_t i = 0; i < size; i += FLASH_SIM_WORD_SIZE) {
        uint32_t stored, word;
        memcpy(&stored, target + i, sizeof(stored));
        memcpy(&word, data + i, sizeof(word));
        stored &= word;
        memcpy(target + i, &stored, sizeof(stored));
    }
}

void tear_program(FlashSim* flash, uint8_t* target, const uint8_t* data, size_t size) {
    uint64_t rng = flash->cut_seed;
    size_t words = size / FLASH_SIM_WORD_SIZE;
    // `done` is in 0..words inclusive. With 3 words, a value of 3 programs everything and leaves
    // no half-written word.
    size_t done = splitmix64(rng) % (words + 1);
    program_words(target, data, done * FLASH_SIM_WORD_SIZE);
    if(done < words && (splitmix64(rng) & 1)) {
        // Half programmed: only some of the bits that should clear have cleared.
        uint32_t keep = static_cast<uint32_t>(splitmix64(rng));
        for(size_t b = 0; b < FLASH_SIM_WORD_SIZE; b++) {
            size_t i = done * FLASH_SIM_WORD_SIZE + b;
            target[i] &= static_cast<uint8_t>(data[i] | (keep >> (8 * b)));
        }
    }
}

void tear_erase(FlashSim* flash, uint8_t* page) {
    uint64_t rng = flash->cut_seed;
    size_t words = flash->page_size / FLASH_SIM_WORD_SIZE;
    switch(splitmix64(rng) % 3) {
    case 0: { // erased from the start up to some word
        size_t done = splitmix64(rng) % (words + 1);
        memset(page, 0xFF, done * FLASH_SIM_WORD_SIZE);
        break;
    }
    case 1: { // scattered words erased
        // A random threshold, so the share of erased words varies from none to nearly all
        // depending on the seed.
        uint64_t threshold = splitmix64(rng);
        for(size_t w = 0; w < words; w++) {
            if(splitmix64(rng) < threshold) memset(page + w * FLASH_SIM_WORD_SIZE, 0xFF, FLASH_SIM_WORD_SIZE);
        }
        break;
    }
    default: // bits drifting towards 1 in every word
        for(size_t w = 0; w < words; w++) {
            // ANDing two random values sets each bit with about a one-in-four chance. OR only
            // moves bits towards the erased 1, never back to 0.
            uint32_t set = static_cast<uint32_t>(splitmix64(rng) & splitmix64(rng));
            for(size_t b = 0; b < FLASH_SIM_WORD_SIZE; b++) {
                page[w * FLASH_SIM_WORD_SIZE + b] |= static_cast<uint8_t>(set >> (8 * b));
            }
        }
        break;
    }
}

} // namespace

FlashSim* flash_sim_alloc(size_t size, size_t page_size) {
    // Rejects zero sizes, a page that is not a whole number of words and a size that is not a
    // whole number of pages. For example, 10240 bytes with 2048-byte pages gives 5 pages.
    if(page_size == 0 || page_size % FLASH_SIM_WORD_SIZE != 0 || size == 0 || size % page_size != 0) {
        return nullptr;
    }
    FlashSim* flash = new FlashSim;
    flash->size = size;
    flash->page_size = page_size;
    // Starts fully erased, with power on and no cut armed.
    flash->data.assign(size, 0xFF);
    flash->erase_counts.assign(size / page_size, 0);
    return flash;
}

void flash_sim_free(FlashSim* flash) {
    if(!flash) return;
    if(flash->fd >= 0) close(flash->fd); // also drops the lock
    delete flash;
}

FlashSimImageResult flash_sim_attach_image(FlashSim* flash, const char* path, size_t* file_size) {
    if(file_size) *file_size = 0;
    // A second attach while an image is attached, or a null argument, returns ErrorOpen.
    // `file_size` was zeroed first, so these failures report 0.
    if(!flash || !path || flash->fd >= 0) return FlashSimImageErrorOpen;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) return FlashSimImageErrorOpen;
    // LOCK_NB fails at once, instead of waiting, when another process holds the lock.
    if(flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return FlashSimImageErrorLocked;
    }
    struct stat st {};
    if(fstat(fd, &st) != 0) {
        close(fd);
        return FlashSimImageErrorIo;
    }
    size_t existing = static_cast<size_t>(st.st_size);
    if(file_size) *file_size = existing;
    // Reset to erased before loading, so bytes past the end of a short file read as 0xFF.
    std::fill(flash->data.begin(), flash->data.end(), 0xFF);
    size_t loaded = 0;
    // Reads at most the flash size. A read error or end of file stops early, and `loaded` then
    // falls short of the size.
    while(loaded < flash->size && loaded < existing) {
        ssize_t got = pread(fd, flash->data.data() + loaded, flash->size - loaded, static_cast<off_t>(loaded));
        if(got <= 0) break;
        loaded += static_cast<size_t>(got);
    }
    FlashSimImageResult result = FlashSimImageLoaded;
    // For example, a 1000-byte file on a 2048-byte flash loads 1000 bytes, leaves the rest at 0xFF
    // and gives WrongSize.
    if(existing == 0) {
        result = FlashSimImageCreated;
    } else if(existing != flash->size || loaded != flash->size) {
        result = FlashSimImageWrongSize;
    }
    if(result != FlashSimImageLoaded) {
        // For every result except Loaded, the file is cut or extended to exactly the flash size
        // and rewritten. Later `persist` offsets therefore always lie inside the file.
        if(ftruncate(fd, static_cast<off_t>(flash->size)) != 0 || !write_all(fd, flash->data.data(), flash->size, 0)) {
            close(fd);
            return FlashSimImageErrorIo;
        }
    }
    // Stored only on success; each failure path closes the descriptor first, leaving the flash
    // memory only.
    flash->fd = fd;
    return result;
}

size_t flash_sim_get_size(const FlashSim* flash) {
    return flash->size;
}

size_t flash_sim_get_page_size(const FlashSim* flash) {
    return flash->page_size;
}

size_t flash_sim_get_page_count(const FlashSim* flash) {
    return flash->size / flash->page_size;
}

const uint8_t* flash_sim_get_data(const FlashSim* flash) {
    return flash->data.data();
}

void flash_sim_read(const FlashSim* flash, size_t address, void* buffer, size_t size) {
    // Written so that `address + size` cannot overflow. A range even partly out of bounds fills
    // the buffer with 0xFF instead of failing.
    if(address > flash->size || size > flash->size - address) {
        memset(buffer, 0xFF, size);
        return;
    }
    memcpy(buffer, flash->data.data() + address, size);
}

FlashSimStatus flash_sim_write(FlashSim* flash, size_t address, const void* data, size_t size) {
    // Parameter checks run before the power check. The page test compares the pages of the first
    // and last byte: with 2048-byte pages, address 2044 and size 8 span pages 0 and 1 and are
    // rejected.
    if(address % FLASH_SIM_WORD_SIZE != 0 || size % FLASH_SIM_WORD_SIZE != 0 || address > flash->size ||
       size > flash->size - address || (size > 0 && address / flash->page_size != (address + size - 1) / flash->page_size)) {
        return FlashSimStatusErrorParameter;
    }
    if(!flash->powered) return FlashSimStatusErrorPowerCut;
    // A zero-size write succeeds without counting or consuming the cut countdown.
    if(size == 0) return FlashSimStatusOk;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint8_t* target = flash->data.data() + address;
    // The torn result is persisted with its status ignored. The call always reports PowerCut.
    if(power_fails_now(flash)) {
        if(flash->cut_applies_nothing) return FlashSimStatusErrorPowerCut;
        tear_program(flash, target, bytes, size);
        (void)persist(flash, address, size);
        return FlashSimStatusErrorPowerCut;
    }
    flash->operations++;
    program_words(target, bytes, size);
    return persist(flash, address, size);
}

FlashSimStatus flash_sim_erase_page(FlashSim* flash, size_t page) {
    if(page >= flash_sim_get_page_count(flash)) return FlashSimStatusErrorParameter;
    if(!flash->powered) return FlashSimStatusErrorPowerCut;
    size_t address = page * flash->page_size;
    uint8_t* target = flash->data.data() + address;
    if(power_fails_now(flash)) {
        if(flash->cut_applies_nothing) return FlashSimStatusErrorPowerCut;
        // The torn erase touches only this page's bytes; the erase count is not raised.
        tear_erase(flash, target);
        (void)persist(flash, address, flash->page_size);
        return FlashSimStatusErrorPowerCut;
    }
    flash->operations++;
    flash->erase_counts[page]++;
    memset(target, 0xFF, flash->page_size);
    return persist(flash, address, flash->page_size);
}

// Bypasses the power state, the cut countdown and both counters. `data` may be null when `size` is
// 0, since the memcpy is then skipped.
void flash_sim_load(FlashSim* flash, const void* data, size_t size) {
    size_t n = size < flash->size ? size : flash->size;
    if(n > 0) memcpy(flash->data.data(), data, n);
    memset(flash->data.data() + n, 0xFF, flash->size - n);
    (void)persist(flash, 0, flash->size);
}

uint32_t flash_sim_get_erase_count(const FlashSim* flash, size_t page) {
    // A page out of range reads as 0 instead of failing.
    return page < flash->erase_counts.size() ? flash->erase_counts[page] : 0;
}

uint64_t flash_sim_get_operation_count(const FlashSim* flash) {
    return flash->operations;
}

// Replaces any armed cut and leaves the power state unchanged. 0 disarms.
void flash_sim_cut_power_after(FlashSim* flash, uint64_t operations, uint64_t seed) {
    flash->cut_countdown = operations;
    flash->cut_seed = seed;
    flash->cut_applies_nothing = false;
}

// `cut_seed` keeps its old value; nothing is applied, so it is not used.
void flash_sim_cut_power_before(FlashSim* flash, uint64_t operations) {
    flash->cut_countdown = operations;
    flash->cut_applies_nothing = true;
}

bool flash_sim_has_power(const FlashSim* flash) {
    return flash->powered;
}

void flash_sim_power_on(FlashSim* flash) {
    // Also disarms any pending cut.
    flash->powered = true;
    flash->cut_countdown = 0;
}
