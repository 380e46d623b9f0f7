// The key-value store on slot objects found through the RAM key map.
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"

#include <bit>
#include <cstring>

#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/zeph/MigrationManager.h"
#include "matter_glue/platform/zeph/SilabsConfig.h"
#include "mbedtls/sha256.h"
#include "vexo/core/check.h"
#include "vexo/core/thread.h"

namespace chip::DeviceLayer::PersistedStorage {

using Internal::SilabsConfig;

namespace {

KeyValueStoreManagerImpl sInstance;

constexpr const char* kCleanupThreadName = "KvsKeyMapCleanupTask";
constexpr uint32_t kCleanupThreadStackSize = 2048;

// The map is stored as it sits in RAM: little-endian entries on every target of this firmware.
static_assert(std::endian::native == std::endian::little);

uint32_t SlotKey(size_t slot) { return SilabsConfig::kConfigKey_KvsFirstKeySlot + uint32_t(slot); }
size_t SlotOf(uint32_t nvmKey) { return nvmKey - SilabsConfig::kConfigKey_KvsFirstKeySlot; }

bool UsableKey(const char* key) { return key != nullptr && key[0] != '\0'; }

int32_t CleanupThread(void* context) {
    KeyValueStoreManagerImpl::KvsKeyMapCleanup(context);
    return 0;
}

void FreeWhenStopped(VexoThread* thread, VexoThreadState state, void*) {
    if(state == VexoThreadStateStopped) vexo_thread_free(thread);
}

} // namespace

KeyValueStoreManager& KeyValueStoreMgr() { return sInstance; }
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() { return sInstance; }

KeyValueStoreManagerImpl* KeyValueStoreManager::Impl() { return static_cast<KeyValueStoreManagerImpl*>(this); }

CHIP_ERROR KeyValueStoreManager::Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                                     size_t offset_bytes) {
    return Impl()->_Get(key, value, value_size, read_bytes_size, offset_bytes);
}
CHIP_ERROR KeyValueStoreManager::Put(const char* key, const void* value, size_t value_size) {
    return Impl()->_Put(key, value, value_size);
}
CHIP_ERROR KeyValueStoreManager::Delete(const char* key) { return Impl()->_Delete(key); }

void KeyValueStoreManagerImpl::ClearKeyMap() { memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap)); }

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    ReturnErrorOnFailure(SilabsConfig::Init());
    Silabs::MigrationManager::GetMigrationInstance().applyMigrations();
    ClearKeyMap();
    size_t outLen = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                      reinterpret_cast<uint8_t*>(mKvsKeyMap), kKeyMapSize, outLen);
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        err = CHIP_NO_ERROR; // a new store
    } else if(err != CHIP_NO_ERROR) {
        ClearKeyMap();
        return err;
    } else if(outLen % 2 != 0) {
        mKvsKeyMap[outLen / 2] = 0; // half an entry is none
    }

    VexoThread* thread = vexo_thread_alloc_ex(kCleanupThreadName, kCleanupThreadStackSize, CleanupThread, this);
    vexo_thread_set_priority(thread, VexoThreadPriorityLowest);
    vexo_thread_set_state_callback(thread, FreeWhenStopped);
    vexo_thread_start(thread);
    return CHIP_NO_ERROR;
}

bool KeyValueStoreManagerImpl::IsValidKvsNvm3Key(uint32_t nvmKey) {
    return nvmKey >= SilabsConfig::kConfigKey_KvsFirstKeySlot && nvmKey <= SilabsConfig::kConfigKey_KvsLastKeySlot;
}

