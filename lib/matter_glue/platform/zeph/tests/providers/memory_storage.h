// The stack's persistent storage as a map, answering as the delegate does: for the device info
// provider's tests and fuzz target.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "matter/platform/PersistentStorageDelegate.h"

namespace providers_test {

class MemoryStorage final : public chip::PersistentStorageDelegate {
public:
    std::map<std::string, std::vector<uint8_t>> values;
    chip::CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = values.find(key);
        if(it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        if(it->second.size() > size) return CHIP_ERROR_BUFFER_TOO_SMALL;
        if(buffer != nullptr && !it->second.empty()) memcpy(buffer, it->second.data(), it->second.size());
        size = uint16_t(it->second.size());
        return CHIP_NO_ERROR;
    }
    chip::CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const auto* bytes = static_cast<const uint8_t*>(value);
        values[key] = std::vector<uint8_t>(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    chip::CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
};

} // namespace providers_test
