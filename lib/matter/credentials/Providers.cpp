// The installed providers, and the stand-ins that answer until the platform installs its own.
#include "matter/credentials/CommissionableDataProvider.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/credentials/DeviceInfoProvider.h"
#include "matter/credentials/DeviceInstanceInfoProvider.h"

namespace chip {
namespace {

// Before a provider is installed nothing about the device is known: every question is asked
// too early.
class NoCommissionableData final : public DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan&, size_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetSetupPasscode(uint32_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_INCORRECT_STATE; }
};

class NoAttestationCredentials final : public Credentials::DeviceAttestationCredentialsProvider {
public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan&, MutableByteSpan&) override {
        return CHIP_ERROR_INCORRECT_STATE;
    }
};

class NoInstanceInfo final : public DeviceLayer::DeviceInstanceInfoProvider {
public:
    CHIP_ERROR GetVendorName(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetVendorId(uint16_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetProductName(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetProductId(uint16_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetPartNumber(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetProductURL(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetProductLabel(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetSerialNumber(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetManufacturingDate(uint16_t&, uint8_t&, uint8_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetHardwareVersion(uint16_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetHardwareVersionString(char*, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan&) override { return CHIP_ERROR_INCORRECT_STATE; }
};

class NoDeviceInfo final : public DeviceLayer::DeviceInfoProvider {
public:
    FixedLabelIterator* IterateFixedLabel(EndpointId) override { return nullptr; }
    UserLabelIterator* IterateUserLabel(EndpointId) override { return nullptr; }
    SupportedLocalesIterator* IterateSupportedLocales() override { return nullptr; }
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override { return nullptr; }

protected:
    CHIP_ERROR SetUserLabelLength(EndpointId, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetUserLabelLength(EndpointId, size_t&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR SetUserLabelAt(EndpointId, size_t, const UserLabelType&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR DeleteUserLabelAt(EndpointId, size_t) override { return CHIP_ERROR_INCORRECT_STATE; }
};

// The stand-ins hold no state and no heap: plain statics.
NoCommissionableData gNoCommissionableData;
NoAttestationCredentials gNoAttestationCredentials;
NoInstanceInfo gNoInstanceInfo;
NoDeviceInfo gNoDeviceInfo;

DeviceLayer::CommissionableDataProvider* gCommissionableData = &gNoCommissionableData;
Credentials::DeviceAttestationCredentialsProvider* gAttestationCredentials = &gNoAttestationCredentials;
DeviceLayer::DeviceInstanceInfoProvider* gInstanceInfo = &gNoInstanceInfo;
DeviceLayer::DeviceInfoProvider* gDeviceInfo = &gNoDeviceInfo;

template <class T>
void Install(T*& slot, T* provider) {
    if(provider != nullptr) slot = provider;
}

} // namespace

namespace DeviceLayer {

void SetCommissionableDataProvider(CommissionableDataProvider* provider) { Install(gCommissionableData, provider); }
CommissionableDataProvider* GetCommissionableDataProvider() { return gCommissionableData; }

void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) { Install(gInstanceInfo, provider); }
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() { return gInstanceInfo; }

void SetDeviceInfoProvider(DeviceInfoProvider* provider) { Install(gDeviceInfo, provider); }
DeviceInfoProvider* GetDeviceInfoProvider() { return gDeviceInfo; }

CHIP_ERROR DeviceInfoProvider::SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels) {
    for(size_t i = 0; i < labels.size(); i++) ReturnErrorOnFailure(SetUserLabelAt(endpoint, i, labels[i]));
    // Labels are stored one after another: the old ones past the new end go until the first gap.
    for(size_t i = labels.size();; i++) {
        CHIP_ERROR err = DeleteUserLabelAt(endpoint, i);
        if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) break;
        ReturnErrorOnFailure(err);
    }
    return SetUserLabelLength(endpoint, labels.size());
}

CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(EndpointId endpoint) {
    return SetUserLabelList(endpoint, Span<const UserLabelType>());
}

CHIP_ERROR DeviceInfoProvider::AppendUserLabel(EndpointId endpoint, const UserLabelType& label) {
    size_t length = 0;
    CHIP_ERROR err = GetUserLabelLength(endpoint, length);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        length = 0;
    } else {
        ReturnErrorOnFailure(err);
    }
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, length, label));
    return SetUserLabelLength(endpoint, length + 1);
}

} // namespace DeviceLayer

namespace Credentials {

void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) {
    Install(gAttestationCredentials, provider);
}
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() { return gAttestationCredentials; }

} // namespace Credentials
} // namespace chip
