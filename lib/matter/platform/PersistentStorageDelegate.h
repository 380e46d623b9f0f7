// The storage the stack's parts persist through (fabric table, server, providers): values of
// at most 64 KiB under text keys of at most kKeyLengthMax characters.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip {

class PersistentStorageDelegate {
public:
    static constexpr uint16_t kKeyLengthMax = 32;

    virtual ~PersistentStorageDelegate() = default;

    // In: size is the buffer's; out: the bytes read. An absent key answers
    // CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; a value longer than the buffer answers
    // CHIP_ERROR_BUFFER_TOO_SMALL.
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;

    virtual bool SyncDoesKeyExist(const char* key) {
        uint16_t size = 0;
        CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
        return err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL;
    }
};

} // namespace chip
