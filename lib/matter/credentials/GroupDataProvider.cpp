#include "matter/credentials/GroupDataProvider.h"

#include <cstring>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/Logging.h"
#include "matter/core/TLVReader.h"
#include "matter/core/TLVWriter.h"
#include "matter/credentials/StorageKeys.h"
#include "matter/platform/PersistentStorageDelegate.h"

namespace chip::Credentials {

using namespace TLV;

namespace {

// The stored key set: its id (0), its policy (trust first) and one epoch key.
enum : uint8_t { kTag_KeysetId = 1, kTag_Policy = 2, kTag_EpochKey = 3 };
constexpr uint8_t kPolicyTrustFirst = 0;
constexpr size_t kMaxStoredKeysetLength = 32;

} // namespace

CHIP_ERROR GroupDataProvider::DeriveOperationalKey(const ByteSpan& epochKey, CompressedFabricId compressedFabricId,
                                                   uint8_t (&out)[kIpkLength]) {
    static constexpr uint8_t kInfo[] = {'G', 'r', 'o', 'u', 'p', 'K', 'e', 'y', ' ', 'v', '1', '.', '0'};
    VerifyOrReturnError(epochKey.size() == kIpkLength, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t salt[sizeof(CompressedFabricId)];
    Encoding::BigEndian::Put64(salt, compressedFabricId);
    Crypto::HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(epochKey.data(), epochKey.size(), salt, sizeof(salt), kInfo, sizeof(kInfo), out, sizeof(out));
}

CHIP_ERROR GroupDataProvider::Init(PersistentStorageDelegate* storage, FabricTable* fabrics) {
    VerifyOrReturnError(storage != nullptr && fabrics != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    Shutdown();
    mStorage = storage;
    mFabrics = fabrics;
    size_t n = 0;
    for(const FabricInfo& fabric : *fabrics) {
        StorageKeys::Name key;
        uint8_t stored[kMaxStoredKeysetLength];
        uint16_t size = sizeof(stored);
        CHIP_ERROR err = mStorage->SyncGetKeyValue(StorageKeys::FabricIpk(key, fabric.GetFabricIndex()), stored, size);
        ByteSpan epochKey;
        TLVReader reader;
        reader.Init(stored, size);
        TLVType outer;
        uint16_t keysetId = 0xFFFF;
        if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_Structure, AnonymousTag());
        if(err == CHIP_NO_ERROR) err = reader.EnterContainer(outer);
        if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_KeysetId));
        if(err == CHIP_NO_ERROR) err = reader.Get(keysetId);
        if(err == CHIP_NO_ERROR && keysetId != kIdentityProtectionKeysetId) err = CHIP_ERROR_INVALID_KEY_ID;
        if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_Policy));
        if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_ByteString, ContextTag(kTag_EpochKey));
        if(err == CHIP_NO_ERROR) err = reader.Get(epochKey);
        Entry& entry = mEntries[n];
        if(err == CHIP_NO_ERROR) err = DeriveOperationalKey(epochKey, fabric.GetCompressedFabricId(), entry.operationalKey);
        Crypto::ClearSecretData(stored);
        if(err != CHIP_NO_ERROR) {
            ChipLogError(FabricProvisioning, "Fabric %u: no usable IPK (%" CHIP_ERROR_FORMAT ")",
                         unsigned(fabric.GetFabricIndex()), err.Format());
            Clear(entry);
            continue;
        }
        entry.index = fabric.GetFabricIndex();
        entry.compressedId = fabric.GetCompressedFabricId();
        entry.stored = true;
        n++;
    }
    return mFabrics->AddFabricDelegate(this);
}

void GroupDataProvider::Shutdown() {
    if(mFabrics != nullptr) mFabrics->RemoveFabricDelegate(this);
    for(Entry& entry : mEntries) Clear(entry);
    mFabrics = nullptr;
    mStorage = nullptr;
}

void GroupDataProvider::Clear(Entry& entry) {
    Crypto::ClearSecretData(entry.epochKey);
    Crypto::ClearSecretData(entry.operationalKey);
    entry = Entry();
}

GroupDataProvider::Entry* GroupDataProvider::Find(FabricIndex index) {
    for(Entry& entry : mEntries) {
        if(entry.index == index && index != kUndefinedFabricIndex) return &entry;
    }
    return nullptr;
}

