// The stack's persistent storage over the platform's key-value store.
#pragma once

#include <cstring>

#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PersistentStorageDelegate.h"

namespace chip {

class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvsManager) {
        VerifyOrReturnError(kvsManager != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        mKvsManager = kvsManager;
        return CHIP_NO_ERROR;
    }

    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        ReturnErrorOnFailure(Check(key));
        size_t bytesRead = 0;
        CHIP_ERROR err = mKvsManager->Get(key, buffer, buffer ? size : 0, &bytesRead);
        // A short buffer got the value's first bytes; its size still says how many.
        if(err != CHIP_ERROR_BUFFER_TOO_SMALL) size = static_cast<uint16_t>(bytesRead);
        return err;
    }

    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        ReturnErrorOnFailure(Check(key));
        VerifyOrReturnError(value != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
        return mKvsManager->Put(key, value, size);
    }

    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        ReturnErrorOnFailure(Check(key));
        return mKvsManager->Delete(key);
    }

private:
    // Keys longer than the limit come from a fault of the caller, never from storage.
    CHIP_ERROR Check(const char* key) const {
        VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
        VerifyOrReturnError(key != nullptr && key[0] != '\0', CHIP_ERROR_INVALID_ARGUMENT);
        VerifyOrReturnError(strnlen(key, kKeyLengthMax + 1) <= kKeyLengthMax, CHIP_ERROR_INVALID_ARGUMENT);
        return CHIP_NO_ERROR;
    }

    DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvsManager = nullptr;
};

} // namespace chip
