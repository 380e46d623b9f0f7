// Group keys, as far as this device uses them: each fabric's identity protection key (IPK), the
// key set 0 its commissioner installs with AddNOC. CASE finds a peer's fabric with the
// operational key derived from it. The epoch key is stored per fabric ("f/<index>/k") once the
// fabric is committed; RAM holds only the derived operational keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Span.h"
#include "matter/credentials/FabricTable.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

class PersistentStorageDelegate;

namespace Credentials {

inline constexpr size_t kIpkLength = Crypto::kAES_CCM128_Key_Length;

class GroupDataProvider : public FabricTable::Delegate {
public:
    GroupDataProvider() = default;
    GroupDataProvider(const GroupDataProvider&) = delete;
    GroupDataProvider& operator=(const GroupDataProvider&) = delete;
    ~GroupDataProvider() override { Shutdown(); }

    // Loads the committed fabrics' IPKs and follows the table's changes.
    CHIP_ERROR Init(PersistentStorageDelegate* storage, FabricTable* fabrics);
    void Shutdown();

    // The IPK epoch key of a fabric (committed, or being added or updated under the fail-safe);
    // kept in RAM until that fabric is committed, then stored.
    CHIP_ERROR SetIpkEpochKey(FabricIndex index, const ByteSpan& epochKey);
    // The operational IPK: HKDF-SHA256 of the epoch key, salt the compressed fabric id (8 bytes
    // big-endian), info "GroupKey v1.0", 16 bytes.
    CHIP_ERROR GetIpkOperationalKey(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR RemoveFabric(FabricIndex index);

    static CHIP_ERROR DeriveOperationalKey(const ByteSpan& epochKey, CompressedFabricId compressedFabricId,
                                           uint8_t (&out)[kIpkLength]);

    void OnFabricCommitted(const FabricTable& table, FabricIndex index) override;
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;

private:
    struct Entry {
        FabricIndex index = kUndefinedFabricIndex;
        bool stored = false;                 // the epoch key is in storage
        CompressedFabricId compressedId = 0; // what the operational key was derived with
        uint8_t epochKey[kIpkLength] = {};   // only until stored
        uint8_t operationalKey[kIpkLength] = {};
    };

    Entry* Find(FabricIndex index);
    const Entry* Find(FabricIndex index) const;
    void Clear(Entry& entry);
    CHIP_ERROR Store(Entry& entry);

    PersistentStorageDelegate* mStorage = nullptr;
    FabricTable* mFabrics = nullptr;
    Entry mEntries[kMaxFabrics + 1]; // the committed fabrics and one being added
};

} // namespace Credentials
} // namespace chip
