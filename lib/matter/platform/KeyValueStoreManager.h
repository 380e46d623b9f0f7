// The key-value store: the stack's persistent data (fabrics, access control, sessions ...)
// under text keys. Called on the Matter thread under the stack lock.
#pragma once

#include <cstddef>

#include "matter/core/CHIPError.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl;

class KeyValueStoreManager {
public:
    // Reads up to value_size bytes of the value from offset_bytes on. A value longer than that
    // delivers its first value_size bytes and answers CHIP_ERROR_BUFFER_TOO_SMALL; an absent key
    // answers CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND. read_bytes_size may be null.
    CHIP_ERROR Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                   size_t offset_bytes = 0);
    // Creates or replaces the value.
    CHIP_ERROR Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR Delete(const char* key);

protected:
    KeyValueStoreManager() = default;
    ~KeyValueStoreManager() = default;
    KeyValueStoreManager(const KeyValueStoreManager&) = delete;
    KeyValueStoreManager& operator=(const KeyValueStoreManager&) = delete;

private:
    KeyValueStoreManagerImpl* Impl();
};

KeyValueStoreManager& KeyValueStoreMgr();
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

} // namespace chip::DeviceLayer::PersistedStorage
