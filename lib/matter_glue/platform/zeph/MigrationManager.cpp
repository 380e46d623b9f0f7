// Migrations of earlier storage layouts.
#include "matter_glue/platform/zeph/MigrationManager.h"

#include <cstring>

#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"
#include "matter_glue/platform/zeph/SilabsConfig.h"
#include "vexo/core/check.h"

namespace chip::DeviceLayer::Silabs {

using Internal::SilabsConfig;
using PersistedStorage::KeyValueStoreManagerImpl;

namespace {

struct Migration {
    uint32_t version;
    CHIP_ERROR (*step)();
};

constexpr Migration kMigrations[] = {
    {1, MigrationManager::MigrateKvsMap},
    {2, MigrationManager::MigrateDacProvider},
    {3, MigrationManager::MigrateCounterConfigs},
    {4, MigrationManager::MigrateHardwareVersion},
};

// The earlier key map: 120 entries of a key of at most 32 characters, NUL-terminated in 33
// bytes; entry i's value alone was slot object i.
constexpr size_t kOldEntryCount = 120;
constexpr size_t kOldEntrySize = 33;
constexpr size_t kOldKeyMapSize = kOldEntryCount * kOldEntrySize; // 3960 bytes

template <class T>
CHIP_ERROR Move(uint32_t oldKey, uint32_t newKey) {
    if(!SilabsConfig::ConfigValueExists(oldKey)) return CHIP_NO_ERROR;
    T value = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(oldKey, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}

// Rewrites slot `slot` as key then value; true when it now holds the key.
bool ConvertSlot(size_t slot, const char* key, size_t keyLength) {
    const uint32_t slotKey = SilabsConfig::kConfigKey_KvsFirstKeySlot + uint32_t(slot);
    size_t valueLength = 0;
    if(!SilabsConfig::ConfigValueExists(slotKey, valueLength)) return false;
    auto* object = static_cast<uint8_t*>(Platform::MemoryAlloc(keyLength + valueLength));
    vexo_check(object != nullptr);
    memcpy(object, key, keyLength);
    size_t outLen = 0;
    bool converted =
        SilabsConfig::ReadConfigValueBin(slotKey, object + keyLength, valueLength, outLen) == CHIP_NO_ERROR &&
        outLen == valueLength &&
        SilabsConfig::WriteConfigValueBin(slotKey, object, keyLength + valueLength) == CHIP_NO_ERROR;
    Platform::MemoryFree(object);
    return converted;
}

} // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager sInstance;
    return sInstance;
}

void MigrationManager::applyMigrations() {
    uint32_t lastCompleted = 0;
    if(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, lastCompleted) != CHIP_NO_ERROR) {
        lastCompleted = 0;
    }
    uint32_t completed = lastCompleted;
    for(const Migration& migration : kMigrations) {
        if(migration.version <= lastCompleted) continue;
        (void)migration.step();
        if(migration.version > completed) completed = migration.version;
    }
    (void)SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, completed);
}

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t oldKey, uint32_t newKey) { return Move<uint16_t>(oldKey, newKey); }

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t oldKey, uint32_t newKey) { return Move<uint32_t>(oldKey, newKey); }

CHIP_ERROR MigrationManager::MigrateKvsMap() {
    KeyValueStoreManagerImpl& kvs = PersistedStorage::KeyValueStoreMgrImpl();
    auto* oldMap = static_cast<uint8_t*>(Platform::MemoryAlloc(kOldKeyMapSize));
    vexo_check(oldMap != nullptr);
    size_t outLen = 0;
    CHIP_ERROR err =
        SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap, oldMap, kOldKeyMapSize, outLen);
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        Platform::MemoryFree(oldMap);
        return CHIP_NO_ERROR;
    }
    if(err != CHIP_NO_ERROR) {
        Platform::MemoryFree(oldMap);
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return kvs.ErasePartition();
    }
    kvs.ClearKeyMap();
    for(size_t entry = 0; entry < kOldEntryCount && (entry + 1) * kOldEntrySize <= outLen; entry++) {
        const char* key = reinterpret_cast<const char*>(oldMap + entry * kOldEntrySize);
        // A key that fills its entry without a terminator is not one.
        const size_t keyLength = strnlen(key, kOldEntrySize);
        if(keyLength == 0 || keyLength == kOldEntrySize) continue;
        if(ConvertSlot(entry, key, keyLength))
            kvs.SetKeyMapEntry(entry, KeyValueStoreManagerImpl::hashKvsKeyString(key));
    }
    Platform::MemoryFree(oldMap);
    return kvs.ForceKeyMapSave();
}

CHIP_ERROR MigrationManager::MigrateDacProvider() {
    CHIP_ERROR err = CHIP_NO_ERROR;
    for(uint32_t i = 0; i < 8; i++) {
        err = MigrateUint32(SilabsConfig::kConfigKey_BootCount + i, SilabsConfig::kConfigKey_Creds_KeyId + i);
    }
    return err;
}

CHIP_ERROR MigrationManager::MigrateCounterConfigs() {
    CHIP_ERROR bootCount = MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter, SilabsConfig::kConfigKey_BootCount);
    CHIP_ERROR hours =
        MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter + 1, SilabsConfig::kConfigKey_TotalOperationalHours);
    return bootCount != CHIP_NO_ERROR ? bootCount : hours;
}

CHIP_ERROR MigrationManager::MigrateHardwareVersion() {
    return MigrateUint16(Internal::SilabsConfigKey(SilabsConfig::kMatterConfig_KeyBase, 0x08),
                         SilabsConfig::kConfigKey_HardwareVersion);
}

} // namespace chip::DeviceLayer::Silabs