const GroupDataProvider::Entry* GroupDataProvider::Find(FabricIndex index) const {
    return const_cast<GroupDataProvider*>(this)->Find(index);
}

CHIP_ERROR GroupDataProvider::Store(Entry& entry) {
    uint8_t stored[kMaxStoredKeysetLength];
    TLVWriter writer;
    writer.Init(stored, sizeof(stored));
    TLVType outer;
    CHIP_ERROR err = writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_KeysetId), kIdentityProtectionKeysetId);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Policy), kPolicyTrustFirst);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_EpochKey), ByteSpan(entry.epochKey));
    if(err == CHIP_NO_ERROR) err = writer.EndContainer(outer);
    StorageKeys::Name key;
    if(err == CHIP_NO_ERROR) {
        err = mStorage->SyncSetKeyValue(StorageKeys::FabricIpk(key, entry.index), stored, uint16_t(writer.GetLengthWritten()));
    }
    Crypto::ClearSecretData(stored);
    if(err == CHIP_NO_ERROR) {
        entry.stored = true;
        Crypto::ClearSecretData(entry.epochKey);
    }
    return err;
}

CHIP_ERROR GroupDataProvider::SetIpkEpochKey(FabricIndex index, const ByteSpan& epochKey) {
    VerifyOrReturnError(mFabrics != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(epochKey.size() == kIpkLength, CHIP_ERROR_INVALID_ARGUMENT);
    const FabricInfo* fabric = mFabrics->FindFabricWithIndex(index);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);

    Entry* entry = Find(index);
    if(entry == nullptr) {
        // A slot left by a fabric that is no longer there (a reverted addition) is free again.
        for(Entry& candidate : mEntries) {
            if(candidate.index == kUndefinedFabricIndex || mFabrics->FindFabricWithIndex(candidate.index) == nullptr) {
                Clear(candidate);
                entry = &candidate;
                break;
            }
        }
    }
    VerifyOrReturnError(entry != nullptr, CHIP_ERROR_NO_MEMORY);
    Entry updated;
    updated.index = index;
    updated.compressedId = fabric->GetCompressedFabricId();
    std::memcpy(updated.epochKey, epochKey.data(), kIpkLength);
    ReturnErrorOnFailure(DeriveOperationalKey(epochKey, updated.compressedId, updated.operationalKey));
    // A committed fabric (not one being added or updated) stores it at once.
    const bool committed = fabric >= mFabrics->begin() && fabric < mFabrics->end();
    if(committed) ReturnErrorOnFailure(Store(updated));
    Clear(*entry);
    *entry = updated;
    Crypto::ClearSecretData(updated.epochKey);
    Crypto::ClearSecretData(updated.operationalKey);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GroupDataProvider::GetIpkOperationalKey(FabricIndex index, MutableByteSpan& out) const {
    VerifyOrReturnError(mFabrics != nullptr, CHIP_ERROR_INCORRECT_STATE);
    const Entry* entry = Find(index);
    const FabricInfo* fabric = mFabrics->FindFabricWithIndex(index);
    VerifyOrReturnError(entry != nullptr && fabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);
    // Derived for the fabric as it was when the key was set.
    VerifyOrReturnError(entry->compressedId == fabric->GetCompressedFabricId(), CHIP_ERROR_KEY_NOT_FOUND);
    return CopySpanToMutableSpan(ByteSpan(entry->operationalKey), out);
}

CHIP_ERROR GroupDataProvider::RemoveFabric(FabricIndex index) {
    Entry* entry = Find(index);
    if(entry != nullptr) Clear(*entry);
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    StorageKeys::Name key;
    CHIP_ERROR err = mStorage->SyncDeleteKeyValue(StorageKeys::FabricIpk(key, index));
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

void GroupDataProvider::OnFabricCommitted(const FabricTable& table, FabricIndex index) {
    (void)table;
    Entry* entry = Find(index);
    if(entry == nullptr || entry->stored) return;
    CHIP_ERROR err = Store(*entry);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(FabricProvisioning, "Fabric %u: IPK not stored (%" CHIP_ERROR_FORMAT ")", unsigned(index), err.Format());
    }
}

void GroupDataProvider::OnFabricRemoved(const FabricTable& table, FabricIndex index) {
    (void)table;
    (void)RemoveFabric(index);
}

} // namespace chip::Credentials
