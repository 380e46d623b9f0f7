#include "matter/secure_channel/SessionResumptionStorage.h"

#include <cstring>

#include "matter/core/Logging.h"
#include "matter/core/TLVReader.h"
#include "matter/core/TLVWriter.h"
#include "matter/credentials/StorageKeys.h"
#include "matter/platform/PersistentStorageDelegate.h"

namespace chip {

using namespace TLV;

namespace {
enum : uint8_t { kTag_Fabric = 1, kTag_Node = 2, kTag_Id = 3, kTag_Secret = 4, kTag_CATs = 5, kTag_Order = 6 };
constexpr size_t kMaxEntryLength = 128;
} // namespace

CHIP_ERROR SessionResumptionStorage::Init(PersistentStorageDelegate* storage) {
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    mNextOrder = 1;
    for(uint8_t slot = 0; slot < kMaxEntries; slot++) {
        mSlots[slot] = Slot();
        Slot loaded;
        CHIP_ERROR err = Read(slot, loaded, nullptr, nullptr);
        if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) continue;
        if(err != CHIP_NO_ERROR) {
            ChipLogError(SecureChannel, "Resumption entry %u damaged (%" CHIP_ERROR_FORMAT "), dropped", unsigned(slot),
                         err.Format());
            Free(slot);
            continue;
        }
        mSlots[slot] = loaded;
        if(loaded.order >= mNextOrder) mNextOrder = loaded.order + 1;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR SessionResumptionStorage::Read(uint8_t slot, Slot& index, SessionSharedSecret* secret, CATValues* cats) const {
    uint8_t stored[kMaxEntryLength];
    uint16_t size = sizeof(stored);
    StorageKeys::Name key;
    CHIP_ERROR err = mStorage->SyncGetKeyValue(StorageKeys::SessionResumption(key, slot), stored, size);
    TLVReader reader;
    reader.Init(stored, size);
    TLVType outer, array;
    ByteSpan id, sharedSecret;
    CATValues tags;
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_Structure, AnonymousTag());
    if(err == CHIP_NO_ERROR) err = reader.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_Fabric));
    if(err == CHIP_NO_ERROR) err = reader.Get(index.node.fabricIndex);
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_Node));
    if(err == CHIP_NO_ERROR) err = reader.Get(index.node.nodeId);
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_ByteString, ContextTag(kTag_Id));
    if(err == CHIP_NO_ERROR) err = reader.Get(id);
    if(err == CHIP_NO_ERROR && id.size() != kResumptionIdLength) err = CHIP_ERROR_INVALID_TLV_ELEMENT;
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_ByteString, ContextTag(kTag_Secret));
    if(err == CHIP_NO_ERROR) err = reader.Get(sharedSecret);
    if(err == CHIP_NO_ERROR && sharedSecret.size() != Crypto::kP256_FE_Length) err = CHIP_ERROR_INVALID_TLV_ELEMENT;
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_Array, ContextTag(kTag_CATs));
    if(err == CHIP_NO_ERROR) err = reader.EnterContainer(array);
    for(size_t n = 0; err == CHIP_NO_ERROR && (err = reader.Next()) == CHIP_NO_ERROR;) {
        if(n == kMaxSubjectCATAttributeCount) err = CHIP_ERROR_INVALID_LIST_LENGTH;
        if(err == CHIP_NO_ERROR) err = reader.Get(tags.values[n++]);
    }
    if(err == CHIP_ERROR_END_OF_TLV) err = reader.ExitContainer(array);
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_Order));
    if(err == CHIP_NO_ERROR) err = reader.Get(index.order);
    if(err == CHIP_NO_ERROR && !(IsOperationalNodeId(index.node.nodeId) && index.node.fabricIndex != kUndefinedFabricIndex)) {
        err = CHIP_ERROR_INVALID_TLV_ELEMENT;
    }
    if(err == CHIP_NO_ERROR) {
        index.used = true;
        std::memcpy(index.id, id.data(), kResumptionIdLength);
        if(secret != nullptr) {
            std::memcpy(secret->Bytes(), sharedSecret.data(), sharedSecret.size());
            err = secret->SetLength(sharedSecret.size());
        }
        if(cats != nullptr) *cats = tags;
    }
    Crypto::ClearSecretData(stored);
    return err;
}

