#include "matter/credentials/FabricTable.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter/core/TLVReader.h"
#include "matter/core/TLVWriter.h"
#include "matter/credentials/FabricTableTesting.h"
#include "matter/credentials/StorageKeys.h"
#include "matter/platform/PersistentStorageDelegate.h"

namespace chip {

using namespace TLV;

namespace Crypto {

CHIP_ERROR GenerateCompressedFabricId(const P256PublicKey& rootPublicKey, FabricId fabricId,
                                      CompressedFabricId& compressedFabricId) {
    static constexpr uint8_t kInfo[] = {'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 'F', 'a', 'b', 'r', 'i', 'c'};
    uint8_t salt[sizeof(FabricId)];
    Encoding::BigEndian::Put64(salt, fabricId);
    uint8_t out[sizeof(CompressedFabricId)];
    HKDF_sha hkdf;
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(rootPublicKey.ConstBytes() + 1, kP256_PublicKey_Length - 1, salt, sizeof(salt),
                                          kInfo, sizeof(kInfo), out, sizeof(out)));
    compressedFabricId = Encoding::BigEndian::Get64(out);
    return CHIP_NO_ERROR;
}

} // namespace Crypto

namespace {

// The fabric record's fields.
enum : uint8_t {
    kTag_Rcac = 1,
    kTag_Icac = 2,
    kTag_Noc = 3,
    kTag_OpKeypair = 4,
    kTag_VendorId = 5,
    kTag_Label = 6,
};
// The index list's fields.
enum : uint8_t { kTag_NextIndex = 1, kTag_Indexes = 2 };

constexpr size_t kMaxRecordLength = 3 * (kMaxCHIPCertLength + 3) + Crypto::kP256_PublicKey_Length +
                                    Crypto::kP256_PrivateKey_Length + kFabricLabelMaxLengthInBytes + 32;
constexpr size_t kMaxIndexListLength = 8 + kMaxFabrics * 2 + 8;

FabricIndex NextIndexAfter(FabricIndex index) {
    return index >= kMaxValidFabricIndex ? kMinValidFabricIndex : FabricIndex(index + 1);
}

// Stored chains are checked for their structure and signatures, not their dates: a fabric
// once committed stays usable whatever the device comes to believe about time.
constexpr Credentials::ValidationContext kStoredChainContext{0, true};

} // namespace

struct FabricTable::Pending {
    enum class State : uint8_t { kNone, kAdded, kUpdated };

    Crypto::P256Keypair key;
    bool hasKey = false;
    FabricIndex keyFor = kUndefinedFabricIndex; // the fabric a key for an update belongs to
    uint8_t rcac[kMaxCHIPCertLength];
    size_t rcacLength = 0;
    uint8_t icac[kMaxCHIPCertLength];
    size_t icacLength = 0;
    uint8_t noc[kMaxCHIPCertLength];
    size_t nocLength = 0;
    State state = State::kNone;
    FabricInfo fabric; // as it will be once committed
    uint32_t latestNotBefore = 0;

    ~Pending() {
        Crypto::ClearSecretData(rcac);
        Crypto::ClearSecretData(icac);
        Crypto::ClearSecretData(noc);
    }
    ByteSpan Rcac() const { return ByteSpan(rcac, rcacLength); }
    ByteSpan Icac() const { return ByteSpan(icac, icacLength); }
    ByteSpan Noc() const { return ByteSpan(noc, nocLength); }
};

struct FabricTable::StoredFabric {
    Platform::ScopedMemoryBuffer<uint8_t> buffer;
    ByteSpan rcac, icac, noc, keypair;
    VendorId vendorId = VendorId::NotSpecified;
    CharSpan label;

