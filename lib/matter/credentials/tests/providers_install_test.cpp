// Installing providers: the stand-ins answer before, an installed provider after, and null
// never replaces one.
#include <gtest/gtest.h>

#include "matter/credentials/CommissionableDataProvider.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/credentials/DeviceInfoProvider.h"
#include "matter/credentials/DeviceInstanceInfoProvider.h"

namespace {

using namespace chip;

class Commissionable final : public DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        d = 3840;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan&, size_t&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetSetupPasscode(uint32_t&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

TEST(MatterProvidersInstall, StandInsUntilInstalledAndNullIgnored) {
    // Nothing installed: every question is too early, and no list exists.
    uint16_t discriminator = 1;
    ASSERT_NE(DeviceLayer::GetCommissionableDataProvider(), nullptr);
    EXPECT_EQ(DeviceLayer::GetCommissionableDataProvider()->GetSetupDiscriminator(discriminator),
              CHIP_ERROR_INCORRECT_STATE);
    EXPECT_EQ(discriminator, 1);
    uint8_t buffer[8];
    MutableByteSpan span(buffer);
    ASSERT_NE(Credentials::GetDeviceAttestationCredentialsProvider(), nullptr);
    EXPECT_EQ(Credentials::GetDeviceAttestationCredentialsProvider()->GetDeviceAttestationCert(span),
              CHIP_ERROR_INCORRECT_STATE);
    ASSERT_NE(DeviceLayer::GetDeviceInstanceInfoProvider(), nullptr);
    uint16_t vendor = 0;
    EXPECT_EQ(DeviceLayer::GetDeviceInstanceInfoProvider()->GetVendorId(vendor), CHIP_ERROR_INCORRECT_STATE);
    ASSERT_NE(DeviceLayer::GetDeviceInfoProvider(), nullptr);
    EXPECT_EQ(DeviceLayer::GetDeviceInfoProvider()->IterateUserLabel(0), nullptr);
    EXPECT_EQ(DeviceLayer::GetDeviceInfoProvider()->IterateSupportedLocales(), nullptr);
    EXPECT_EQ(DeviceLayer::GetDeviceInfoProvider()->AppendUserLabel(0, {}), CHIP_ERROR_INCORRECT_STATE);

    Commissionable mine;
    DeviceLayer::SetCommissionableDataProvider(&mine);
    DeviceLayer::SetCommissionableDataProvider(nullptr);
    EXPECT_EQ(DeviceLayer::GetCommissionableDataProvider(), &mine);
    EXPECT_EQ(DeviceLayer::GetCommissionableDataProvider()->GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
    EXPECT_EQ(discriminator, 3840);
    const auto* before = Credentials::GetDeviceAttestationCredentialsProvider();
    Credentials::SetDeviceAttestationCredentialsProvider(nullptr);
    EXPECT_EQ(Credentials::GetDeviceAttestationCredentialsProvider(), before);
}

} // namespace
