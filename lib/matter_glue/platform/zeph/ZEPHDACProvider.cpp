// Attestation credentials.
#include "ZEPHDACProvider.h"

#include <cstring>
#include <new>

#include "KeyStorage.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "vexo/core/check.h"

namespace chip::Credentials::ZEPH {
namespace {

using DeviceLayer::ZEPH::MatterAttestationId;

constexpr VexoHalCryptoKeyType kAttestation = VexoHalCryptoKeyTypeMatterAttestation;

constexpr uint32_t Id(MatterAttestationId id) { return uint32_t(id); }

} // namespace

ZEPHDACProvider::~ZEPHDACProvider() { Platform::MemoryFree(m_cd_buffer); }

CHIP_ERROR ZEPHDACProvider::GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) {
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_CERT_NOT_FOUND);
    return CopySpanToMutableSpan(ByteSpan(m_cd_buffer, m_cd_size), out_cd_buffer);
}

CHIP_ERROR ZEPHDACProvider::GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) {
    out_firmware_info_buffer.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ZEPHDACProvider::GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) {
    return DeviceLayer::ZEPH::LoadCryptoStorageKey(kAttestation, Id(MatterAttestationId::DAC), out_dac_buffer);
}

CHIP_ERROR ZEPHDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) {
    return DeviceLayer::ZEPH::LoadCryptoStorageKey(kAttestation, Id(MatterAttestationId::PAI), out_pai_buffer);
}

CHIP_ERROR ZEPHDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                                         MutableByteSpan& out_signature_buffer) {
    return DeviceLayer::ZEPH::SignWithECDSA256Key(kAttestation, Id(MatterAttestationId::PK), message_to_sign,
                                                  out_signature_buffer);
}

CHIP_ERROR ZEPHDACProvider::SetCertificationDeclaration(const void* buffer, size_t size) {
    vexo_check(buffer != nullptr);
    if(size == 0) return CHIP_NO_ERROR;
    if(size > kMaxCertificationDeclarationSize) {
        ChipLogError(DeviceLayer, "Certification declaration of %u bytes refused: at most %u", unsigned(size),
                     unsigned(kMaxCertificationDeclarationSize));
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Commissioning may already be using the first one; it stays until the next start.
    if(m_cd_buffer != nullptr) {
        ChipLogError(DeviceLayer, "Certification declaration already set: the new one (%u bytes) is refused",
                     unsigned(size));
        return CHIP_ERROR_INCORRECT_STATE;
    }
    m_cd_buffer = static_cast<uint8_t*>(Platform::MemoryAlloc(size));
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_NO_MEMORY);
    memcpy(m_cd_buffer, buffer, size);
    m_cd_size = size;
    return CHIP_NO_ERROR;
}

ZEPHDACProvider& GetDeviceAttestationCredentialsProvider() {
    // Lives for ever: never destroyed, so its declaration is never freed after the heap is gone.
    alignas(ZEPHDACProvider) static uint8_t storage[sizeof(ZEPHDACProvider)];
    static ZEPHDACProvider* provider = new(storage) ZEPHDACProvider();
    return *provider;
}

} // namespace chip::Credentials::ZEPH