    ~StoredFabric() {
        if(buffer) Crypto::ClearSecretData(buffer.Get(), buffer.AllocatedSize());
    }
};

CHIP_ERROR FabricTable::Init(const InitParams& params) {
    VerifyOrReturnError(params.storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    Shutdown();
    mStorage = params.storage;

    uint8_t lkgt[4];
    uint16_t size = sizeof(lkgt);
    if(mStorage->SyncGetKeyValue(StorageKeys::kLastKnownGoodTime, lkgt, size) == CHIP_NO_ERROR && size == sizeof(lkgt)) {
        const uint32_t stored = Encoding::LittleEndian::Get32(lkgt);
        if(stored > mLastKnownGoodTime) mLastKnownGoodTime = stored;
    }

    uint8_t list[kMaxIndexListLength];
    size = sizeof(list);
    CHIP_ERROR err = mStorage->SyncGetKeyValue(StorageKeys::kFabricIndexList, list, size);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    TLVReader reader;
    reader.Init(list, size);
    TLVType outer, array;
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_Structure, AnonymousTag());
    if(err == CHIP_NO_ERROR) err = reader.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_NextIndex));
    if(err == CHIP_NO_ERROR) err = reader.Get(mNextIndex);
    if(err == CHIP_NO_ERROR && (mNextIndex < kMinValidFabricIndex || mNextIndex > kMaxValidFabricIndex)) {
        err = CHIP_ERROR_INVALID_FABRIC_INDEX;
    }
    if(err == CHIP_NO_ERROR) err = reader.Next(kTLVType_Array, ContextTag(kTag_Indexes));
    if(err == CHIP_NO_ERROR) err = reader.EnterContainer(array);
    while(err == CHIP_NO_ERROR && (err = reader.Next()) == CHIP_NO_ERROR) {
        FabricIndex index = kUndefinedFabricIndex;
        if(reader.Get(index) != CHIP_NO_ERROR || index < kMinValidFabricIndex || index > kMaxValidFabricIndex ||
           FindCommitted(index) != nullptr || mFabricCount == kMaxFabrics) {
            ChipLogError(FabricProvisioning, "Fabric index list: entry skipped");
            continue;
        }
        FabricInfo info;
        CHIP_ERROR loadErr = LoadFabric(index, info);
        if(loadErr != CHIP_NO_ERROR) {
            // Left in storage as it is: a later commit may still tell what happened.
            ChipLogError(FabricProvisioning, "Fabric %u: stored entry damaged (%" CHIP_ERROR_FORMAT "), skipped",
                         unsigned(index), loadErr.Format());
            continue;
        }
        InsertCommitted(info);
    }
    if(err == CHIP_ERROR_END_OF_TLV) err = CHIP_NO_ERROR;
    if(err != CHIP_NO_ERROR) {
        ChipLogError(FabricProvisioning, "Fabric index list damaged (%" CHIP_ERROR_FORMAT "): %u fabrics loaded",
                     err.Format(), unsigned(mFabricCount));
    }
    ChipLogProgress(FabricProvisioning, "Fabric table: %u fabrics", unsigned(mFabricCount));
    return CHIP_NO_ERROR;
}

void FabricTable::Shutdown() {
    RevertPendingFabricData();
    for(FabricInfo& info : mStates) info = FabricInfo();
    mFabricCount = 0;
    mNextIndex = kMinValidFabricIndex;
    mLastKnownGoodTime = Credentials::kFirmwareBuildChipEpochTime;
    mStorage = nullptr;
}

FabricInfo* FabricTable::FindCommitted(FabricIndex index) {
    for(uint8_t i = 0; i < mFabricCount; i++) {
        if(mStates[i].mFabricIndex == index) return &mStates[i];
    }
    return nullptr;
}

const FabricInfo* FabricTable::FindCommitted(FabricIndex index) const {
    return const_cast<FabricTable*>(this)->FindCommitted(index);
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    if(index == kUndefinedFabricIndex) return nullptr;
    if(mPending != nullptr && mPending->state != Pending::State::kNone && mPending->fabric.mFabricIndex == index) {
        return &mPending->fabric;
    }
    return FindCommitted(index);
}

const FabricInfo* FabricTable::FindFabric(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId) const {
    for(uint8_t i = 0; i < mFabricCount; i++) {
        const FabricInfo* info = FindFabricWithIndex(mStates[i].mFabricIndex);
        if(info->mFabricId == fabricId && info->mRootPublicKey.Matches(rootPublicKey)) return info;
    }
    if(mPending != nullptr && mPending->state == Pending::State::kAdded && mPending->fabric.mFabricId == fabricId &&
       mPending->fabric.mRootPublicKey.Matches(rootPublicKey)) {
        return &mPending->fabric;
    }
    return nullptr;
}

