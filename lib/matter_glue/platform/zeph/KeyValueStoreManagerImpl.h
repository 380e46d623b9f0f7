// The key-value store on numbered objects: each key lives in one of 255 slot objects
// (0x87501-0x875FF) holding the key's characters then the value; a map of 16-bit key hashes,
// one per slot (object 0x87500), finds it. The map is kept in RAM and written back to flash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/platform/KeyValueStoreManager.h"
#include "matter/system/SystemLayer.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
    friend class KeyValueStoreManager;

public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr size_t kKeyMapSize = kMaxEntries * sizeof(uint16_t); // 510 bytes
    static constexpr uint32_t kKeyMapSaveDelayMs = 2000;

    // Opens the storage, runs the migrations, loads the map and starts the clean-up thread.
    CHIP_ERROR Init();
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                    size_t offset_bytes = 0);
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR _Delete(const char* key);
    // Deletes the map and every slot, and empties the RAM map.
    CHIP_ERROR ErasePartition();

    CHIP_ERROR ForceKeyMapSave();
    // Writes the map 2 s after the last call (on the Matter thread, under the stack lock).
    void ScheduleKeyMapSave();
    static void OnScheduledKeyMapSave(System::Layer* systemLayer, void* appState);
    // Once, on its own thread: forgets map entries whose slot object is gone.
    static void KvsKeyMapCleanup(void* context);

    static bool IsValidKvsNvm3Key(uint32_t nvmKey);
    static uint16_t hashKvsKeyString(const char* key);
    // The slot object holding `key`; with isSlotNeeded, the first free slot when it has none.
    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvmKey, bool isSlotNeeded = false);

    // Migration of the earlier layout: a slot's map entry.
    void SetKeyMapEntry(size_t slot, uint16_t hash) { mKvsKeyMap[slot] = hash; }
    uint16_t GetKeyMapEntry(size_t slot) const { return mKvsKeyMap[slot]; }
    void ClearKeyMap();

    // Forgets the map (tests: a new boot).
    void ResetForTesting() { ClearKeyMap(); }

private:
    void CleanupMissingSlots();

    uint16_t mKvsKeyMap[kMaxEntries] = {};
};

} // namespace chip::DeviceLayer::PersistedStorage
