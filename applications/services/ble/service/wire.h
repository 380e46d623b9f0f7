// The BLE channel's wire format (intercom channel 5), one definition for the firmware and the
// host tools: the 12-byte frame header, System and Service commands, the service data pack,
// the status record, and the bond's records as the flash store keeps them.
//
// Header-only and free of the runtime: it neither allocates nor prints. Multi-byte fields are
// little-endian on the wire; read and write them through ble_wire_le16/ble_wire_le32.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

enum BleIntercomFrameSource : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
};

enum BleIntercomFrameType : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
};

// The `command` of System frames.
enum BleSystemCommand : uint8_t {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandEnable = 2,
    BleCommandDisable = 3,
    BleCommandGetStatus = 4,
    BleCommandSetStatus = 5, // sent by the firmware only: the status report
    BleCommandForgetPairing = 6,
    BleCommandSetDeviceName = 7,
    BleCommandCount = 8,
};

// The `command` of Service frames.
enum BleServiceCommandEnum : uint8_t {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandRun = 2,
    BleServiceCommandUpdate = 3,
    BleServiceCommandCount = 4,
};

enum BleServiceStatus : uint8_t {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
    BleServiceStatusCount = 7,
};

enum BleServiceIndex : uint8_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
    BleServiceIndexCount = 5,
};

constexpr uint16_t ble_wire_le16(uint16_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return uint16_t((value >> 8) | (value << 8));
    }
}

constexpr uint32_t ble_wire_le32(uint32_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
    }
}

struct __attribute__((packed)) BleIntercomFrameHeader {
    uint8_t source;     // BleIntercomFrameSource
    uint8_t frame_type; // BleIntercomFrameType
    uint8_t command;    // BleSystemCommand or BleServiceCommandEnum
    uint8_t padding0;
    uint16_t service_index; // BleServiceIndex, Service frames
    uint8_t result;         // bool; true in every Service request from the host
    uint8_t padding1;
    uint32_t data_size; // data bytes behind the header
};
static_assert(sizeof(BleIntercomFrameHeader) == 12);
static_assert(offsetof(BleIntercomFrameHeader, source) == 0);
static_assert(offsetof(BleIntercomFrameHeader, frame_type) == 1);
static_assert(offsetof(BleIntercomFrameHeader, command) == 2);
static_assert(offsetof(BleIntercomFrameHeader, padding0) == 3);
static_assert(offsetof(BleIntercomFrameHeader, service_index) == 4);
static_assert(offsetof(BleIntercomFrameHeader, result) == 6);
static_assert(offsetof(BleIntercomFrameHeader, padding1) == 7);
static_assert(offsetof(BleIntercomFrameHeader, data_size) == 8);

constexpr size_t BLE_INTERCOM_HEADER_SIZE = sizeof(BleIntercomFrameHeader);
// A frame from the host is shorter than this, header included.
constexpr size_t BLE_INTERCOM_FRAME_MAX = 500;
constexpr size_t BLE_INTERCOM_DATA_MAX = BLE_INTERCOM_FRAME_MAX - BLE_INTERCOM_HEADER_SIZE - 1; // 487

// One System frame, as the firmware's mailbox holds it.
struct __attribute__((packed)) BleIntercomFrameGeneric {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_INTERCOM_FRAME_MAX - BLE_INTERCOM_HEADER_SIZE];
};
static_assert(sizeof(BleIntercomFrameGeneric) == BLE_INTERCOM_FRAME_MAX);
static_assert(offsetof(BleIntercomFrameGeneric, data) == 12);

constexpr size_t BLE_ADDRESS_TEXT_SIZE = 18; // "XX:XX:XX:XX:XX:XX" and a NUL

// The data of GetStatus answers and of status reports.
struct __attribute__((packed)) BleState {
    uint8_t status;                                    // BleServiceStatus
    char remote_device_address[BLE_ADDRESS_TEXT_SIZE]; // all zero without a peer
};
static_assert(sizeof(BleState) == 19);
static_assert(offsetof(BleState, status) == 0);
static_assert(offsetof(BleState, remote_device_address) == 1);

// Service data pack: a count, then entries {index, size, size value bytes} with no padding.
struct __attribute__((packed)) BleIntercomServiceData {
    uint8_t char_count;
};
static_assert(sizeof(BleIntercomServiceData) == 1);

struct __attribute__((packed)) BleCharacteristicData {
    uint8_t index; // the characteristic's intercom_index
    uint8_t data_size;
    // data_size value bytes follow
};
static_assert(sizeof(BleCharacteristicData) == 2);
static_assert(offsetof(BleCharacteristicData, index) == 0);
static_assert(offsetof(BleCharacteristicData, data_size) == 1);

