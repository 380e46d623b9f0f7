// How the device proves its origin during commissioning: its attestation certificate (DAC) and
// the intermediate (PAI) that signed it, the certification declaration, and signatures made
// with the attestation key, which never leaves the device's key storage.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::Credentials {

class DeviceAttestationCredentialsProvider {
public:
    virtual ~DeviceAttestationCredentialsProvider() = default;

    // Each copies into the span and shrinks it to the length copied.
    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) = 0;
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) = 0;
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) = 0;
    // ECDSA P-256 with SHA-256 over the message, as raw r||s (64 bytes).
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                                    MutableByteSpan& out_signature_buffer) = 0;
};

// The provider the stack uses; null is ignored (the installed one stays).
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);
// The installed provider, or one that answers CHIP_ERROR_INCORRECT_STATE to everything.
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();

} // namespace chip::Credentials
