// Attestation credentials: the DAC and PAI from the key storage (type 13), signatures with the
// stored attestation key, and the certification declaration the host hands over at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/credentials/DeviceAttestationCredsProvider.h"

namespace chip::Credentials::ZEPH {

class ZEPHDACProvider final : public DeviceAttestationCredentialsProvider {
public:
    // The longest declaration the host can send.
    static constexpr size_t kMaxCertificationDeclarationSize = 512;

    ZEPHDACProvider() = default;
    ~ZEPHDACProvider() override;
    ZEPHDACProvider(const ZEPHDACProvider&) = delete;
    ZEPHDACProvider& operator=(const ZEPHDACProvider&) = delete;

    // CHIP_ERROR_CERT_NOT_FOUND until a declaration is set; CHIP_ERROR_BUFFER_TOO_SMALL (with
    // the span unchanged) when it does not fit.
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) override;
    // None: the span is emptied.
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message_to_sign, MutableByteSpan& out_signature_buffer) override;

    // Keeps a copy of the declaration, once per start: a size of 0 stores nothing; a second
    // non-empty declaration, or one longer than 512 bytes, is refused with a log line
    // (CHIP_ERROR_INCORRECT_STATE, CHIP_ERROR_INVALID_ARGUMENT) and what was kept stays.
    // `buffer` must not be null.
    CHIP_ERROR SetCertificationDeclaration(const void* buffer, size_t size);

private:
    uint8_t* m_cd_buffer = nullptr;
    size_t m_cd_size = 0;
};

ZEPHDACProvider& GetDeviceAttestationCredentialsProvider();

} // namespace chip::Credentials::ZEPH
