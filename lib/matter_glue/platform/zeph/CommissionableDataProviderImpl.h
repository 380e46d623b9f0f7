// Commissionable data from the key storage (type 14): passcode, discriminator and the SPAKE2+
// parameters provisioned at the factory. Nothing of it can be changed at run time.
#pragma once

#include "matter/credentials/CommissionableDataProvider.h"

namespace chip::DeviceLayer {

class CommissionableDataProviderImpl final : public CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override;
    // CHIP_ERROR_NOT_IMPLEMENTED: the discriminator is the provisioned one.
    CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    // CHIP_ERROR_NOT_IMPLEMENTED: the passcode is the provisioned one.
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;
};

namespace ZEPH {
CommissionableDataProviderImpl& GetCommissionableDataProvider();
} // namespace ZEPH

} // namespace chip::DeviceLayer
