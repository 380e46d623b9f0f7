// Error values of the Matter stack. A value is a range (top byte) and a code (low 24 bits);
// the core range is 0, so core errors compare equal to their plain numbers (0x19, 0x2F ...).
#pragma once

#include <cstdint>

namespace chip {

class [[nodiscard]] ChipError {
public:
    enum class Range : uint8_t {
        kSDK = 0x0,      // the stack's own codes, the device layer's among them (0x2xx)
        kPlatform = 0x1, // the runtime's status words, low 24 bits
        kLwIP = 0x3,
        kMbedTLS = 0x4,
        kIMGlobalStatus = 0x5, // an interaction-model status carried as an error
    };
    using StorageType = uint32_t;

    constexpr ChipError() : mValue(0) {}
    constexpr explicit ChipError(StorageType value) : mValue(value) {}
    constexpr ChipError(Range range, StorageType code) : mValue((StorageType(range) << 24) | (code & 0xFFFFFF)) {}

    constexpr StorageType AsInteger() const { return mValue; }
    constexpr bool IsSuccess() const { return mValue == 0; }
    constexpr Range GetRange() const { return Range(mValue >> 24); }
    constexpr StorageType GetValue() const { return mValue & 0xFFFFFF; }
    constexpr bool IsRange(Range range) const { return GetRange() == range; }
    constexpr bool operator==(const ChipError& other) const { return mValue == other.mValue; }
    constexpr bool operator!=(const ChipError& other) const { return mValue != other.mValue; }

    // "0x%lx"-style text with the error's name where the stack knows it ("0000002F (invalid argument)");
    // the returned text lives in a per-call static buffer, for logging only.
    const char* AsString() const;
    // Alias of AsString() for callers that log with "%" CHIP_ERROR_FORMAT.
    const char* Format() const { return AsString(); }

private:
    StorageType mValue;
};

using CHIP_ERROR = ChipError;

constexpr ChipError CHIP_CORE_ERROR(uint32_t code) { return ChipError(ChipError::Range::kSDK, code); }

// Stops the system after logging what failed: a broken contract inside the stack, never an
// answer to outside input.
[[noreturn]] void Die(const char* what);

} // namespace chip

#define CHIP_ERROR_FORMAT "s"

// clang-format off
#define CHIP_NO_ERROR                                chip::ChipError(0)
// Values fixed by what the platform layer and the service report (see docs/matter.md).
#define CHIP_ERROR_INCORRECT_STATE                   chip::CHIP_CORE_ERROR(0x03)
#define CHIP_ERROR_NO_MEMORY                         chip::CHIP_CORE_ERROR(0x0B)
#define CHIP_ERROR_INTEGRITY_CHECK_FAILED            chip::CHIP_CORE_ERROR(0x13)
#define CHIP_ERROR_BUFFER_TOO_SMALL                  chip::CHIP_CORE_ERROR(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID                  chip::CHIP_CORE_ERROR(0x1A)
#define CHIP_ERROR_INVALID_STRING_LENGTH             chip::CHIP_CORE_ERROR(0x1E)
#define CHIP_ERROR_NOT_IMPLEMENTED                   chip::CHIP_CORE_ERROR(0x2D)
#define CHIP_ERROR_INVALID_ARGUMENT                  chip::CHIP_CORE_ERROR(0x2F)
#define CHIP_ERROR_TIMEOUT                           chip::CHIP_CORE_ERROR(0x32)
#define CHIP_ERROR_CERT_NOT_FOUND                    chip::CHIP_CORE_ERROR(0x53)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE          chip::CHIP_CORE_ERROR(0x6C)
#define CHIP_ERROR_NOT_FOUND                         chip::CHIP_CORE_ERROR(0x73)
#define CHIP_ERROR_INVALID_INTEGER_VALUE             chip::CHIP_CORE_ERROR(0x8F)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED          chip::CHIP_CORE_ERROR(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND chip::CHIP_CORE_ERROR(0xA0)
#define CHIP_ERROR_INTERNAL                          chip::CHIP_CORE_ERROR(0xAC)
#define CHIP_ERROR_WRITE_FAILED                      chip::CHIP_CORE_ERROR(0xAF)
#define CHIP_ERROR_REAL_TIME_NOT_SYNCED              chip::CHIP_CORE_ERROR(0xBF)
// "Not provided" answers of the diagnostic data provider.
#define CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER chip::CHIP_CORE_ERROR(0x86)
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND           chip::CHIP_CORE_ERROR(0x201)