struct BleWirePackEntry {
    uint8_t index;
    uint8_t data_size;
    const uint8_t* data;
};

// Walks the `char_count` entries of a pack of `size` bytes, calling visit(entry) for each;
// bytes after the last entry are ignored. False, before any visit, when the pack is empty or
// an entry runs past its end.
template <typename Visit>
constexpr bool ble_wire_pack_for_each(const uint8_t* pack, size_t size, Visit&& visit) {
    if(size < sizeof(BleIntercomServiceData)) return false;
    const size_t count = pack[0];
    size_t at = 1;
    for(size_t i = 0; i < count; i++) {
        if(size - at < sizeof(BleCharacteristicData)) return false;
        const size_t entry_size = pack[at + 1];
        if(size - at - sizeof(BleCharacteristicData) < entry_size) return false;
        at += sizeof(BleCharacteristicData) + entry_size;
    }
    at = 1;
    for(size_t i = 0; i < count; i++) {
        BleWirePackEntry entry{pack[at], pack[at + 1], pack + at + 2};
        visit(entry);
        at += sizeof(BleCharacteristicData) + entry.data_size;
    }
    return true;
}

// The bond, stored in the flash store under BLE_SECURITY_NVM_KEY exactly as laid out here:
// the radio's security-keys record, then its encryption-enabled record.
constexpr uint32_t BLE_SECURITY_NVM_KEY = 0x10001;

struct __attribute__((packed)) BleSecurityKeysRecord {
    uint8_t dev_addr[6];   // peer address at pairing
    uint8_t local_irk[16]; // all zero: no bond
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[6];
    uint8_t dev_addr_type;
};
static_assert(sizeof(BleSecurityKeysRecord) == 80);
static_assert(offsetof(BleSecurityKeysRecord, dev_addr) == 0);
static_assert(offsetof(BleSecurityKeysRecord, local_irk) == 6);
static_assert(offsetof(BleSecurityKeysRecord, remote_irk) == 22);
static_assert(offsetof(BleSecurityKeysRecord, remote_ediv) == 38);
static_assert(offsetof(BleSecurityKeysRecord, remote_rand) == 40);
static_assert(offsetof(BleSecurityKeysRecord, remote_ltk) == 56);
static_assert(offsetof(BleSecurityKeysRecord, Identity_addr_type) == 72);
static_assert(offsetof(BleSecurityKeysRecord, Identity_addr) == 73);
static_assert(offsetof(BleSecurityKeysRecord, dev_addr_type) == 79);

struct __attribute__((packed)) BleEncryptionRecord {
    uint8_t dev_addr[6];
    uint8_t enabled;
    uint8_t sc_enable; // LE Secure Connections were used
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16]; // the long-term key given to the peer
    uint8_t dev_addr_type;
    uint8_t padding;
};
static_assert(sizeof(BleEncryptionRecord) == 36);
static_assert(offsetof(BleEncryptionRecord, dev_addr) == 0);
static_assert(offsetof(BleEncryptionRecord, enabled) == 6);
static_assert(offsetof(BleEncryptionRecord, sc_enable) == 7);
static_assert(offsetof(BleEncryptionRecord, localediv) == 8);
static_assert(offsetof(BleEncryptionRecord, localrand) == 10);
static_assert(offsetof(BleEncryptionRecord, localltk) == 18);
static_assert(offsetof(BleEncryptionRecord, dev_addr_type) == 34);
static_assert(offsetof(BleEncryptionRecord, padding) == 35);

struct __attribute__((packed)) BleSecurityData {
    BleSecurityKeysRecord irk;
    BleEncryptionRecord ltk;
};
static_assert(sizeof(BleSecurityData) == 116);
static_assert(offsetof(BleSecurityData, irk) == 0);
static_assert(offsetof(BleSecurityData, ltk) == 80);

// The text form of a 6-byte address as the radio holds it (least significant byte first):
// "XX:XX:XX:XX:XX:XX", most significant first, upper case, NUL-terminated.
constexpr void ble_wire_address_text(const uint8_t address[6], char text[BLE_ADDRESS_TEXT_SIZE]) {
    constexpr char HEX[] = "0123456789ABCDEF";
    for(int i = 0; i < 6; i++) {
        const uint8_t byte = address[5 - i];
        text[i * 3] = HEX[byte >> 4];
        text[i * 3 + 1] = HEX[byte & 0xF];
        text[i * 3 + 2] = i < 5 ? ':' : '\0';
    }
}
