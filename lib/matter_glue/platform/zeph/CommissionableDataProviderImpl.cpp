// Commissionable data, read from the key storage on every request.
#include "CommissionableDataProviderImpl.h"

#include "KeyStorage.h"

namespace chip::DeviceLayer {
namespace {

constexpr VexoHalCryptoKeyType kSetup = VexoHalCryptoKeyTypeMatterSetup;

constexpr uint32_t Id(ZEPH::MatterSetupId id) { return uint32_t(id); }

} // namespace

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& setupDiscriminator) {
    return ZEPH::LoadCryptoStorageValue(kSetup, Id(ZEPH::MatterSetupId::SetupDiscriminator), setupDiscriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupDiscriminator(uint16_t) { return CHIP_ERROR_NOT_IMPLEMENTED; }

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return ZEPH::LoadCryptoStorageValue(kSetup, Id(ZEPH::MatterSetupId::SPAKE2PIterCount), iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    return ZEPH::LoadCryptoStorageKey(kSetup, Id(ZEPH::MatterSetupId::SPAKE2PSalt), saltBuf);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) {
    CHIP_ERROR err = ZEPH::LoadCryptoStorageKey(kSetup, Id(ZEPH::MatterSetupId::SPAKE2PVerifier), verifierBuf);
    outVerifierLen = verifierBuf.size();
    return err;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    return ZEPH::LoadCryptoStorageValue(kSetup, Id(ZEPH::MatterSetupId::SetupPasscode), setupPasscode);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupPasscode(uint32_t) { return CHIP_ERROR_NOT_IMPLEMENTED; }

namespace ZEPH {

CommissionableDataProviderImpl& GetCommissionableDataProvider() {
    static CommissionableDataProviderImpl provider;
    return provider;
}

} // namespace ZEPH
} // namespace chip::DeviceLayer