// The stack's other errors. Numbers chosen here; none of them crosses a wire.
#define CHIP_ERROR_SENDING_BLOCKED                   chip::CHIP_CORE_ERROR(0x01)
#define CHIP_ERROR_CONNECTION_ABORTED                chip::CHIP_CORE_ERROR(0x02)
#define CHIP_ERROR_MESSAGE_TOO_LONG                  chip::CHIP_CORE_ERROR(0x04)
#define CHIP_ERROR_UNSUPPORTED_EXCHANGE_VERSION      chip::CHIP_CORE_ERROR(0x05)
#define CHIP_ERROR_TOO_MANY_UNSOLICITED_MESSAGE_HANDLERS chip::CHIP_CORE_ERROR(0x06)
#define CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER    chip::CHIP_CORE_ERROR(0x07)
#define CHIP_ERROR_NO_CONNECTION_HANDLER             chip::CHIP_CORE_ERROR(0x08)
#define CHIP_ERROR_TOO_MANY_PEER_NODES               chip::CHIP_CORE_ERROR(0x09)
#define CHIP_ERROR_SENTINEL                          chip::CHIP_CORE_ERROR(0x0A)
#define CHIP_ERROR_INVALID_MESSAGE_LENGTH            chip::CHIP_CORE_ERROR(0x0C)
#define CHIP_ERROR_MESSAGE_INCOMPLETE                chip::CHIP_CORE_ERROR(0x0D)
#define CHIP_ERROR_DATA_NOT_ALIGNED                  chip::CHIP_CORE_ERROR(0x0E)
#define CHIP_ERROR_UNKNOWN_KEY_TYPE                  chip::CHIP_CORE_ERROR(0x0F)
#define CHIP_ERROR_KEY_NOT_FOUND                     chip::CHIP_CORE_ERROR(0x10)
#define CHIP_ERROR_WRONG_ENCRYPTION_TYPE             chip::CHIP_CORE_ERROR(0x11)
#define CHIP_ERROR_INVALID_UTF8                      chip::CHIP_CORE_ERROR(0x12)
#define CHIP_ERROR_INVALID_SIGNATURE                 chip::CHIP_CORE_ERROR(0x14)
#define CHIP_ERROR_INVALID_TLV_CHAR_STRING           chip::CHIP_CORE_ERROR(0x15)
#define CHIP_ERROR_LIT_SUBSCRIBE_INACTIVE_TIMEOUT    chip::CHIP_CORE_ERROR(0x16)
#define CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE        chip::CHIP_CORE_ERROR(0x17)
#define CHIP_ERROR_INVALID_MESSAGE_TYPE              chip::CHIP_CORE_ERROR(0x18)
#define CHIP_ERROR_WRONG_KEY_TYPE                    chip::CHIP_CORE_ERROR(0x1B)
#define CHIP_ERROR_WELL_UNINITIALIZED                chip::CHIP_CORE_ERROR(0x1C)
#define CHIP_ERROR_WELL_EMPTY                        chip::CHIP_CORE_ERROR(0x1D)
#define CHIP_ERROR_INVALID_LIST_LENGTH               chip::CHIP_CORE_ERROR(0x1F)
#define CHIP_ERROR_FAILED_DEVICE_ATTESTATION         chip::CHIP_CORE_ERROR(0x20)
#define CHIP_ERROR_END_OF_TLV                        chip::CHIP_CORE_ERROR(0x21)
#define CHIP_ERROR_TLV_UNDERRUN                      chip::CHIP_CORE_ERROR(0x22)
#define CHIP_ERROR_INVALID_TLV_ELEMENT               chip::CHIP_CORE_ERROR(0x23)
#define CHIP_ERROR_INVALID_TLV_TAG                   chip::CHIP_CORE_ERROR(0x24)
#define CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG          chip::CHIP_CORE_ERROR(0x25)
#define CHIP_ERROR_WRONG_TLV_TYPE                    chip::CHIP_CORE_ERROR(0x26)
#define CHIP_ERROR_TLV_CONTAINER_OPEN                chip::CHIP_CORE_ERROR(0x27)
#define CHIP_ERROR_INVALID_TRANSFER_MODE             chip::CHIP_CORE_ERROR(0x28)
#define CHIP_ERROR_INVALID_PROFILE_ID                chip::CHIP_CORE_ERROR(0x29)
#define CHIP_ERROR_INVALID_MESSAGE_FLAG              chip::CHIP_CORE_ERROR(0x2A)
#define CHIP_ERROR_UNEXPECTED_TLV_ELEMENT            chip::CHIP_CORE_ERROR(0x2B)
#define CHIP_ERROR_TLV_TAG_NOT_FOUND                 chip::CHIP_CORE_ERROR(0x2C)
#define CHIP_ERROR_INVALID_ADDRESS                   chip::CHIP_CORE_ERROR(0x2E)
#define CHIP_ERROR_INVALID_PATH_LIST                 chip::CHIP_CORE_ERROR(0x30)
#define CHIP_ERROR_INVALID_DATA_LIST                 chip::CHIP_CORE_ERROR(0x31)
#define CHIP_ERROR_INVALID_DEVICE_DESCRIPTOR         chip::CHIP_CORE_ERROR(0x33)
#define CHIP_ERROR_INVALID_PASE_PARAMETER            chip::CHIP_CORE_ERROR(0x38)
#define CHIP_ERROR_INVALID_USE_OF_SESSION_KEY        chip::CHIP_CORE_ERROR(0x3B)
#define CHIP_ERROR_CONNECTION_CLOSED_UNEXPECTEDLY    chip::CHIP_CORE_ERROR(0x3C)
#define CHIP_ERROR_MISSING_TLV_ELEMENT               chip::CHIP_CORE_ERROR(0x3D)
#define CHIP_ERROR_RANDOM_DATA_UNAVAILABLE           chip::CHIP_CORE_ERROR(0x3E)
#define CHIP_ERROR_HOST_PORT_LIST_EMPTY              chip::CHIP_CORE_ERROR(0x41)
#define CHIP_ERROR_FORCED_RESET                      chip::CHIP_CORE_ERROR(0x45)
#define CHIP_ERROR_NO_ENDPOINT                       chip::CHIP_CORE_ERROR(0x46)
#define CHIP_ERROR_INVALID_DESTINATION_NODE_ID       chip::CHIP_CORE_ERROR(0x47)
#define CHIP_ERROR_NOT_CONNECTED                     chip::CHIP_CORE_ERROR(0x48)
#define CHIP_ERROR_CA_CERT_NOT_FOUND                 chip::CHIP_CORE_ERROR(0x4A)
#define CHIP_ERROR_CERT_PATH_LEN_CONSTRAINT_EXCEEDED chip::CHIP_CORE_ERROR(0x4B)
#define CHIP_ERROR_CERT_PATH_TOO_LONG                chip::CHIP_CORE_ERROR(0x4C)
#define CHIP_ERROR_CERT_USAGE_NOT_ALLOWED            chip::CHIP_CORE_ERROR(0x4D)
#define CHIP_ERROR_CERT_EXPIRED                      chip::CHIP_CORE_ERROR(0x4E)
#define CHIP_ERROR_CERT_NOT_VALID_YET                chip::CHIP_CORE_ERROR(0x4F)
#define CHIP_ERROR_UNSUPPORTED_CERT_FORMAT           chip::CHIP_CORE_ERROR(0x50)
#define CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE        chip::CHIP_CORE_ERROR(0x51)
#define CHIP_ERROR_CERT_NOT_TRUSTED                  chip::CHIP_CORE_ERROR(0x54)
#define CHIP_ERROR_INVALID_CASE_PARAMETER            chip::CHIP_CORE_ERROR(0x55)
#define CHIP_ERROR_CERT_LOAD_FAILED                  chip::CHIP_CORE_ERROR(0x56)
#define CHIP_ERROR_WRONG_CERT_DN                     chip::CHIP_CORE_ERROR(0x57)
#define CHIP_ERROR_INVALID_ACCESS_TOKEN              chip::CHIP_CORE_ERROR(0x58)
#define CHIP_ERROR_WRONG_NODE_ID                     chip::CHIP_CORE_ERROR(0x59)
#define CHIP_ERROR_RETRANSMIT_TIMEOUT                chip::CHIP_CORE_ERROR(0x5A)
#define CHIP_ERROR_INVALID_PUBLIC_KEY                chip::CHIP_CORE_ERROR(0x5B)
#define CHIP_ERROR_TOO_MANY_KEYS                     chip::CHIP_CORE_ERROR(0x5C)
#define CHIP_ERROR_INVALID_FABRIC_INDEX              chip::CHIP_CORE_ERROR(0x5D)
#define CHIP_ERROR_TOO_MANY_CONNECTIONS              chip::CHIP_CORE_ERROR(0x5E)
#define CHIP_ERROR_CANCELLED                         chip::CHIP_CORE_ERROR(0x5F)
#define CHIP_ERROR_MESSAGE_COUNTER_EXHAUSTED         chip::CHIP_CORE_ERROR(0x60)
#define CHIP_ERROR_FABRIC_EXISTS                     chip::CHIP_CORE_ERROR(0x61)
#define CHIP_ERROR_ENDPOINT_EXISTS                   chip::CHIP_CORE_ERROR(0x62)
#define CHIP_ERROR_WRONG_ENCRYPTION_TYPE_FROM_PEER   chip::CHIP_CORE_ERROR(0x63)
#define CHIP_ERROR_INVALID_KEY_ID                    chip::CHIP_CORE_ERROR(0x64)
#define CHIP_ERROR_INVALID_TIME                      chip::CHIP_CORE_ERROR(0x65)
#define CHIP_ERROR_SCHEMA_MISMATCH                   chip::CHIP_CORE_ERROR(0x66)
#define CHIP_ERROR_INVALID_INTEGER_RANGE             chip::CHIP_CORE_ERROR(0x67)
#define CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED        chip::CHIP_CORE_ERROR(0x68)
#define CHIP_ERROR_INVALID_PEER_ADDRESS              chip::CHIP_CORE_ERROR(0x69)
#define CHIP_ERROR_INVALID_FABRIC_ID                 chip::CHIP_CORE_ERROR(0x6A)
#define CHIP_ERROR_BUSY                              chip::CHIP_CORE_ERROR(0xDB)
#define CHIP_ERROR_IM_MALFORMED_ATTRIBUTE_PATH_IB    chip::CHIP_CORE_ERROR(0xC0)
#define CHIP_ERROR_IM_MALFORMED_COMMAND_PATH_IB      chip::CHIP_CORE_ERROR(0xC1)
#define CHIP_ERROR_IM_MALFORMED_EVENT_PATH_IB        chip::CHIP_CORE_ERROR(0xC2)
#define CHIP_ERROR_IM_MALFORMED_DATA_VERSION_FILTER_IB chip::CHIP_CORE_ERROR(0xC3)
#define CHIP_ERROR_IM_MALFORMED_REQUEST              chip::CHIP_CORE_ERROR(0xC4)
#define CHIP_ERROR_ACCESS_DENIED                     chip::CHIP_CORE_ERROR(0xC5)
#define CHIP_ERROR_INVALID_SUBSCRIPTION              chip::CHIP_CORE_ERROR(0xC6)
#define CHIP_ERROR_UNSOLICITED_MSG_NO_ORIGINATOR     chip::CHIP_CORE_ERROR(0xC7)
#define CHIP_ERROR_INCORRECT_STATE_PEER              chip::CHIP_CORE_ERROR(0xC8)
#define CHIP_ERROR_HANDLER_NOT_SET                   chip::CHIP_CORE_ERROR(0xC9)
#define CHIP_ERROR_IN_PROGRESS                       chip::CHIP_CORE_ERROR(0xCA)
#define CHIP_ERROR_NO_SHARED_TRUSTED_ROOT            chip::CHIP_CORE_ERROR(0xCB)
#define CHIP_ERROR_INVALID_SESSION                   chip::CHIP_CORE_ERROR(0xCC)
#define CHIP_ERROR_WRONG_CERT_TYPE                   chip::CHIP_CORE_ERROR(0xCD)
// clang-format on

