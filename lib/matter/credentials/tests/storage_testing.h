// The stack's persistent storage in a test: a map that outlives the firmware boots of one test
// (so a "reboot" is a new boot over the same map), with writes that can be made to fail.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "matter/platform/PersistentStorageDelegate.h"

namespace storage_testing {

class MapStorage : public chip::PersistentStorageDelegate {
public:
    chip::CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = values.find(key);
        if(it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        const uint16_t room = size;
        size = uint16_t(it->second.size());
        if(it->second.size() > room) return CHIP_ERROR_BUFFER_TOO_SMALL;
        if(buffer != nullptr && !it->second.empty()) std::memcpy(buffer, it->second.data(), it->second.size());
        return CHIP_NO_ERROR;
    }
    chip::CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        if(failWrites > 0 && --failWrites == 0) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        if(failWritesOf.count(key)) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        const auto* bytes = static_cast<const uint8_t*>(value);
        values[key] = std::vector<uint8_t>(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    chip::CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    std::set<std::string> Keys() const {
        std::set<std::string> keys;
        for(const auto& [key, value] : values) keys.insert(key);
        return keys;
    }

    std::map<std::string, std::vector<uint8_t>> values;
    int failWrites = 0;                 // the n-th write from now fails
    std::set<std::string> failWritesOf; // every write of these keys fails
};

} // namespace storage_testing
