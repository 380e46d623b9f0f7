// Conversions of data left by earlier storage layouts, run once per start before the key-value
// store is used. Each migration has a version; the last one completed is stored.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip::DeviceLayer::Silabs {

class MigrationManager {
public:
    static MigrationManager& GetMigrationInstance();
    void applyMigrations();

    static CHIP_ERROR MigrateKvsMap();
    static CHIP_ERROR MigrateDacProvider();
    static CHIP_ERROR MigrateCounterConfigs();
    static CHIP_ERROR MigrateHardwareVersion();

    // Moves an object of that width to a new key: read, write under the new key, delete the old.
    static CHIP_ERROR MigrateUint16(uint32_t oldKey, uint32_t newKey);
    static CHIP_ERROR MigrateUint32(uint32_t oldKey, uint32_t newKey);

private:
    MigrationManager() = default;
};

} // namespace chip::DeviceLayer::Silabs