void SessionResumptionStorage::Free(uint8_t slot) {
    mSlots[slot] = Slot();
    StorageKeys::Name key;
    (void)mStorage->SyncDeleteKeyValue(StorageKeys::SessionResumption(key, slot));
}

CHIP_ERROR SessionResumptionStorage::FindByResumptionId(const uint8_t (&id)[kResumptionIdLength], ScopedNodeId& node,
                                                        SessionSharedSecret& secret, CATValues& cats) const {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    for(uint8_t slot = 0; slot < kMaxEntries; slot++) {
        if(!mSlots[slot].used || !Crypto::IsBufferContentEqualConstantTime(mSlots[slot].id, id, kResumptionIdLength)) {
            continue;
        }
        Slot stored;
        ReturnErrorOnFailure(Read(slot, stored, &secret, &cats));
        // The index and the entry must agree; storage changed under us otherwise.
        VerifyOrReturnError(stored.node == mSlots[slot].node && std::memcmp(stored.id, id, kResumptionIdLength) == 0,
                            CHIP_ERROR_KEY_NOT_FOUND);
        node = stored.node;
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_KEY_NOT_FOUND;
}

CHIP_ERROR SessionResumptionStorage::Save(const ScopedNodeId& node, const uint8_t (&id)[kResumptionIdLength],
                                          const ByteSpan& secret, const CATValues& cats) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(secret.size() == Crypto::kP256_FE_Length, CHIP_ERROR_INVALID_ARGUMENT);
    // The peer's own slot, else a free one, else the least recently saved.
    uint8_t target = kMaxEntries;
    for(uint8_t slot = 0; slot < kMaxEntries && target == kMaxEntries; slot++) {
        if(mSlots[slot].used && mSlots[slot].node == node) target = slot;
    }
    for(uint8_t slot = 0; slot < kMaxEntries && target == kMaxEntries; slot++) {
        if(!mSlots[slot].used) target = slot;
    }
    if(target == kMaxEntries) {
        target = 0;
        for(uint8_t slot = 1; slot < kMaxEntries; slot++) {
            if(mSlots[slot].order < mSlots[target].order) target = slot;
        }
    }

    Slot entry;
    entry.used = true;
    entry.node = node;
    std::memcpy(entry.id, id, kResumptionIdLength);
    entry.order = mNextOrder++;

    uint8_t stored[kMaxEntryLength];
    TLVWriter writer;
    writer.Init(stored, sizeof(stored));
    TLVType outer, array;
    CHIP_ERROR err = writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Fabric), node.fabricIndex);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Node), node.nodeId);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Id), ByteSpan(id));
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Secret), secret);
    if(err == CHIP_NO_ERROR) err = writer.StartContainer(ContextTag(kTag_CATs), kTLVType_Array, array);
    for(CASEAuthTag tag : cats.values) {
        if(err == CHIP_NO_ERROR && tag != kUndefinedCAT) err = writer.Put(AnonymousTag(), tag);
    }
    if(err == CHIP_NO_ERROR) err = writer.EndContainer(array);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Order), entry.order);
    if(err == CHIP_NO_ERROR) err = writer.EndContainer(outer);
    StorageKeys::Name key;
    if(err == CHIP_NO_ERROR) {
        err = mStorage->SyncSetKeyValue(StorageKeys::SessionResumption(key, target), stored,
                                        uint16_t(writer.GetLengthWritten()));
    }
    Crypto::ClearSecretData(stored);
    if(err == CHIP_NO_ERROR) mSlots[target] = entry;
    return err;
}

CHIP_ERROR SessionResumptionStorage::Delete(const ScopedNodeId& node) {
    for(uint8_t slot = 0; slot < kMaxEntries; slot++) {
        if(mSlots[slot].used && mSlots[slot].node == node) {
            Free(slot);
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_KEY_NOT_FOUND;
}

void SessionResumptionStorage::DeleteAll(FabricIndex fabricIndex) {
    if(mStorage == nullptr) return;
    for(uint8_t slot = 0; slot < kMaxEntries; slot++) {
        if(mSlots[slot].used && mSlots[slot].node.fabricIndex == fabricIndex) Free(slot);
    }
}

} // namespace chip
