// How a walk over a partition's key records reads each header. One rule for the firmware's
// key storage and for the host tools that check key area images, so that both agree on where
// records are. Header-only: standard headers and the record format, no flash access.
#pragma once

#include <cstdint>

#include "vexo_hal/crypto.h"

typedef enum : uint8_t {
    VexoHalCryptoSlotRecord,      // a whole header and its data: the walk goes on past the data
    VexoHalCryptoSlotErased,      // free space: the records end here
    VexoHalCryptoSlotInterrupted, // a write cut short by a power loss: stepped over
    VexoHalCryptoSlotBadSize,     // a whole header with more data than a key holds: stepped over
    VexoHalCryptoSlotOverrun,     // a whole header whose data runs past the partition: the walk ends
    VexoHalCryptoSlotDamaged,     // neither a header nor free space: the walk ends
} VexoHalCryptoSlot;

typedef struct {
    VexoHalCryptoSlot slot;
    uint32_t next; // where the next header is, for the slots the walk goes on from
} VexoHalCryptoScanStep;

constexpr uint32_t VEXO_HAL_CRYPTO_HEADER_SIZE = sizeof(VexoHalCryptoKeyHeader);

// Whether another header fits between `position` and the partition's `end` (records end
// before the partition's last address).
constexpr bool vexo_hal_crypto_scan_has_room(uint32_t position, uint32_t end) {
    return position < end && end - position > VEXO_HAL_CRYPTO_HEADER_SIZE;
}

// A record is programmed in three steps: the header without its magic, the data, then the
// magic. Power lost during the first step leaves the magic erased over a half-programmed
// header whose size may read as anything, but nothing was written behind the header: such a
// header is stepped over alone. After the first step the size is whole and the record is
// stepped over by it. A header with the whole magic was written completely; its size is
// believed unless it runs past the partition, which ends the walk (nothing after it can be
// trusted to start anywhere).
constexpr VexoHalCryptoScanStep vexo_hal_crypto_scan_step(const VexoHalCryptoKeyHeader& header, uint32_t position,
                                                          uint32_t end) {
    constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
    const uint32_t magic = header.magic_number;
    const uint32_t past_data = position + VEXO_HAL_CRYPTO_HEADER_SIZE + header.size;
    const bool fits = header.size <= VEXO_HAL_CRYPTO_KEY_DATA_SIZE && past_data < end;
    if(magic == VEXO_HAL_CRYPTO_KEY_MAGIC) {
        if(past_data >= end) return {VexoHalCryptoSlotOverrun, end};
        if(!fits) return {VexoHalCryptoSlotBadSize, past_data};
        return {VexoHalCryptoSlotRecord, past_data};
    }
    bool interrupted = (magic & VEXO_HAL_CRYPTO_KEY_MAGIC) == VEXO_HAL_CRYPTO_KEY_MAGIC; // bits left to clear
    if(magic == ERASED_WORD) {
        interrupted = header.reserved != 0xFFFF || header.size != 0xFFFF || header.type != ERASED_WORD ||
                      header.flags != ERASED_WORD || header.id != ERASED_WORD || header.reserved1 != ERASED_WORD ||
                      header.crc32 != ERASED_WORD;
        if(!interrupted) return {VexoHalCryptoSlotErased, position};
    }
    if(!interrupted) return {VexoHalCryptoSlotDamaged, end};
    return {VexoHalCryptoSlotInterrupted, fits ? past_data : position + VEXO_HAL_CRYPTO_HEADER_SIZE};
}