size_t FabricTable::FabricsForCase(const FabricInfo* (&out)[kMaxFabrics + 1]) const {
    size_t n = 0;
    for(uint8_t i = 0; i < mFabricCount; i++) out[n++] = FindFabricWithIndex(mStates[i].mFabricIndex);
    if(mPending != nullptr && mPending->state == Pending::State::kAdded) out[n++] = &mPending->fabric;
    return n;
}

CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    for(Delegate* d = mDelegates; d != nullptr; d = d->mNext) {
        if(d == delegate) return CHIP_NO_ERROR;
    }
    delegate->mNext = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    for(Delegate** d = &mDelegates; *d != nullptr; d = &(*d)->mNext) {
        if(*d == delegate) {
            *d = delegate->mNext;
            delegate->mNext = nullptr;
            return;
        }
    }
}

// A delegate may remove itself while being told; the next one is taken first.
#define FOR_EACH_DELEGATE(call)                                                                                         \
    for(Delegate *d = mDelegates, *next = nullptr; d != nullptr; d = next) {                                           \
        next = d->mNext;                                                                                                \
        d->call;                                                                                                        \
    }

void FabricTable::NotifyUpdated(FabricIndex index) { FOR_EACH_DELEGATE(OnFabricUpdated(*this, index)) }
void FabricTable::NotifyCommitted(FabricIndex index) { FOR_EACH_DELEGATE(OnFabricCommitted(*this, index)) }

void FabricTable::InsertCommitted(const FabricInfo& info) {
    uint8_t at = 0;
    while(at < mFabricCount && mStates[at].mFabricIndex < info.mFabricIndex) at++;
    for(uint8_t i = mFabricCount; i > at; i--) mStates[i] = mStates[i - 1];
    mStates[at] = info;
    mFabricCount++;
}

// --- Storage ---------------------------------------------------------------------------------

CHIP_ERROR FabricTable::ReadRecord(FabricIndex index, StoredFabric& record) const {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(record.buffer.Alloc(kMaxRecordLength), CHIP_ERROR_NO_MEMORY);
    StorageKeys::Name key;
    uint16_t size = uint16_t(kMaxRecordLength);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(StorageKeys::FabricRecord(key, index), record.buffer.Get(), size));

    TLVReader reader;
    reader.Init(record.buffer.Get(), size);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(kTag_Rcac)));
    ReturnErrorOnFailure(reader.Get(record.rcac));
    ReturnErrorOnFailure(reader.Next());
    if(reader.GetTag() == ContextTag(kTag_Icac)) {
        ReturnErrorOnFailure(reader.Get(record.icac));
        VerifyOrReturnError(!record.icac.empty(), CHIP_ERROR_INVALID_TLV_ELEMENT);
        ReturnErrorOnFailure(reader.Next());
    }
    ReturnErrorOnFailure(reader.Expect(kTLVType_ByteString, ContextTag(kTag_Noc)));
    ReturnErrorOnFailure(reader.Get(record.noc));
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(kTag_OpKeypair)));
    ReturnErrorOnFailure(reader.Get(record.keypair));
    ReturnErrorOnFailure(reader.Next(kTLVType_UnsignedInteger, ContextTag(kTag_VendorId)));
    ReturnErrorOnFailure(reader.Get(record.vendorId));
    CHIP_ERROR err = reader.Next();
    if(err == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(reader.Expect(kTLVType_UTF8String, ContextTag(kTag_Label)));
        ReturnErrorOnFailure(reader.Get(record.label));
        VerifyOrReturnError(record.label.size() <= kFabricLabelMaxLengthInBytes, CHIP_ERROR_INVALID_STRING_LENGTH);
        err = reader.Next();
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err == CHIP_NO_ERROR ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err);
    return reader.ExitContainer(outer);
}

