// The fabrics this node belongs to: each a trusted root, a node operational certificate (and
// maybe an intermediate), the node's operational key and a label. Changes made while commissioning
// are pending until committed (CommissioningComplete) and are reverted when the fail-safe expires.
//
// Storage: one record per fabric ("f/<index>/c": its certificates, operational key pair, vendor
// id and label, written whole so a commit is one write), the list of fabric indexes ("g/fl")
// and the last known good time ("g/lkgt"). Certificates stay in storage; RAM holds what lookups
// need (ids, root public key, label) and, while commissioning, the pending certificates and key.
//
// Delegates are told, in this order: OnFabricUpdated when a pending NOC was added or updated (the
// fabric's view changed, not yet stored), OnFabricCommitted once it is stored; FabricWillBeRemoved
// before a removal and OnFabricRemoved after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

class PersistentStorageDelegate;
class FabricTable;

// The highest fabric index a fabric can have.
inline constexpr uint8_t kMaxValidFabricIndex = 0xFE;
inline constexpr size_t kFabricLabelMaxLengthInBytes = 32;
using Credentials::kMaxCHIPCertLength;
// Fabrics this device can belong to at once (the SupportedFabrics it reports).
inline constexpr size_t kMaxFabrics = 5;

namespace Crypto {
// HKDF-SHA256 of the root public key without its 0x04 byte, salt the fabric id big-endian,
// info "CompressedFabric": 8 bytes, read big-endian.
CHIP_ERROR GenerateCompressedFabricId(const P256PublicKey& rootPublicKey, FabricId fabricId,
                                      CompressedFabricId& compressedFabricId);
} // namespace Crypto

class FabricInfo {
public:
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    FabricId GetFabricId() const { return mFabricId; }
    NodeId GetNodeId() const { return mNodeId; }
    CompressedFabricId GetCompressedFabricId() const { return mCompressedFabricId; }
    VendorId GetVendorId() const { return mVendorId; }
    CharSpan GetFabricLabel() const { return CharSpan(mFabricLabel, mFabricLabelLength); }
    const Crypto::P256PublicKey& GetRootPubkey() const { return mRootPublicKey; }
    bool IsInitialized() const { return mFabricIndex != kUndefinedFabricIndex; }

protected:
    friend class FabricTable;
    friend CHIP_ERROR AddFabricForTesting(FabricTable&, FabricId, NodeId, VendorId, FabricIndex*);
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    FabricId mFabricId = 0;
    NodeId mNodeId = kUndefinedNodeId;
    CompressedFabricId mCompressedFabricId = 0;
    VendorId mVendorId = VendorId::NotSpecified;
    char mFabricLabel[kFabricLabelMaxLengthInBytes] = {};
    uint8_t mFabricLabelLength = 0;
    Crypto::P256PublicKey mRootPublicKey;
};

class FabricTable {
public:
    // Observers of changes, notified on the Matter thread after the change.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void FabricWillBeRemoved(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        virtual void OnFabricRemoved(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        virtual void OnFabricCommitted(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        virtual void OnFabricUpdated(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }

