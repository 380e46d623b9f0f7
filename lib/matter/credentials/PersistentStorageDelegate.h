// The stack's persistent key-value storage, as the parts of the stack that keep small records
// (user labels among them) see it. The platform layer's key-value store implements it.
//
// Interim home: the platform layer's storage interface declares the same class; when that is
// shared, this header gives way to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip {

class PersistentStorageDelegate {
public:
    // Keys are texts of at most this many characters (the terminator not counted).
    static constexpr size_t kKeyLengthMax = 32;

    virtual ~PersistentStorageDelegate() = default;

    // Reads the value of `key` into `buffer`, whose capacity is `size`; `size` becomes the value's
    // length. A missing key answers CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, a value longer
    // than the buffer CHIP_ERROR_BUFFER_TOO_SMALL.
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    // Creates or replaces the value of `key`.
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    // A missing key answers CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
};

} // namespace chip
