// Typed configuration objects on the storage service ("nvm").
#include "matter_glue/platform/zeph/SilabsConfig.h"

#include <cstring>

#include "nvm/nvm.h"
#include "vexo/core/record.h"

namespace chip::DeviceLayer::Internal {
namespace {

constexpr const char* kNvmRecord = "nvm";

Nvm* sNvm = nullptr;

Nvm* Store() { return sNvm; }

template <class T>
CHIP_ERROR ReadUnsigned(SilabsConfig::Key key, T& val) {
    size_t length = 0;
    if(!SilabsConfig::ValidConfigKey(key) || !nvm_exists(Store(), key, &length)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    VerifyOrReturnError(length == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t bytes[sizeof(T)];
    VerifyOrReturnError(nvm_read(Store(), key, bytes, sizeof(bytes)), CHIP_ERROR_INTERNAL);
    uint64_t value = 0;
    for(size_t i = 0; i < sizeof(T); i++) value |= uint64_t(bytes[i]) << (8 * i);
    val = static_cast<T>(value);
    return CHIP_NO_ERROR;
}

template <class T>
CHIP_ERROR WriteUnsigned(SilabsConfig::Key key, T val) {
    VerifyOrReturnError(SilabsConfig::ValidConfigKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t bytes[sizeof(T)];
    for(size_t i = 0; i < sizeof(T); i++) bytes[i] = static_cast<uint8_t>(uint64_t(val) >> (8 * i));
    VerifyOrReturnError(nvm_write(Store(), key, bytes, sizeof(bytes)), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

SilabsConfig::Key CounterKey(uint8_t counterIdx) { return SilabsConfig::kMinConfigKey_MatterCounter + counterIdx; }

} // namespace

CHIP_ERROR SilabsConfig::Init() {
    sNvm = static_cast<Nvm*>(vexo_record_open(kNvmRecord));
    return CHIP_NO_ERROR;
}

void SilabsConfig::ResetForTesting() { sNvm = nullptr; }

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t byte = 0;
    ReturnErrorOnFailure(ReadUnsigned(key, byte));
    val = byte != 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& val) { return ReadUnsigned(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& val) { return ReadUnsigned(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& val) { return ReadUnsigned(key, val); }

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool val) { return WriteUnsigned(key, uint8_t(val ? 1 : 0)); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t val) { return WriteUnsigned(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t val) { return WriteUnsigned(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t val) { return WriteUnsigned(key, val); }

CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    outLen = 0;
    size_t length = 0;
    if(!ValidConfigKey(key) || !nvm_exists(Store(), key, &length)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    VerifyOrReturnError(length > 0, CHIP_ERROR_INVALID_STRING_LENGTH);
    if(buf == nullptr) {
        if(length > 1) {
            outLen = length;
            return CHIP_NO_ERROR;
        }
        uint8_t byte = 0;
        VerifyOrReturnError(nvm_read(Store(), key, &byte, 1), CHIP_ERROR_INTERNAL);
        outLen = byte == 0 ? 0 : 1;
        return CHIP_NO_ERROR;
    }
    // Room for the terminator too.
    VerifyOrReturnError(length < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    VerifyOrReturnError(nvm_read(Store(), key, buf, length), CHIP_ERROR_INTERNAL);
    outLen = (length == 1 && buf[0] == '\0') ? 0 : length;
    buf[outLen] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    if(str == nullptr) return CHIP_NO_ERROR;
    if(strLen == 0) strLen = strlen(str);
    // An empty string is stored as one zero byte (its terminator).
    VerifyOrReturnError(nvm_write(Store(), key, str, strLen == 0 ? 1 : strLen), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen, size_t offset) {
    outLen = 0;
    size_t length = 0;
    if(!ValidConfigKey(key) || !nvm_exists(Store(), key, &length)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    if(buf == nullptr) return CHIP_NO_ERROR;
    // An offset past the end would make the rest's length wrap around.
    VerifyOrReturnError(offset <= length, CHIP_ERROR_INVALID_ARGUMENT);
    size_t remaining = length - offset;
    size_t count = remaining <= bufSize ? remaining : bufSize;
    if(count > 0) VerifyOrReturnError(nvm_read_partial(Store(), key, buf, offset, count), CHIP_ERROR_INTERNAL);
    outLen = count;
    return remaining <= bufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    VerifyOrReturnError(data != nullptr || dataLen == 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(nvm_write(Store(), key, data, dataLen), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val) {
    Key key = CounterKey(counterIdx);
    if(!nvm_exists(Store(), key, nullptr)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    VerifyOrReturnError(nvm_read_counter(Store(), key, &val), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counterIdx, uint32_t val) {
    VerifyOrReturnError(nvm_write_counter(Store(), CounterKey(counterIdx), val), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
    if(!nvm_exists(Store(), key, nullptr)) return CHIP_NO_ERROR;
    VerifyOrReturnError(nvm_delete(Store(), key), CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

bool SilabsConfig::ConfigValueExists(Key key) { return nvm_exists(Store(), key, nullptr); }

bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) { return nvm_exists(Store(), key, &dataLen); }

CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    for(Key key = kMinConfigKey_MatterConfig; key <= kMaxConfigKey_MatterConfig; key++) {
        ReturnErrorOnFailure(ClearConfigValue(key));
    }
    return CHIP_NO_ERROR;
}

bool SilabsConfig::ValidConfigKey(Key key) {
    return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000;
}

} // namespace chip::DeviceLayer::Internal