// A platform (runtime) status as an error: range 1 in the top byte, the status's low 24 bits below.
#define CHIP_ERROR_PLATFORM(status) chip::ChipError(chip::ChipError::Range::kPlatform, uint32_t(status))

// Control-flow helpers used throughout the stack.
#define ReturnErrorOnFailure(expr)                                                                                     \
    do {                                                                                                               \
        chip::ChipError __err = (expr);                                                                                \
        if(!__err.IsSuccess()) return __err;                                                                           \
    } while(false)
#define VerifyOrReturnError(cond, err)                                                                                 \
    do {                                                                                                               \
        if(!(cond)) return (err);                                                                                      \
    } while(false)
#define VerifyOrReturn(cond, ...)                                                                                      \
    do {                                                                                                               \
        if(!(cond)) {                                                                                                  \
            __VA_ARGS__;                                                                                               \
            return;                                                                                                    \
        }                                                                                                              \
    } while(false)
#define VerifyOrReturnValue(cond, value, ...)                                                                          \
    do {                                                                                                               \
        if(!(cond)) {                                                                                                  \
            __VA_ARGS__;                                                                                               \
            return (value);                                                                                            \
        }                                                                                                              \
    } while(false)
#define SuccessOrExit(err_expr)                                                                                        \
    do {                                                                                                               \
        if(!(err_expr).IsSuccess()) goto exit;                                                                         \
    } while(false)
#define VerifyOrDie(cond)                                                                                              \
    do {                                                                                                               \
        if(!(cond)) chip::Die(#cond);                                                                                  \
    } while(false)
#define VerifyOrExit(cond, action)                                                                                     \
    do {                                                                                                               \
        if(!(cond)) {                                                                                                  \
            action;                                                                                                    \
            goto exit;                                                                                                 \
        }                                                                                                              \
    } while(false)
