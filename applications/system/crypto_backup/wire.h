// The crypto backup server's events on channel 6, both directions: exactly 524 bytes, a
// command, an address, a size and up to 512 bytes of the key area. Header-only, shared with
// the host tools.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

enum CryptoBackupCmd : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5, // positive acknowledgement
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF,
};

constexpr size_t CRYPTO_BACKUP_BLOCK_SIZE = 512;
constexpr uint32_t CRYPTO_BACKUP_AREA_SIZE = 20480;
constexpr uint32_t CRYPTO_BACKUP_BLOCKS = CRYPTO_BACKUP_AREA_SIZE / CRYPTO_BACKUP_BLOCK_SIZE;

// All fields little-endian.
struct __attribute__((packed)) CryptoBackupEvent {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    uint8_t data[CRYPTO_BACKUP_BLOCK_SIZE];
};
static_assert(sizeof(CryptoBackupEvent) == 524);
static_assert(offsetof(CryptoBackupEvent, cmd) == 0);
static_assert(offsetof(CryptoBackupEvent, address) == 4);
static_assert(offsetof(CryptoBackupEvent, data_size) == 8);
static_assert(offsetof(CryptoBackupEvent, data) == 12);

constexpr size_t CRYPTO_BACKUP_HEADER_SIZE = offsetof(CryptoBackupEvent, data);

constexpr uint32_t crypto_backup_le32(uint32_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
    }
}

inline CryptoBackupEvent crypto_backup_event(CryptoBackupCmd cmd, uint32_t address, const uint8_t* data,
                                             uint32_t data_size) {
    CryptoBackupEvent event{};
    event.cmd = crypto_backup_le32(cmd);
    event.address = crypto_backup_le32(address);
    event.data_size = crypto_backup_le32(data_size);
    if(data && data_size) memcpy(event.data, data, data_size < CRYPTO_BACKUP_BLOCK_SIZE ? data_size : CRYPTO_BACKUP_BLOCK_SIZE);
    return event;
}

// Reads the fields of a received payload of `size` bytes; the data behind them is whatever
// the payload carries (zero-filled past its end). False when the payload is shorter than the
// three fields.
inline bool crypto_backup_parse(const uint8_t* bytes, size_t size, CryptoBackupEvent* event, size_t* data_received) {
    if(size < CRYPTO_BACKUP_HEADER_SIZE) return false;
    *event = CryptoBackupEvent{};
    memcpy(event, bytes, size < sizeof(*event) ? size : sizeof(*event));
    event->cmd = crypto_backup_le32(event->cmd);
    event->address = crypto_backup_le32(event->address);
    event->data_size = crypto_backup_le32(event->data_size);
    size_t carried = size - CRYPTO_BACKUP_HEADER_SIZE;
    *data_received = carried < CRYPTO_BACKUP_BLOCK_SIZE ? carried : CRYPTO_BACKUP_BLOCK_SIZE;
    return true;
}