uint16_t KeyValueStoreManagerImpl::hashKvsKeyString(const char* key) {
    uint8_t digest[32];
    vexo_check(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(key), strlen(key), digest, 0) == 0);
    for(size_t i = 0; i < 31; i++) {
        uint16_t hash = uint16_t(digest[i] | digest[i + 1] << 8);
        if(hash != 0) return hash;
    }
    return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvmKey,
                                                     bool isSlotNeeded) {
    const size_t keyLength = strlen(key);
    char* stored = nullptr; // the slot's key, read once a hash matches
    bool found = false;
    bool haveFreeSlot = false;
    size_t freeSlot = 0;
    for(size_t slot = 0; slot < kMaxEntries && !found; slot++) {
        if(mKvsKeyMap[slot] == hash) {
            if(stored == nullptr) {
                stored = static_cast<char*>(Platform::MemoryAlloc(keyLength + 1));
                vexo_check(stored != nullptr);
            }
            memset(stored, 0, keyLength + 1);
            if(!SilabsConfig::ConfigValueExists(SlotKey(slot))) {
                ChipLogError(DeviceLayer, "Key Hash with no associated NVM3 entry - potential Shadow key detected");
            } else {
                size_t outLen = 0;
                // A longer object (key and value) fills the buffer and answers buffer-too-small.
                (void)SilabsConfig::ReadConfigValueBin(SlotKey(slot), reinterpret_cast<uint8_t*>(stored), keyLength,
                                                       outLen);
                if(outLen == keyLength && memcmp(stored, key, keyLength) == 0) {
                    nvmKey = SlotKey(slot);
                    found = true;
                }
            }
        }
        if(isSlotNeeded && !haveFreeSlot && mKvsKeyMap[slot] == 0) {
            haveFreeSlot = true;
            freeSlot = slot;
        }
    }
    Platform::MemoryFree(stored);
    if(!found) {
        if(!isSlotNeeded) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        if(!haveFreeSlot) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        nvmKey = SlotKey(freeSlot);
    }
    vexo_check(IsValidKvsNvm3Key(nvmKey));
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                                          size_t offset_bytes) {
    VerifyOrReturnError(UsableKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    const size_t keyLength = strlen(key);
    VerifyOrReturnError(offset_bytes <= SIZE_MAX - keyLength, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvmKey));
    size_t outLen = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(nvmKey, static_cast<uint8_t*>(value), value_size, outLen,
                                                      keyLength + offset_bytes);
    if(read_bytes_size != nullptr) *read_bytes_size = outLen;
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) err = CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(UsableKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint16_t hash = hashKvsKeyString(key);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvmKey, true));

    const size_t keyLength = strlen(key);
    auto* object = static_cast<uint8_t*>(Platform::MemoryAlloc(keyLength + value_size));
    vexo_check(object != nullptr);
    memcpy(object, key, keyLength);
    if(value_size > 0) memcpy(object + keyLength, value, value_size);
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(nvmKey, object, keyLength + value_size);
    Platform::MemoryFree(object);
    ReturnErrorOnFailure(err);

    const size_t slot = SlotOf(nvmKey);
    if(mKvsKeyMap[slot] == hash) return CHIP_NO_ERROR; // rewritten in its own slot
    // A new key: its map entry goes to flash at once, so that a value whose Put returned is
    // still there after a reset. Should that fail, the slot is given up again.
    mKvsKeyMap[slot] = hash;
    err = ForceKeyMapSave();
    if(err != CHIP_NO_ERROR) {
        mKvsKeyMap[slot] = 0;
        (void)SilabsConfig::ClearConfigValue(nvmKey);
    }
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    VerifyOrReturnError(UsableKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvmKey));
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvmKey));
    // A reset before the save leaves an entry without its object, which the clean-up drops.
    mKvsKeyMap[SlotOf(nvmKey)] = 0;
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::ErasePartition() {
    for(uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap; key <= SilabsConfig::kConfigKey_KvsLastKeySlot;
        key++) {
        (void)SilabsConfig::ClearConfigValue(key);
    }
    ClearKeyMap();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::ForceKeyMapSave() {
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                             reinterpret_cast<const uint8_t*>(mKvsKeyMap), kKeyMapSize);
}

void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    // A burst of changes restarts the timer and is written once. Without a timer, now.
    CHIP_ERROR err =
        SystemLayer().StartTimer(System::Clock::Milliseconds32(kKeyMapSaveDelayMs), OnScheduledKeyMapSave, nullptr);
    if(err != CHIP_NO_ERROR) (void)ForceKeyMapSave();
}

void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer*, void*) { (void)sInstance.ForceKeyMapSave(); }

void KeyValueStoreManagerImpl::KvsKeyMapCleanup(void* context) {
    static_cast<KeyValueStoreManagerImpl*>(context)->CleanupMissingSlots();
}

void KeyValueStoreManagerImpl::CleanupMissingSlots() {
    // Looked for without the lock; dropped under it, after a second look, since the Matter
    // thread may have reused a slot meanwhile.
    uint32_t missing[(kMaxEntries + 31) / 32] = {};
    bool any = false;
    for(size_t slot = 0; slot < kMaxEntries; slot++) {
        if(mKvsKeyMap[slot] != 0 && !SilabsConfig::ConfigValueExists(SlotKey(slot))) {
            missing[slot / 32] |= 1u << (slot % 32);
            any = true;
        }
    }
    if(!any) return;
    PlatformMgr().LockChipStack();
    bool changed = false;
    for(size_t slot = 0; slot < kMaxEntries; slot++) {
        if(!(missing[slot / 32] & (1u << (slot % 32)))) continue;
        if(mKvsKeyMap[slot] != 0 && !SilabsConfig::ConfigValueExists(SlotKey(slot))) {
            mKvsKeyMap[slot] = 0;
            changed = true;
        }
    }
    if(changed) (void)ForceKeyMapSave();
    PlatformMgr().UnlockChipStack();
}

} // namespace chip::DeviceLayer::PersistedStorage
