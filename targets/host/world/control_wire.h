// The world control socket's wire format, shared by the firmware process and the host tool.
//
// A Unix stream socket; each message, both ways, is a 4-byte little-endian length followed by
// that many bytes of a JSON object. A request names its command in "cmd" ("air.list", ...);
// the reply carries "ok" (true or false) and, when false, "error". Parts of the world add
// commands by registering handlers under new names; the framing never changes.
//
// Header-only and dependency-free, so that any tool can speak it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) WorldControlHeader {
    uint8_t length[4]; // little-endian byte count of the JSON text that follows
};
static_assert(sizeof(WorldControlHeader) == 4);
static_assert(offsetof(WorldControlHeader, length) == 0);

// A longer message is a protocol error: the receiver closes the connection.
constexpr uint32_t WORLD_CONTROL_MESSAGE_MAX = 64 * 1024;

constexpr WorldControlHeader world_control_header(uint32_t length) {
    return WorldControlHeader{{uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)}};
}

constexpr uint32_t world_control_length(const WorldControlHeader& header) {
    return uint32_t(header.length[0]) | uint32_t(header.length[1]) << 8 | uint32_t(header.length[2]) << 16 |
           uint32_t(header.length[3]) << 24;
}

// The commands of the air (access points).
inline constexpr const char* WORLD_CONTROL_AIR_LIST = "air.list";         // -> "access_points": [...]
inline constexpr const char* WORLD_CONTROL_AIR_ADD = "air.add";           // ssid, bssid?, channel?, rssi?, security?, passphrase?
inline constexpr const char* WORLD_CONTROL_AIR_REMOVE = "air.remove";     // ssid: out of range, remembered
inline constexpr const char* WORLD_CONTROL_AIR_RESTORE = "air.restore";   // ssid: back in range
inline constexpr const char* WORLD_CONTROL_AIR_DELETE = "air.delete";     // ssid: forgotten
inline constexpr const char* WORLD_CONTROL_AIR_PASSPHRASE = "air.passphrase"; // ssid, passphrase
inline constexpr const char* WORLD_CONTROL_AIR_RSSI = "air.rssi";         // ssid, rssi (dBm)

// The commands of the board (buttons, mode switch, knob, status light).
inline constexpr const char* WORLD_CONTROL_BOARD_STATE = "board.state";     // -> light, buttons, switch, time_ms
inline constexpr const char* WORLD_CONTROL_BOARD_BUTTON = "board.button";   // button, action (press|release|click), bounce_ms?, hold_ms?
inline constexpr const char* WORLD_CONTROL_BOARD_SWITCH = "board.switch";   // position
inline constexpr const char* WORLD_CONTROL_BOARD_KNOB = "board.knob";       // steps (clockwise positive)
inline constexpr const char* WORLD_CONTROL_BOARD_LIGHT_HISTORY = "board.light_history"; // since_ms -> now_ms, samples [[t, r, g, b]...]
// Samples in one history reply; ask again from the last one's time for more.
constexpr size_t WORLD_CONTROL_BOARD_HISTORY_MAX = 2000;

// The commands of the peer Bluetooth LE central. Those that wait for the device (connect,
// discover, read, write, subscribe, mtu, pair, disconnect) answer at once with "job": N; ask
// "central.job" with that N until "done" is true, when the reply carries the outcome.
inline constexpr const char* WORLD_CONTROL_CENTRAL_SCAN = "central.scan";         // -> advertisers [...]
inline constexpr const char* WORLD_CONTROL_CENTRAL_STATUS = "central.status";     // -> connected, address, ...
inline constexpr const char* WORLD_CONTROL_CENTRAL_CONNECT = "central.connect";   // target? (name or address)
inline constexpr const char* WORLD_CONTROL_CENTRAL_DISCOVER = "central.discover"; // -> services [...]
inline constexpr const char* WORLD_CONTROL_CENTRAL_READ = "central.read";         // handle | uuid -> hex
inline constexpr const char* WORLD_CONTROL_CENTRAL_WRITE = "central.write";       // handle | uuid, hex, response?
inline constexpr const char* WORLD_CONTROL_CENTRAL_SUBSCRIBE = "central.subscribe"; // handle | uuid, indicate?, off?
inline constexpr const char* WORLD_CONTROL_CENTRAL_MTU = "central.mtu";           // mtu
inline constexpr const char* WORLD_CONTROL_CENTRAL_PAIR = "central.pair";
inline constexpr const char* WORLD_CONTROL_CENTRAL_DISCONNECT = "central.disconnect";
inline constexpr const char* WORLD_CONTROL_CENTRAL_JOB = "central.job";           // job -> done, and the outcome
inline constexpr const char* WORLD_CONTROL_CENTRAL_VALUES = "central.values";     // since? -> values [...], next
