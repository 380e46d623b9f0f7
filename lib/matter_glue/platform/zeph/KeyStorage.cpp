// The providers' access to the key storage.
#include "KeyStorage.h"

#include <cstring>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/core/Logging.h"
#include "vexo/core/check.h"

namespace chip::DeviceLayer::ZEPH {
namespace {

constexpr size_t kP256PrivateKeyLength = 32;
constexpr size_t kP256FieldLength = 32;
// A DER ECDSA P-256 signature is at most 72 bytes.
constexpr size_t kDerSignatureMax = 72;

// A key object of the main partition, freed (and zeroed) whatever happens.
class StoredKey {
public:
    StoredKey() : mKey(vexo_hal_crypto_storage_alloc(VexoHalCryptoPartitionMain)) {}
    ~StoredKey() { vexo_hal_crypto_storage_free(mKey); }
    StoredKey(const StoredKey&) = delete;
    StoredKey& operator=(const StoredKey&) = delete;
    VexoHalCryptoKey* operator->() const { return mKey; }
    VexoHalCryptoStatus Read(VexoHalCryptoKeyType type, uint32_t id) { return vexo_hal_crypto_storage_read(mKey, type, id); }

private:
    VexoHalCryptoKey* mKey;
};

} // namespace

CHIP_ERROR TranslateVexoHalCryptoStatus(VexoHalCryptoStatus status) {
    switch(status) {
    case VexoHalCryptoStatusOk:
        return CHIP_NO_ERROR;
    case VexoHalCryptoStatusFail:
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    case VexoHalCryptoStatusFailWrite:
        return CHIP_ERROR_WRITE_FAILED;
    case VexoHalCryptoStatusStorageFull:
        return CHIP_ERROR_NO_MEMORY;
    case VexoHalCryptoStatusDuplicate:
        return CHIP_ERROR_DUPLICATE_KEY_ID;
    case VexoHalCryptoStatusNotFound:
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    case VexoHalCryptoStatusErrorCrc:
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    }
    return CHIP_ERROR_INTERNAL;
}

CHIP_ERROR LoadCryptoStorageKey(VexoHalCryptoKeyType type, uint32_t id, MutableByteSpan& out) {
    StoredKey key;
    ReturnErrorOnFailure(TranslateVexoHalCryptoStatus(key.Read(type, id)));
    const size_t size = key->header.size;
    VerifyOrReturnError(size <= out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    if(size > 0) memcpy(out.data(), key->data, size);
    out.reduce_size(size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SignWithECDSA256Key(VexoHalCryptoKeyType type, uint32_t id, const ByteSpan& message, MutableByteSpan& out) {
    StoredKey key;
    ReturnErrorOnFailure(TranslateVexoHalCryptoStatus(key.Read(type, id)));
    const uint32_t flags = key->header.flags;
    const bool wrapped = flags != VexoHalCryptoKeyFlagNone && (flags & VexoHalCryptoKeyFlagWrap);
    if(!wrapped) ChipLogDetail(Crypto, "WARNING: Using unwrapped private key");

    uint8_t signature[kDerSignatureMax] = {};
    size_t signatureLength = sizeof(signature);
    bool signed_ = false;
    // A record of another size is not a P-256 key: the engine would take 28 bytes for P-224.
    if(key->header.size == kP256PrivateKeyLength) {
        VexoHalCryptoEcdsa* ecdsa =
            vexo_hal_crypto_ecdsa_sign_init(VexoHalCryptoEcdsaModeSha256, key->data, kP256PrivateKeyLength,
                                             wrapped ? VexoHalCryptoWrappingModeOn : VexoHalCryptoWrappingModeOff);
        if(ecdsa != nullptr) {
            signed_ = vexo_hal_crypto_ecdsa_sign(ecdsa, message.data(), message.size(), signature, &signatureLength);
            vexo_hal_crypto_ecdsa_deinit(ecdsa);
        }
    }
    if(!signed_) {
        ChipLogError(Crypto, "Failed to sign message with device private key");
        return CHIP_ERROR_INTERNAL;
    }
    return chip::Crypto::EcdsaAsn1SignatureToRaw(kP256FieldLength, ByteSpan(signature, signatureLength), out);
}

MutableByteSpan ToMutableByteSpan(char* buf, size_t size) {
    vexo_check(buf != nullptr || size == 0);
    return MutableByteSpan(reinterpret_cast<uint8_t*>(buf), size);
}

} // namespace chip::DeviceLayer::ZEPH
