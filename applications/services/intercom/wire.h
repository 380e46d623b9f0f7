// The intercom's wire format, one definition for both ends of the link: the 1024-byte frame,
// the meta frame, channel ids and names, the checksum and the dump text.
//
// Built into the firmware and into the host tools alike, so it depends on nothing but the
// standard headers and neither allocates nor prints; each side wraps it with its own checks
// and output.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// The enums are named, not typedefs of unnamed ones, so that C++20 `using enum` can bring
// their values into the host tools' namespace.
enum IntercomChannelId : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMeta = 11,
    IntercomChannelIdMax = 12,
};

constexpr size_t INTERCOM_FRAME_SIZE = 1024;
constexpr size_t INTERCOM_FRAME_DATA_SIZE = 1019;

// Multi-byte fields are little-endian on the wire; read and write them through intercom_le16.
struct __attribute__((packed)) IntercomFrame {
    uint8_t channel_id; // as sent: the receiver checks it against the channel table
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
};
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE);
static_assert(offsetof(IntercomFrame, channel_id) == 0);
static_assert(offsetof(IntercomFrame, data_size) == 1);
static_assert(offsetof(IntercomFrame, data) == 3);
static_assert(offsetof(IntercomFrame, check) == 1022);

enum IntercomMetaType : uint8_t {
    IntercomMetaTypeChannelReady = 0,
    IntercomMetaTypeMax = 1,
};

// The payload of every frame on the meta channel.
struct __attribute__((packed)) IntercomMetaFrame {
    uint8_t type;
    struct __attribute__((packed)) {
        uint8_t channel_id;
    } channel_ready;
};
static_assert(sizeof(IntercomMetaFrame) == 2);
static_assert(offsetof(IntercomMetaFrame, type) == 0);
static_assert(offsetof(IntercomMetaFrame, channel_ready.channel_id) == 1);

// Between the wire's little-endian and the processor's order (both ways).
constexpr uint16_t intercom_le16(uint16_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return uint16_t((value >> 8) | (value << 8));
    }
}

inline constexpr std::array<const char*, IntercomChannelIdMax> INTERCOM_CHANNEL_NAMES = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto",
    "Matter", "SlInfo", "Debug", "Meta",
};

// The name logs print for a channel; "Unknown" for ids the table does not have.
constexpr const char* intercom_wire_channel_name(unsigned channel_id) {
    return channel_id < INTERCOM_CHANNEL_NAMES.size() ? INTERCOM_CHANNEL_NAMES[channel_id] : "Unknown";
}

constexpr uint16_t intercom_wire_checksum_step(uint16_t c, uint8_t b) {
    uint16_t a = uint8_t(b ^ (c >> 8));
    return uint16_t(a ^ (a << 1) ^ (a << 2) ^ (c << 8));
}

// Over channel id, size (as on the wire) and the used payload. A size beyond the payload is
// clamped, so a damaged frame is never summed past its end (it is invalid anyway).
constexpr uint16_t intercom_wire_checksum(const IntercomFrame& frame) {
    uint16_t size = intercom_le16(frame.data_size);
    uint16_t c = intercom_wire_checksum_step(0, frame.channel_id);
    c = intercom_wire_checksum_step(c, uint8_t(size));
    c = intercom_wire_checksum_step(c, uint8_t(size >> 8));
    size_t used = std::min<size_t>(size, INTERCOM_FRAME_DATA_SIZE);
    for(size_t i = 0; i < used; i++) c = intercom_wire_checksum_step(c, frame.data[i]);
    return c;
}

// Copies min(data_size, 1019) bytes, sets size, channel and check; returns the bytes taken.
// The payload behind them is left as it was. `data` may be null only when data_size is 0.
constexpr size_t intercom_wire_build(IntercomFrame& frame, uint8_t channel_id, const uint8_t* data, size_t data_size) {
    size_t size = std::min(data_size, INTERCOM_FRAME_DATA_SIZE);
    for(size_t i = 0; i < size; i++) frame.data[i] = data[i];
    frame.channel_id = channel_id;
    frame.data_size = intercom_le16(uint16_t(size));
    frame.check = intercom_le16(intercom_wire_checksum(frame));
    return size;
}

// False for a size of 1020 or more, else whether the check matches.
constexpr bool intercom_wire_is_valid(const IntercomFrame& frame) {
    if(intercom_le16(frame.data_size) > INTERCOM_FRAME_DATA_SIZE) return false;
    return intercom_le16(frame.check) == intercom_wire_checksum(frame);
}

constexpr size_t INTERCOM_FRAME_DUMP_BYTES_PER_ROW = 32;
// Header and trailer lines, every byte as "XX ", a line break every row.
constexpr size_t INTERCOM_FRAME_DUMP_TEXT_SIZE =
    96 + INTERCOM_FRAME_DATA_SIZE * 3 + (INTERCOM_FRAME_DATA_SIZE / INTERCOM_FRAME_DUMP_BYTES_PER_ROW) * 2;

// The post-mortem text of a frame: header, all 1019 payload bytes in rows of 32, check. Writes
// at most text_size bytes, no terminator, and returns the whole text's length, like snprintf;
// INTERCOM_FRAME_DUMP_TEXT_SIZE bytes always take all of it.
constexpr size_t intercom_wire_dump(const IntercomFrame& frame, char* text, size_t text_size) {
    constexpr char HEX[] = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](char c) {
        if(n < text_size) text[n] = c;
        n++;
    };
    auto put_text = [&](const char* s) {
        while(*s) put(*s++);
    };
    auto put_decimal = [&](unsigned value) {
        char digits[10] = {};
        size_t count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while(value);
        while(count) put(digits[--count]);
    };
    auto put_hex = [&](unsigned value, int digits) {
        for(int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(HEX[(value >> shift) & 0xF]);
    };

    put_text("chan : ");
    put_decimal(frame.channel_id);
    put_text("\r\nsize : ");
    put_decimal(intercom_le16(frame.data_size));
    put_text("\r\ndata : \r\n");
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if(i > 0 && i % INTERCOM_FRAME_DUMP_BYTES_PER_ROW == 0) put_text("\r\n");
        put_hex(frame.data[i], 2);
        put(' ');
    }
    put_text("\r\ncheck: 0x");
    put_hex(intercom_le16(frame.check), 4);
    put_text("\r\n");
    return n;
}
// The longest header and trailer: three-digit channel, five-digit size.
static_assert(intercom_wire_dump(IntercomFrame{255, 0xFFFF, {}, 0xFFFF}, nullptr, 0) <= INTERCOM_FRAME_DUMP_TEXT_SIZE);
