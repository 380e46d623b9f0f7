// The fabrics this node belongs to: each a trusted root, a node operational certificate (and
// maybe an intermediate), the node's operational key and a label. Changes made while commissioning
// are pending until committed (CommissioningComplete) and are reverted when the fail-safe expires.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

class PersistentStorageDelegate;
class FabricTable;

// The highest fabric index a fabric can have.
inline constexpr uint8_t kMaxValidFabricIndex = 0xFE;
inline constexpr size_t kFabricLabelMaxLengthInBytes = 32;
// Matter TLV certificates are at most this long.
inline constexpr size_t kMaxCHIPCertLength = 400;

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

    // Loads the committed fabrics from storage (a damaged entry is logged and skipped, never fatal).
    CHIP_ERROR Init(const InitParams& params);
    void Shutdown();

    uint8_t FabricCount() const;
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    const FabricInfo* FindFabric(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId) const;
    // Committed fabrics in index order.
    const FabricInfo* begin() const;
    const FabricInfo* end() const;

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    // Removes a committed fabric and everything stored for it (its key, certificates, ACL
    // entries and group keys are the owners' to delete on OnFabricRemoved).
    CHIP_ERROR Delete(FabricIndex index);
    void DeleteAllFabrics();

    // Commissioning (Operational Credentials cluster), under an armed fail-safe:
    // a new operational key pair for the fabric being added (or updated); its CSR in `outCsr`.
    CHIP_ERROR AllocatePendingOperationalKey(Optional<FabricIndex> fabricIndex, MutableByteSpan& outCsr);
    CHIP_ERROR AddNewPendingTrustedRootCert(const ByteSpan& rcac);
    CHIP_ERROR AddNewPendingFabricWithOperationalKeystore(const ByteSpan& noc, const ByteSpan& icac, VendorId vendorId,
                                                          FabricIndex* outNewFabricIndex);
    CHIP_ERROR UpdatePendingFabricWithOperationalKeystore(FabricIndex index, const ByteSpan& noc, const ByteSpan& icac);
    CHIP_ERROR CommitPendingFabricData();
    void RevertPendingFabricData();
    bool HasPendingFabricUpdate() const;
    CHIP_ERROR SetFabricLabel(FabricIndex index, const CharSpan& label);

    // For CASE and the Operational Credentials cluster.
    CHIP_ERROR FetchRootCert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR FetchICACert(FabricIndex index, MutableByteSpan& out) const; // empty span when there is none
    CHIP_ERROR FetchNOCCert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR SignWithOpKeypair(FabricIndex index, const ByteSpan& message, Crypto::P256ECDSASignature& outSignature) const;
    // ECDH with the fabric's operational key (CASE's shared secret).
    CHIP_ERROR ECDHWithOpKeypair(FabricIndex index, const Crypto::P256PublicKey& peer, Crypto::P256ECDHDerivedSecret& out) const;
};

} // namespace chip
