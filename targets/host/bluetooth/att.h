// The attribute protocol (ATT) over an LE link: its PDUs as they cross the air, with their
// opcodes and error codes, for both the server (the network processor) and the client (the
// simulated central). Multi-byte fields are little-endian; UUIDs are 2 or 16 bytes, least
// significant byte first, as ATT carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opcodes.
enum AttOpcode : uint8_t {
    AttOpErrorResponse = 0x01,
    AttOpExchangeMtuRequest = 0x02,
    AttOpExchangeMtuResponse = 0x03,
    AttOpFindInformationRequest = 0x04,
    AttOpFindInformationResponse = 0x05,
    AttOpFindByTypeValueRequest = 0x06,
    AttOpFindByTypeValueResponse = 0x07,
    AttOpReadByTypeRequest = 0x08,
    AttOpReadByTypeResponse = 0x09,
    AttOpReadRequest = 0x0A,
    AttOpReadResponse = 0x0B,
    AttOpReadBlobRequest = 0x0C,
    AttOpReadBlobResponse = 0x0D,
    AttOpReadMultipleRequest = 0x0E,
    AttOpReadMultipleResponse = 0x0F,
    AttOpReadByGroupTypeRequest = 0x10,
    AttOpReadByGroupTypeResponse = 0x11,
    AttOpWriteRequest = 0x12,
    AttOpWriteResponse = 0x13,
    AttOpPrepareWriteRequest = 0x16,
    AttOpPrepareWriteResponse = 0x17,
    AttOpExecuteWriteRequest = 0x18,
    AttOpExecuteWriteResponse = 0x19,
    AttOpHandleValueNotification = 0x1B,
    AttOpHandleValueIndication = 0x1D,
    AttOpHandleValueConfirmation = 0x1E,
    AttOpWriteCommand = 0x52,
    AttOpSignedWriteCommand = 0xD2,
};
// Bit 6 of an opcode: a command (no response, never an error response).
constexpr uint8_t ATT_OPCODE_COMMAND_FLAG = 0x40;

// Error codes of the Error Response.
enum AttError : uint8_t {
    AttErrorInvalidHandle = 0x01,
    AttErrorReadNotPermitted = 0x02,
    AttErrorWriteNotPermitted = 0x03,
    AttErrorInvalidPdu = 0x04,
    AttErrorInsufficientAuthentication = 0x05,
    AttErrorRequestNotSupported = 0x06,
    AttErrorInvalidOffset = 0x07,
    AttErrorInsufficientAuthorization = 0x08,
    AttErrorPrepareQueueFull = 0x09,
    AttErrorAttributeNotFound = 0x0A,
    AttErrorAttributeNotLong = 0x0B,
    AttErrorInsufficientEncryptionKeySize = 0x0C,
    AttErrorInvalidAttributeValueLength = 0x0D,
    AttErrorUnlikely = 0x0E,
    AttErrorInsufficientEncryption = 0x0F,
    AttErrorUnsupportedGroupType = 0x10,
    AttErrorInsufficientResources = 0x11,
    AttErrorValueNotAllowed = 0x13,
};

constexpr uint16_t ATT_DEFAULT_MTU = 23;
constexpr uint16_t ATT_MAX_MTU = 517;
constexpr size_t ATT_MAX_VALUE = 512; // the longest attribute value
constexpr uint32_t ATT_TRANSACTION_TIMEOUT_MS = 30000;

// Attribute types of GATT that ATT requests name.
constexpr uint16_t ATT_TYPE_PRIMARY_SERVICE = 0x2800;
constexpr uint16_t ATT_TYPE_SECONDARY_SERVICE = 0x2801;
constexpr uint16_t ATT_TYPE_CHARACTERISTIC = 0x2803;
constexpr uint16_t ATT_TYPE_CCCD = 0x2902;

// Fixed parts of the PDUs, as on the air.
struct __attribute__((packed)) AttErrorResponsePdu {
    uint8_t opcode;
    uint8_t request_opcode;
    uint8_t handle[2];
    uint8_t error;
};
static_assert(sizeof(AttErrorResponsePdu) == 5);
static_assert(offsetof(AttErrorResponsePdu, handle) == 2 && offsetof(AttErrorResponsePdu, error) == 4);

struct __attribute__((packed)) AttMtuPdu { // Exchange MTU Request and Response
    uint8_t opcode;
    uint8_t mtu[2];
};
static_assert(sizeof(AttMtuPdu) == 3 && offsetof(AttMtuPdu, mtu) == 1);