CHIP_ERROR FabricTable::WriteRecord(FabricIndex index, const StoredFabric& record) {
    Platform::ScopedMemoryBuffer<uint8_t> buffer;
    VerifyOrReturnError(buffer.Alloc(kMaxRecordLength), CHIP_ERROR_NO_MEMORY);
    TLVWriter writer;
    writer.Init(buffer.Get(), kMaxRecordLength);
    TLVType outer;
    CHIP_ERROR err = writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Rcac), record.rcac);
    if(err == CHIP_NO_ERROR && !record.icac.empty()) err = writer.Put(ContextTag(kTag_Icac), record.icac);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_Noc), record.noc);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_OpKeypair), record.keypair);
    if(err == CHIP_NO_ERROR) err = writer.Put(ContextTag(kTag_VendorId), record.vendorId);
    if(err == CHIP_NO_ERROR && !record.label.empty()) err = writer.Put(ContextTag(kTag_Label), record.label);
    if(err == CHIP_NO_ERROR) err = writer.EndContainer(outer);
    StorageKeys::Name key;
    if(err == CHIP_NO_ERROR) {
        err = mStorage->SyncSetKeyValue(StorageKeys::FabricRecord(key, index), buffer.Get(),
                                        uint16_t(writer.GetLengthWritten()));
    }
    // The record holds the private key.
    Crypto::ClearSecretData(buffer.Get(), kMaxRecordLength);
    return err;
}

CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t list[kMaxIndexListLength];
    TLVWriter writer;
    writer.Init(list, sizeof(list));
    TLVType outer, array;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTag_NextIndex), mNextIndex));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(kTag_Indexes), kTLVType_Array, array));
    for(uint8_t i = 0; i < mFabricCount; i++) ReturnErrorOnFailure(writer.Put(AnonymousTag(), mStates[i].mFabricIndex));
    ReturnErrorOnFailure(writer.EndContainer(array));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    return mStorage->SyncSetKeyValue(StorageKeys::kFabricIndexList, list, uint16_t(writer.GetLengthWritten()));
}

CHIP_ERROR FabricTable::LoadFabric(FabricIndex index, FabricInfo& info) {
    Platform::UniquePtr<StoredFabric> record(Platform::New<StoredFabric>());
    VerifyOrReturnError(record, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(ReadRecord(index, *record));
    Credentials::OperationalCertInfo chain;
    ReturnErrorOnFailure(
        Credentials::VerifyOperationalCertChain(record->noc, record->icac, record->rcac, kStoredChainContext, chain));

    // The stored key must be the one the NOC certifies.
    Platform::UniquePtr<Crypto::P256Keypair> key(Platform::New<Crypto::P256Keypair>());
    VerifyOrReturnError(key, CHIP_ERROR_NO_MEMORY);
    Crypto::P256SerializedKeypair serialized;
    VerifyOrReturnError(record->keypair.size() == serialized.Capacity(), CHIP_ERROR_INVALID_PUBLIC_KEY);
    std::memcpy(serialized.Bytes(), record->keypair.data(), record->keypair.size());
    ReturnErrorOnFailure(serialized.SetLength(record->keypair.size()));
    ReturnErrorOnFailure(key->Deserialize(serialized));
    VerifyOrReturnError(key->Pubkey().Matches(chain.nocPublicKey), CHIP_ERROR_INVALID_PUBLIC_KEY);

    info = FabricInfo();
    info.mFabricIndex = index;
    info.mFabricId = chain.fabricId;
    info.mNodeId = chain.nodeId;
    info.mRootPublicKey = chain.rootPublicKey;
    info.mVendorId = record->vendorId;
    if(!record->label.empty()) std::memcpy(info.mFabricLabel, record->label.data(), record->label.size());
    info.mFabricLabelLength = uint8_t(record->label.size());
    return Crypto::GenerateCompressedFabricId(info.mRootPublicKey, info.mFabricId, info.mCompressedFabricId);
}

// --- Removal -----------------------------------------------------------------------------------

CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    if(mPending != nullptr && mPending->state == Pending::State::kAdded && mPending->fabric.mFabricIndex == index) {
        RevertPendingFabricData();
        return CHIP_NO_ERROR;
    }
    FabricInfo* info = FindCommitted(index);
    VerifyOrReturnError(info != nullptr, CHIP_ERROR_NOT_FOUND);
    // A pending update of the fabric goes with it.
    if(mPending != nullptr && (mPending->fabric.mFabricIndex == index || mPending->keyFor == index)) {
        RevertPendingFabricData();
    }
    FOR_EACH_DELEGATE(FabricWillBeRemoved(*this, index))

    const uint8_t at = uint8_t(info - mStates);
    for(uint8_t i = at; i + 1 < mFabricCount; i++) mStates[i] = mStates[i + 1];
    mStates[--mFabricCount] = FabricInfo();
    // The index list first: once the fabric is out of it, a failure in between leaves only an
    // unreachable record, never a listed fabric without one.
    CHIP_ERROR err = StoreIndexList();
    StorageKeys::Name key;
    CHIP_ERROR deleteErr = mStorage->SyncDeleteKeyValue(StorageKeys::FabricRecord(key, index));
    if(deleteErr != CHIP_NO_ERROR && deleteErr != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND && err == CHIP_NO_ERROR) {
        err = deleteErr;
    }
    if(err != CHIP_NO_ERROR) {
        ChipLogError(FabricProvisioning, "Fabric %u: removal not fully stored (%" CHIP_ERROR_FORMAT ")", unsigned(index),
                     err.Format());
    }
    ChipLogProgress(FabricProvisioning, "Fabric %u removed", unsigned(index));
    FOR_EACH_DELEGATE(OnFabricRemoved(*this, index))
    return err;
}

