// What the stack asks to be commissioned: the setup passcode and discriminator, and the SPAKE2+
// parameters (iteration count, salt, verifier) that prove the passcode without holding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::DeviceLayer {

class CommissionableDataProvider {
public:
    virtual ~CommissionableDataProvider() = default;

    virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) = 0;
    virtual CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) = 0;
    virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) = 0;
    // The salt's bytes; the span shrinks to their length.
    virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) = 0;
    // The verifier (w0 and L); `outVerifierLen` is the span's length after the read.
    virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) = 0;
    virtual CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) = 0;
    virtual CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) = 0;
};

// The provider the stack uses; null is ignored (the installed one stays).
void SetCommissionableDataProvider(CommissionableDataProvider* provider);
// The installed provider, or one that answers CHIP_ERROR_INCORRECT_STATE to everything.
CommissionableDataProvider* GetCommissionableDataProvider();

} // namespace chip::DeviceLayer
