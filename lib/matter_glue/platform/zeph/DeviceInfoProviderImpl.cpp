// Device info lists.
#include "DeviceInfoProviderImpl.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "matter/core/CHIPMem.h"

namespace chip::DeviceLayer {
namespace {

constexpr const char* kSupportedLocales[] = {"en-US", "zh-CN", "ru-RU"};
constexpr size_t kSupportedLocalesCount = sizeof(kSupportedLocales) / sizeof(kSupportedLocales[0]);

// The few TLV elements a label entry holds (anonymous structure, two context-tagged UTF-8
// strings with a one-byte length, end of container).
constexpr uint8_t kTlvStructure = 0x15;
constexpr uint8_t kTlvContextUtf8OneByteLength = 0x2C;
constexpr uint8_t kTlvEndOfContainer = 0x18;
constexpr uint8_t kTagLabel = 0;
constexpr uint8_t kTagValue = 1;

static_assert(1 + 2 * (3 + DeviceInfoProviderImpl::kMaxLabelNameLength) + 1 <= DeviceInfoProviderImpl::kUserLabelTLVMaxSize);

// Positions run from 0 to the list index type's largest value.
constexpr size_t kMaxUserLabelCount = size_t(UINT16_MAX) + 1;

using Key = char[PersistentStorageDelegate::kKeyLengthMax + 1];

void CountKey(Key& key, EndpointId endpoint) { snprintf(key, sizeof(Key), "g/userlbl/%x", unsigned(endpoint)); }

void LabelKey(Key& key, EndpointId endpoint, size_t index) {
    snprintf(key, sizeof(Key), "g/userlbl/%x/%lx", unsigned(endpoint), (unsigned long)index);
}

size_t EncodeUserLabel(CharSpan name, CharSpan value, uint8_t (&out)[DeviceInfoProviderImpl::kUserLabelTLVMaxSize]) {
    size_t at = 0;
    out[at++] = kTlvStructure;
    for(const auto& [tag, text] : {std::pair{kTagLabel, name}, std::pair{kTagValue, value}}) {
        out[at++] = kTlvContextUtf8OneByteLength;
        out[at++] = tag;
        out[at++] = uint8_t(text.size());
        if(!text.empty()) memcpy(out + at, text.data(), text.size());
        at += text.size();
    }
    out[at++] = kTlvEndOfContainer;
    return at;
}

// A stored entry into the two texts; false for anything but one name and one value of at most
// 16 bytes in one structure.
bool DecodeUserLabel(const uint8_t* data, size_t size, char* name, char* value) {
    size_t at = 0;
    if(size < 1 || data[at++] != kTlvStructure) return false;
    bool seen[2] = {false, false};
    for(;;) {
        if(at >= size) return false;
        const uint8_t control = data[at++];
        if(control == kTlvEndOfContainer) break;
        if(control != kTlvContextUtf8OneByteLength || size - at < 2) return false;
        const uint8_t tag = data[at++];
        const uint8_t length = data[at++];
        if(tag > kTagValue || seen[tag] || size - at < length) return false;
        if(length > (tag == kTagLabel ? DeviceInfoProviderImpl::kMaxLabelNameLength
                                      : DeviceInfoProviderImpl::kMaxLabelValueLength)) {
            return false;
        }
        char* text = tag == kTagLabel ? name : value;
        memcpy(text, data + at, length);
        text[length] = '\0';
        at += length;
        seen[tag] = true;
    }
    return at == size && seen[kTagLabel] && seen[kTagValue];
}

class NoFixedLabels final : public DeviceInfoProvider::FixedLabelIterator {
public:
    size_t Count() override { return 0; }
    bool Next(DeviceInfoProvider::FixedLabelType&) override { return false; }
    void Release() override { Platform::Delete(this); }
};

class SupportedLocalesIteratorImpl final : public DeviceInfoProvider::SupportedLocalesIterator {
public:
    size_t Count() override { return kSupportedLocalesCount; }
    bool Next(CharSpan& output) override {
        if(mIndex >= kSupportedLocalesCount) return false;
        const char* locale = kSupportedLocales[mIndex++];
        const size_t length = strnlen(locale, DeviceInfoProviderImpl::kMaxActiveLocaleLength);
        memcpy(mLocale, locale, length);
        mLocale[length] = '\0';
        output = CharSpan(mLocale, length);
        return true;
    }
    void Release() override { Platform::Delete(this); }

private:
    size_t mIndex = 0;
    char mLocale[DeviceInfoProviderImpl::kMaxActiveLocaleLength + 1] = {};
};

class SupportedCalendarTypesIteratorImpl final : public DeviceInfoProvider::SupportedCalendarTypesIterator {
public:
    size_t Count() override { return 1; }
    bool Next(DeviceInfoProvider::CalendarType& output) override {
        if(mDone) return false;
        mDone = true;
        output = DeviceInfoProvider::CalendarType::kGregorian;
        return true;
    }
    void Release() override { Platform::Delete(this); }

private:
    bool mDone = false;
};

} // namespace

class DeviceInfoProviderImpl::UserLabelIteratorImpl final : public UserLabelIterator {
public:
    UserLabelIteratorImpl(DeviceInfoProviderImpl& provider, EndpointId endpoint)
        : mProvider(provider), mEndpoint(endpoint) {
        if(mProvider.GetUserLabelLength(mEndpoint, mTotal) != CHIP_NO_ERROR) mTotal = 0;
    }
    size_t Count() override { return mTotal; }
    bool Next(UserLabelType& output) override {
        if(mIndex >= mTotal) return false;
        if(mProvider.GetUserLabelAt(mEndpoint, mIndex, mName, mValue) != CHIP_NO_ERROR) {
            mIndex = mTotal;
            return false;
        }
        mIndex++;
        output.label = CharSpanFromCString(mName);
        output.value = CharSpanFromCString(mValue);
        return true;
    }
    void Release() override { Platform::Delete(this); }

private:
    DeviceInfoProviderImpl& mProvider;
    EndpointId mEndpoint;
    size_t mIndex = 0;
    size_t mTotal = 0;
    char mName[kMaxLabelNameLength + 1] = {};
    char mValue[kMaxLabelValueLength + 1] = {};
};

DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(EndpointId) {
    return Platform::New<NoFixedLabels>();
}

DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(EndpointId endpoint) {
    return Platform::New<UserLabelIteratorImpl>(*this, endpoint);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
    return Platform::New<SupportedLocalesIteratorImpl>();
}

DeviceInfoProvider::SupportedCalendarTypesIterator* DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
    return Platform::New<SupportedCalendarTypesIteratorImpl>();
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t val) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(val <= kMaxUserLabelCount, CHIP_ERROR_INVALID_ARGUMENT);
    Key key;
    CountKey(key, endpoint);
    const uint8_t bytes[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16), uint8_t(val >> 24)};
    return mStorage->SyncSetKeyValue(key, bytes, sizeof(bytes));
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& val) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    Key key;
    CountKey(key, endpoint);
    uint8_t bytes[4] = {};
    uint16_t size = sizeof(bytes);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, bytes, size));
    VerifyOrReturnError(size == sizeof(bytes), CHIP_ERROR_INVALID_INTEGER_VALUE);
    const size_t count = size_t(bytes[0]) | size_t(bytes[1]) << 8 | size_t(bytes[2]) << 16 | size_t(bytes[3]) << 24;
    VerifyOrReturnError(count <= kMaxUserLabelCount, CHIP_ERROR_INVALID_INTEGER_VALUE);
    val = count;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT16_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(userLabel.label.size() <= kMaxLabelNameLength && userLabel.value.size() <= kMaxLabelValueLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t entry[kUserLabelTLVMaxSize];
    const size_t size = EncodeUserLabel(userLabel.label, userLabel.value, entry);
    Key key;
    LabelKey(key, endpoint, index);
    return mStorage->SyncSetKeyValue(key, entry, uint16_t(size));
}

CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT16_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    Key key;
    LabelKey(key, endpoint, index);
    return mStorage->SyncDeleteKeyValue(key);
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelAt(EndpointId endpoint, size_t index, char* name, char* value) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT16_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    Key key;
    LabelKey(key, endpoint, index);
    uint8_t entry[kUserLabelTLVMaxSize];
    uint16_t size = sizeof(entry);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, entry, size));
    VerifyOrReturnError(size <= sizeof(entry) && DecodeUserLabel(entry, size, name, value), CHIP_ERROR_INVALID_TLV_ELEMENT);
    return CHIP_NO_ERROR;
}

namespace ZEPH {

DeviceInfoProviderImpl& GetDeviceInfoProvider() {
    static DeviceInfoProviderImpl provider;
    return provider;
}

} // namespace ZEPH
} // namespace chip::DeviceLayer