    private:
        friend class FabricTable;
        Delegate* mNext = nullptr;
    };

    struct InitParams {
        PersistentStorageDelegate* storage = nullptr;
    };

    FabricTable() = default;
    FabricTable(const FabricTable&) = delete;
    FabricTable& operator=(const FabricTable&) = delete;
    ~FabricTable() { Shutdown(); }

    // Loads the committed fabrics from storage (a damaged entry is logged and skipped, never fatal).
    CHIP_ERROR Init(const InitParams& params);
    // Forgets what is in RAM (pending data wiped); storage is left as it is.
    void Shutdown();

    // Committed fabrics.
    uint8_t FabricCount() const { return mFabricCount; }
    // Also the fabric being added or updated under the fail-safe, as it will be once committed.
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    const FabricInfo* FindFabric(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId) const;
    // Committed fabrics in index order.
    const FabricInfo* begin() const { return mStates; }
    const FabricInfo* end() const { return mStates + mFabricCount; }

    // The fabrics a CASE peer may be reaching: the committed ones (a pending update in place of
    // its fabric) and a fabric being added. Returns how many were put in `out`.
    size_t FabricsForCase(const FabricInfo* (&out)[kMaxFabrics + 1]) const;

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    // Removes a committed fabric and everything stored for it (its key, certificates, ACL
    // entries and group keys are the owners' to delete on OnFabricRemoved). A fabric being added
    // is reverted instead. CHIP_ERROR_NOT_FOUND when there is no such fabric.
    CHIP_ERROR Delete(FabricIndex index);
    void DeleteAllFabrics();

    // Commissioning (Operational Credentials cluster), under an armed fail-safe:
    // a new operational key pair for the fabric being added (or updated); its CSR in `outCsr`
    // (room for at least Crypto::kMAX_CSR_Length). A second request replaces the first key.
    CHIP_ERROR AllocatePendingOperationalKey(Optional<FabricIndex> fabricIndex, MutableByteSpan& outCsr);
    CHIP_ERROR AddNewPendingTrustedRootCert(const ByteSpan& rcac);
    // The NOC must chain to the pending root and certify the pending key; the fabric (root and
    // fabric id) must be new to this table. Errors: CHIP_ERROR_NO_MEMORY when the table is full,
    // CHIP_ERROR_FABRIC_EXISTS, CHIP_ERROR_INVALID_PUBLIC_KEY, or the chain's validation error.
    CHIP_ERROR AddNewPendingFabricWithOperationalKeystore(const ByteSpan& noc, const ByteSpan& icac, VendorId vendorId,
                                                          FabricIndex* outNewFabricIndex);
    // A new NOC (and ICAC) for a committed fabric, same root and fabric id, on a pending key
    // allocated for that fabric.
    CHIP_ERROR UpdatePendingFabricWithOperationalKeystore(FabricIndex index, const ByteSpan& noc, const ByteSpan& icac);
    // Stores the pending fabric; a storage failure reverts everything pending.
    CHIP_ERROR CommitPendingFabricData();
    void RevertPendingFabricData();
    bool HasPendingFabricUpdate() const;
    bool HasPendingOperationalKey() const;
    CHIP_ERROR SetFabricLabel(FabricIndex index, const CharSpan& label);

    // For CASE and the Operational Credentials cluster (a pending fabric's own data while it is pending).
    CHIP_ERROR FetchRootCert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR FetchICACert(FabricIndex index, MutableByteSpan& out) const; // empty span when there is none
    CHIP_ERROR FetchNOCCert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR SignWithOpKeypair(FabricIndex index, const ByteSpan& message, Crypto::P256ECDSASignature& outSignature) const;

    // What the device takes as "now" for certificates: it has no clock it trusts, so the last
    // known good time, at least the firmware's build time and raised by each commit to the latest
    // notBefore of the committed chain.
    Credentials::ValidationContext GetValidationContext() const;
    uint32_t GetLastKnownGoodChipEpochTime() const { return mLastKnownGoodTime; }

private:
    friend CHIP_ERROR AddFabricForTesting(FabricTable&, FabricId, NodeId, VendorId, FabricIndex*);
    struct Pending;
    struct StoredFabric;

    FabricInfo* FindCommitted(FabricIndex index);
    const FabricInfo* FindCommitted(FabricIndex index) const;
    CHIP_ERROR LoadFabric(FabricIndex index, FabricInfo& info);
    CHIP_ERROR ReadRecord(FabricIndex index, StoredFabric& record) const;
    CHIP_ERROR WriteRecord(FabricIndex index, const StoredFabric& record);
    CHIP_ERROR StoreIndexList();
    CHIP_ERROR FetchCert(FabricIndex index, uint8_t which, MutableByteSpan& out) const;
    CHIP_ERROR FillPendingFabric(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& rcac, FabricInfo& info);
    CHIP_ERROR AllocateIndex(FabricIndex& index) const;
    void InsertCommitted(const FabricInfo& info);
    void NotifyUpdated(FabricIndex index);
    void NotifyCommitted(FabricIndex index);

    PersistentStorageDelegate* mStorage = nullptr;
    FabricInfo mStates[kMaxFabrics]; // committed, sorted by index
    uint8_t mFabricCount = 0;
    FabricIndex mNextIndex = kMinValidFabricIndex;
    uint32_t mLastKnownGoodTime = Credentials::kFirmwareBuildChipEpochTime;
    Pending* mPending = nullptr; // heap, only while something is pending
    Delegate* mDelegates = nullptr;
};

} // namespace chip