void FabricTable::DeleteAllFabrics() {
    RevertPendingFabricData();
    while(mFabricCount > 0) (void)Delete(mStates[mFabricCount - 1].mFabricIndex);
}

// --- Commissioning -----------------------------------------------------------------------------

CHIP_ERROR FabricTable::AllocatePendingOperationalKey(Optional<FabricIndex> fabricIndex, MutableByteSpan& outCsr) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(outCsr.size() >= Crypto::kMAX_CSR_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    if(fabricIndex.HasValue()) VerifyOrReturnError(FindCommitted(fabricIndex.Value()) != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    // A key cannot change under a NOC already added or updated.
    VerifyOrReturnError(mPending == nullptr || mPending->state == Pending::State::kNone, CHIP_ERROR_INCORRECT_STATE);
    if(mPending == nullptr) {
        mPending = Platform::New<Pending>();
        VerifyOrReturnError(mPending != nullptr, CHIP_ERROR_NO_MEMORY);
    }
    mPending->hasKey = false;
    mPending->keyFor = fabricIndex.ValueOr(kUndefinedFabricIndex);
    ReturnErrorOnFailure(mPending->key.Initialize(Crypto::ECPKeyTarget::ECDSA));
    mPending->hasKey = true;
    size_t length = outCsr.size();
    ReturnErrorOnFailure(mPending->key.NewCertificateSigningRequest(outCsr.data(), length));
    outCsr.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(const ByteSpan& rcac) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(!rcac.empty() && rcac.size() <= kMaxCHIPCertLength, CHIP_ERROR_INVALID_ARGUMENT);
    // One root per fail-safe, before its NOC.
    VerifyOrReturnError(mPending == nullptr || (mPending->rcacLength == 0 && mPending->state == Pending::State::kNone),
                        CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(Credentials::ValidateChipRCAC(rcac, GetValidationContext()));
    if(mPending == nullptr) {
        mPending = Platform::New<Pending>();
        VerifyOrReturnError(mPending != nullptr, CHIP_ERROR_NO_MEMORY);
    }
    std::memcpy(mPending->rcac, rcac.data(), rcac.size());
    mPending->rcacLength = rcac.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::FillPendingFabric(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& rcac,
                                          FabricInfo& info) {
    VerifyOrReturnError(!noc.empty() && noc.size() <= kMaxCHIPCertLength && icac.size() <= kMaxCHIPCertLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    Credentials::OperationalCertInfo chain;
    ReturnErrorOnFailure(Credentials::VerifyOperationalCertChain(noc, icac, rcac, GetValidationContext(), chain));
    VerifyOrReturnError(mPending->key.Pubkey().Matches(chain.nocPublicKey), CHIP_ERROR_INVALID_PUBLIC_KEY);
    info.mFabricId = chain.fabricId;
    info.mNodeId = chain.nodeId;
    info.mRootPublicKey = chain.rootPublicKey;
    ReturnErrorOnFailure(Crypto::GenerateCompressedFabricId(info.mRootPublicKey, info.mFabricId, info.mCompressedFabricId));
    mPending->latestNotBefore = chain.latestNotBefore;
    std::memcpy(mPending->noc, noc.data(), noc.size());
    mPending->nocLength = noc.size();
    if(!icac.empty()) std::memcpy(mPending->icac, icac.data(), icac.size());
    mPending->icacLength = icac.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::AllocateIndex(FabricIndex& index) const {
    index = mNextIndex;
    for(unsigned tries = 0; tries < kMaxValidFabricIndex; tries++, index = NextIndexAfter(index)) {
        if(FindCommitted(index) == nullptr) return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR FabricTable::AddNewPendingFabricWithOperationalKeystore(const ByteSpan& noc, const ByteSpan& icac,
                                                                   VendorId vendorId, FabricIndex* outNewFabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(outNewFabricIndex != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(IsVendorIdValidOperationally(vendorId), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mPending != nullptr && mPending->state == Pending::State::kNone && mPending->rcacLength > 0 &&
                            mPending->hasKey && mPending->keyFor == kUndefinedFabricIndex,
                        CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mFabricCount < kMaxFabrics, CHIP_ERROR_NO_MEMORY);

    FabricInfo info;
    ReturnErrorOnFailure(FillPendingFabric(noc, icac, mPending->Rcac(), info));
    VerifyOrReturnError(FindFabric(info.mRootPublicKey, info.mFabricId) == nullptr, CHIP_ERROR_FABRIC_EXISTS);
    ReturnErrorOnFailure(AllocateIndex(info.mFabricIndex));
    info.mVendorId = vendorId;
    mPending->fabric = info;
    mPending->state = Pending::State::kAdded;
    *outNewFabricIndex = info.mFabricIndex;
    ChipLogProgress(FabricProvisioning, "Fabric %u pending: fabric " ChipLogFormatX64 ", node " ChipLogFormatX64,
                    unsigned(info.mFabricIndex), ChipLogValueX64(info.mFabricId), ChipLogValueX64(info.mNodeId));
    NotifyUpdated(info.mFabricIndex);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::UpdatePendingFabricWithOperationalKeystore(FabricIndex index, const ByteSpan& noc,
                                                                   const ByteSpan& icac) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    const FabricInfo* existing = FindCommitted(index);
    VerifyOrReturnError(existing != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    VerifyOrReturnError(mPending != nullptr && mPending->state == Pending::State::kNone && mPending->rcacLength == 0 &&
                            mPending->hasKey && mPending->keyFor == index,
                        CHIP_ERROR_INCORRECT_STATE);
    // The root stays: validate against the stored one.
    VerifyOrReturnError(mPending->rcacLength == 0, CHIP_ERROR_INCORRECT_STATE);
    MutableByteSpan rcac(mPending->rcac);
    ReturnErrorOnFailure(FetchRootCert(index, rcac));
    mPending->rcacLength = rcac.size();

    FabricInfo info = *existing;
    CHIP_ERROR err = FillPendingFabric(noc, icac, mPending->Rcac(), info);
    if(err == CHIP_NO_ERROR && info.mFabricId != existing->mFabricId) err = CHIP_ERROR_INVALID_FABRIC_ID;
    if(err != CHIP_NO_ERROR) {
        mPending->rcacLength = 0;
        return err;
    }
    mPending->fabric = info;
    mPending->state = Pending::State::kUpdated;
    NotifyUpdated(index);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::CommitPendingFabricData() {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mPending != nullptr && mPending->state != Pending::State::kNone, CHIP_ERROR_INCORRECT_STATE);
    const bool added = mPending->state == Pending::State::kAdded;
    const FabricInfo info = mPending->fabric;

    Crypto::P256SerializedKeypair serialized;
    CHIP_ERROR err = mPending->key.Serialize(serialized);
    if(err == CHIP_NO_ERROR) {
        StoredFabric record;
        record.rcac = mPending->Rcac();
        record.icac = mPending->Icac();
        record.noc = mPending->Noc();
        record.keypair = ByteSpan(serialized.ConstBytes(), serialized.Length());
        record.vendorId = info.mVendorId;
        record.label = info.GetFabricLabel();
        err = WriteRecord(info.mFabricIndex, record);
    }
    if(err == CHIP_NO_ERROR && added) {
        InsertCommitted(info);
        const FabricIndex previousNext = mNextIndex;
        mNextIndex = NextIndexAfter(info.mFabricIndex);
        err = StoreIndexList();
        if(err != CHIP_NO_ERROR) {
            // Not listed, so not committed: take it out again, record and all.
            mNextIndex = previousNext;
            FabricInfo* inserted = FindCommitted(info.mFabricIndex);
            const uint8_t at = uint8_t(inserted - mStates);
            for(uint8_t i = at; i + 1 < mFabricCount; i++) mStates[i] = mStates[i + 1];
            mStates[--mFabricCount] = FabricInfo();
            StorageKeys::Name key;
            (void)mStorage->SyncDeleteKeyValue(StorageKeys::FabricRecord(key, info.mFabricIndex));
        }
    } else if(err == CHIP_NO_ERROR) {
        *FindCommitted(info.mFabricIndex) = info;
    }
    if(err != CHIP_NO_ERROR) {
        ChipLogError(FabricProvisioning, "Fabric %u: commit failed (%" CHIP_ERROR_FORMAT "), reverted",
                     unsigned(info.mFabricIndex), err.Format());
        RevertPendingFabricData();
        return err;
    }

    if(mPending->latestNotBefore > mLastKnownGoodTime) {
        mLastKnownGoodTime = mPending->latestNotBefore;
        uint8_t lkgt[4];
        Encoding::LittleEndian::Put32(lkgt, mLastKnownGoodTime);
        CHIP_ERROR lkgtErr = mStorage->SyncSetKeyValue(StorageKeys::kLastKnownGoodTime, lkgt, sizeof(lkgt));
        if(lkgtErr != CHIP_NO_ERROR) {
            ChipLogError(FabricProvisioning, "Last known good time not stored (%" CHIP_ERROR_FORMAT ")", lkgtErr.Format());
        }
    }
    Platform::Delete(mPending);
    mPending = nullptr;
    ChipLogProgress(FabricProvisioning, "Fabric %u committed", unsigned(info.mFabricIndex));
    NotifyCommitted(info.mFabricIndex);
    return CHIP_NO_ERROR;
}

void FabricTable::RevertPendingFabricData() {
    if(mPending == nullptr) return;
    Platform::Delete(mPending); // the key pair wipes itself
    mPending = nullptr;
}

bool FabricTable::HasPendingFabricUpdate() const {
    return mPending != nullptr && mPending->state == Pending::State::kUpdated;
}

bool FabricTable::HasPendingOperationalKey() const { return mPending != nullptr && mPending->hasKey; }

CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex index, const CharSpan& label) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(label.size() <= kFabricLabelMaxLengthInBytes, CHIP_ERROR_INVALID_ARGUMENT);
    auto apply = [&](FabricInfo& info) {
        if(!label.empty()) std::memcpy(info.mFabricLabel, label.data(), label.size());
        info.mFabricLabelLength = uint8_t(label.size());
    };
    FabricInfo* committed = FindCommitted(index);
    const bool pendingFabric = mPending != nullptr && mPending->state != Pending::State::kNone &&
                               mPending->fabric.mFabricIndex == index;
    VerifyOrReturnError(committed != nullptr || pendingFabric, CHIP_ERROR_INVALID_FABRIC_INDEX);
    if(committed != nullptr) {
        Platform::UniquePtr<StoredFabric> record(Platform::New<StoredFabric>());
        VerifyOrReturnError(record, CHIP_ERROR_NO_MEMORY);
        ReturnErrorOnFailure(ReadRecord(index, *record));
        record->label = label;
        ReturnErrorOnFailure(WriteRecord(index, *record));
        apply(*committed);
    }
    if(pendingFabric) apply(mPending->fabric);
    return CHIP_NO_ERROR;
}

// --- Certificates and the operational key ------------------------------------------------------

CHIP_ERROR FabricTable::FetchCert(FabricIndex index, uint8_t which, MutableByteSpan& out) const {
    if(mPending != nullptr && mPending->state != Pending::State::kNone && mPending->fabric.mFabricIndex == index) {
        const ByteSpan cert = which == kTag_Rcac ? mPending->Rcac() : which == kTag_Icac ? mPending->Icac() : mPending->Noc();
        return CopySpanToMutableSpan(cert, out);
    }
    VerifyOrReturnError(FindCommitted(index) != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    Platform::UniquePtr<StoredFabric> record(Platform::New<StoredFabric>());
    VerifyOrReturnError(record, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(ReadRecord(index, *record));
    const ByteSpan cert = which == kTag_Rcac ? record->rcac : which == kTag_Icac ? record->icac : record->noc;
    return CopySpanToMutableSpan(cert, out);
}

CHIP_ERROR FabricTable::FetchRootCert(FabricIndex index, MutableByteSpan& out) const { return FetchCert(index, kTag_Rcac, out); }
CHIP_ERROR FabricTable::FetchICACert(FabricIndex index, MutableByteSpan& out) const { return FetchCert(index, kTag_Icac, out); }
CHIP_ERROR FabricTable::FetchNOCCert(FabricIndex index, MutableByteSpan& out) const { return FetchCert(index, kTag_Noc, out); }

CHIP_ERROR FabricTable::SignWithOpKeypair(FabricIndex index, const ByteSpan& message,
                                          Crypto::P256ECDSASignature& outSignature) const {
    if(mPending != nullptr && mPending->state != Pending::State::kNone && mPending->fabric.mFabricIndex == index) {
        return mPending->key.ECDSA_sign_msg(message.data(), message.size(), outSignature);
    }
    VerifyOrReturnError(FindCommitted(index) != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    Platform::UniquePtr<StoredFabric> record(Platform::New<StoredFabric>());
    VerifyOrReturnError(record, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(ReadRecord(index, *record));
    Platform::UniquePtr<Crypto::P256Keypair> key(Platform::New<Crypto::P256Keypair>());
    VerifyOrReturnError(key, CHIP_ERROR_NO_MEMORY);
    Crypto::P256SerializedKeypair serialized;
    VerifyOrReturnError(record->keypair.size() == serialized.Capacity(), CHIP_ERROR_INVALID_PUBLIC_KEY);
    std::memcpy(serialized.Bytes(), record->keypair.data(), record->keypair.size());
    ReturnErrorOnFailure(serialized.SetLength(record->keypair.size()));
    ReturnErrorOnFailure(key->Deserialize(serialized));
    return key->ECDSA_sign_msg(message.data(), message.size(), outSignature);
}

Credentials::ValidationContext FabricTable::GetValidationContext() const {
    Credentials::ValidationContext context;
    context.mEffectiveTime = mLastKnownGoodTime;
    context.mTimeIsLastKnownGood = true;
    return context;
}

// --- Testing -------------------------------------------------------------------------------------

CHIP_ERROR AddFabricForTesting(FabricTable& table, FabricId fabricId, NodeId nodeId, VendorId vendorId,
                               FabricIndex* outIndex) {
    VerifyOrReturnError(table.mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(table.mFabricCount < kMaxFabrics, CHIP_ERROR_NO_MEMORY);
    FabricInfo info;
    ReturnErrorOnFailure(table.AllocateIndex(info.mFabricIndex));
    info.mFabricId = fabricId;
    info.mNodeId = nodeId;
    info.mVendorId = vendorId;
    table.InsertCommitted(info);
    table.mNextIndex = NextIndexAfter(info.mFabricIndex);
    ReturnErrorOnFailure(table.StoreIndexList());
    if(outIndex != nullptr) *outIndex = info.mFabricIndex;
    table.NotifyCommitted(info.mFabricIndex);
    return CHIP_NO_ERROR;
}

} // namespace chip
