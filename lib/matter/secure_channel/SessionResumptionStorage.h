// What CASE keeps to resume a session without a full handshake: per peer (fabric and node), the
// shared secret of the last session and the resumption id the peer will quote. A few entries,
// each in its own key ("r/<slot>"); RAM holds only the index (who, which id), the secrets stay in
// storage. A new peer takes a free slot or the least recently saved one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Span.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/FabricTable.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

class PersistentStorageDelegate;

inline constexpr size_t kResumptionIdLength = 16;
using SessionResumptionId = uint8_t[kResumptionIdLength];
using SessionSharedSecret = Crypto::P256ECDHDerivedSecret;

struct ScopedNodeId {
    NodeId nodeId = kUndefinedNodeId;
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    bool operator==(const ScopedNodeId& other) const {
        return nodeId == other.nodeId && fabricIndex == other.fabricIndex;
    }
};

class SessionResumptionStorage : public FabricTable::Delegate {
public:
    static constexpr size_t kMaxEntries = 4;

    // Loads the index; an entry that cannot be read is logged and its slot reused.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);

    // The entry whose resumption id is `id`: CHIP_ERROR_KEY_NOT_FOUND when there is none.
    CHIP_ERROR FindByResumptionId(const uint8_t (&id)[kResumptionIdLength], ScopedNodeId& node,
                                  SessionSharedSecret& secret, CATValues& cats) const;
    // The peer's entry, replacing its earlier one.
    CHIP_ERROR Save(const ScopedNodeId& node, const uint8_t (&id)[kResumptionIdLength], const ByteSpan& secret,
                    const CATValues& cats);
    CHIP_ERROR Delete(const ScopedNodeId& node);
    void DeleteAll(FabricIndex fabricIndex);

    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override {
        (void)table;
        DeleteAll(index);
    }

private:
    struct Slot {
        bool used = false;
        ScopedNodeId node;
        uint8_t id[kResumptionIdLength] = {};
        uint32_t order = 0; // when it was saved, for eviction
    };
    CHIP_ERROR Read(uint8_t slot, Slot& index, SessionSharedSecret* secret, CATValues* cats) const;
    void Free(uint8_t slot);

    PersistentStorageDelegate* mStorage = nullptr;
    Slot mSlots[kMaxEntries];
    uint32_t mNextOrder = 1;
};

} // namespace chip