struct __attribute__((packed)) AttRangePdu { // Find Information; the head of Find By Type Value, Read By (Group) Type
    uint8_t opcode;
    uint8_t start[2];
    uint8_t end[2];
};
static_assert(sizeof(AttRangePdu) == 5 && offsetof(AttRangePdu, start) == 1 && offsetof(AttRangePdu, end) == 3);

struct __attribute__((packed)) AttHandlePdu { // the head of Read, Write, Notification, Indication
    uint8_t opcode;
    uint8_t handle[2];
};
static_assert(sizeof(AttHandlePdu) == 3 && offsetof(AttHandlePdu, handle) == 1);

struct __attribute__((packed)) AttReadBlobPdu {
    uint8_t opcode;
    uint8_t handle[2];
    uint8_t offset[2];
};
static_assert(sizeof(AttReadBlobPdu) == 5 && offsetof(AttReadBlobPdu, offset) == 3);

// Find Information Response formats.
constexpr uint8_t ATT_FORMAT_UUID16 = 0x01;
constexpr uint8_t ATT_FORMAT_UUID128 = 0x02;

struct AttUuid {
    uint8_t size = 0; // 2 or 16
    uint8_t bytes[16] = {};
    bool operator==(const AttUuid& other) const;
};
AttUuid att_uuid16(uint16_t value);
// From the canonical text order (the first byte is the most significant).
AttUuid att_uuid128_canonical(const uint8_t canonical[16]);
// "2A19" or "6E400001-B5A3-F393-E0A9-E50E24DCCA9E".
std::string att_uuid_text(const AttUuid& uuid);
// Parses either form; false when it is neither.
bool att_uuid_parse(const std::string& text, AttUuid* uuid);
// The 16-bit value, or 0 for a 128-bit UUID.
uint16_t att_uuid_value16(const AttUuid& uuid);

// One entry of the list responses.
struct AttInformation { // Find Information Response
    uint16_t handle;
    AttUuid type;
};
struct AttHandleRange { // Find By Type Value Response
    uint16_t found;
    uint16_t group_end;
};
struct AttAttributeData { // Read By Type (end unused) and Read By Group Type Responses
    uint16_t handle;
    uint16_t end;
    std::vector<uint8_t> value;
};

// Any PDU, decoded. Which fields hold what depends on `opcode`:
// - Error Response: request_opcode, handle, error.
// - Exchange MTU Request/Response: mtu.
// - Find Information Request, Read By Type Request, Read By Group Type Request: start, end
//   (and type for the last two); Find By Type Value Request: start, end, type (16-bit), value.
// - Find Information Response: information; Find By Type Value Response: ranges; Read By Type
//   and Read By Group Type Responses: data (every value of one length).
// - Read Request: handle; Read Blob Request: handle, offset; Read/Read Blob Response: value.
// - Write Request/Command, Notification, Indication: handle, value.
// - Write Response, Confirmation: nothing more. Other opcodes: value holds the parameters.
struct AttPdu {
    uint8_t opcode = 0;
    uint8_t request_opcode = 0;
    uint8_t error = 0;
    uint16_t handle = 0;
    uint16_t mtu = 0;
    uint16_t start = 0;
    uint16_t end = 0;
    uint16_t offset = 0;
    AttUuid type;
    std::vector<uint8_t> value;
    std::vector<AttInformation> information;
    std::vector<AttHandleRange> ranges;
    std::vector<AttAttributeData> data;
};

// False when the PDU is malformed for its opcode (too short, too long, an empty list, entries
// of uneven size, a UUID of a size ATT does not have). An opcode this codec does not know is
// decoded with its parameters in `value`.
bool att_decode(const uint8_t* pdu, size_t size, AttPdu* out);
bool att_decode(const std::vector<uint8_t>& pdu, AttPdu* out);

// The PDU on the air. The caller keeps it within the MTU (lists and values are sent as given).
std::vector<uint8_t> att_encode(const AttPdu& pdu);

// Short constructors for what both sides send most.
AttPdu att_error_response(uint8_t request_opcode, uint16_t handle, uint8_t error);
AttPdu att_handle_value(uint8_t opcode, uint16_t handle, std::vector<uint8_t> value);

const char* att_opcode_name(uint8_t opcode);
// "Attribute Not Found", ...; "Unknown error" for the others.
const char* att_error_name(uint8_t error);
