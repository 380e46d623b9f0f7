// The device's identity items in the NWP's key storage (main partition), as the providers read
// them: items copied into the caller's span, integers and the manufacturing date read as
// little-endian records of their own size, and signatures made by the storage's engine with a
// key that never leaves it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "matter/core/CHIPError.h"
#include "matter/core/Logging.h"
#include "matter/core/Span.h"
#include "vexo_hal/crypto.h"

namespace chip::DeviceLayer::ZEPH {

// Ids within VexoHalCryptoKeyTypeMatterSetup (14).
enum class MatterSetupId : uint32_t { SPAKE2PSalt = 0, SPAKE2PVerifier = 1, SPAKE2PIterCount = 2, SetupDiscriminator = 3,
                                      SetupPasscode = 4 };
// Ids within VexoHalCryptoKeyTypeMatterAttestation (13).
enum class MatterAttestationId : uint32_t { PK = 0, DAC = 1, PAI = 2 };
// Ids within VexoHalCryptoKeyTypeMatterDeviceInfo (15).
enum class MatterDeviceInfoId : uint32_t { VendorId = 0, ProductId = 1, VendorName = 2, ProductName = 3, PartNumber = 4,
                                           ProductUrl = 5, ProductLabel = 6, SerialNumber = 7, ManufacturingDate = 8 };

// The stored manufacturing date.
struct __attribute__((packed)) ManufacturingDate {
    uint16_t year; // little-endian
    uint8_t month;
    uint8_t day;
};
static_assert(sizeof(ManufacturingDate) == 4);
static_assert(offsetof(ManufacturingDate, year) == 0);
static_assert(offsetof(ManufacturingDate, month) == 2);
static_assert(offsetof(ManufacturingDate, day) == 3);

// Key storage statuses as the stack's errors.
CHIP_ERROR TranslateVexoHalCryptoStatus(VexoHalCryptoStatus status);

// Reads (type, id) from the main partition into `out`: CHIP_ERROR_BUFFER_TOO_SMALL, with `out`
// unchanged, when the stored item is longer; otherwise `out` shrinks to the stored size.
CHIP_ERROR LoadCryptoStorageKey(VexoHalCryptoKeyType type, uint32_t id, MutableByteSpan& out);

// ECDSA P-256 over SHA-256 of `message` with the private key stored at (type, id) (wrapped or
// not), made by the key storage's engine; `out` receives the raw r||s form (64 bytes).
CHIP_ERROR SignWithECDSA256Key(VexoHalCryptoKeyType type, uint32_t id, const ByteSpan& message, MutableByteSpan& out);

// A writable byte view of a caller's text buffer; a null buffer with a non-zero size stops the
// system.
MutableByteSpan ToMutableByteSpan(char* buf, size_t size);

// The bytes of an integer or of a ManufacturingDate. The stored records are little-endian, as
// this chip is: viewing them in place is the decoding.
template <class T>
MutableByteSpan ToMutableByteSpan(T& value) {
    static_assert(std::is_integral_v<T> || std::is_same_v<T, ManufacturingDate>);
    static_assert(std::endian::native == std::endian::little);
    return MutableByteSpan(reinterpret_cast<uint8_t*>(&value), sizeof(T));
}

// A record of exactly its own size read into `out` (left unchanged on any failure); an item of
// another size is CHIP_ERROR_BUFFER_TOO_SMALL (longer) or CHIP_ERROR_INVALID_INTEGER_VALUE
// (shorter).
template <class T>
CHIP_ERROR LoadCryptoStorageValue(VexoHalCryptoKeyType type, uint32_t id, T& out) {
    T value{};
    MutableByteSpan bytes = ToMutableByteSpan(value);
    ReturnErrorOnFailure(LoadCryptoStorageKey(type, id, bytes));
    if(bytes.size() != sizeof(T)) {
        ChipLogError(DeviceLayer, "Key %u:%lu holds %u bytes, not %u", unsigned(type), (unsigned long)id,
                     unsigned(bytes.size()), unsigned(sizeof(T)));
        return CHIP_ERROR_INVALID_INTEGER_VALUE;
    }
    out = value;
    return CHIP_NO_ERROR;
}

} // namespace chip::DeviceLayer::ZEPH
