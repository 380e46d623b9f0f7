// The status lights' channel (host to co-processor only): one 12-byte command per frame,
// little-endian, padding ignored.
//
//   offset 0  run preset: preset (1 byte)     set brightness: brightness, IEEE float (4 bytes)
//   offset 1  run preset: colour b, g, r, a
//   offset 8  id (0 run preset, 1 set brightness)
//
// Header-only and free of the runtime: the firmware and the host tools both build it.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The status lights' colour: blue, green, red, and a fourth byte carried but never used. (The
// toolbox's Color is red, green, blue.)
struct __attribute__((packed)) StatusLightsColor {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
};
static_assert(sizeof(StatusLightsColor) == 4);
static_assert(offsetof(StatusLightsColor, b) == 0);
static_assert(offsetof(StatusLightsColor, g) == 1);
static_assert(offsetof(StatusLightsColor, r) == 2);
static_assert(offsetof(StatusLightsColor, a) == 3);

constexpr StatusLightsColor status_lights_rgb(uint8_t r, uint8_t g, uint8_t b) { return StatusLightsColor{b, g, r, 0}; }

enum StatusLightsPreset : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
};

enum StatusLightsCommandId : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
    StatusLightsCommandIdsCount = 2,
};

struct __attribute__((packed)) StatusLightsRunPreset {
    uint8_t preset; // StatusLightsPreset
    StatusLightsColor color;
};

struct __attribute__((packed)) StatusLightsSetBrightness {
    float brightness; // 0.0 to 1.0
};

// One command, as on the wire on a little-endian processor (use the functions below to move
// it to and from bytes on any processor).
struct __attribute__((packed)) StatusLightsCommand {
    union __attribute__((packed)) {
        StatusLightsRunPreset as_run_preset;
        StatusLightsSetBrightness as_set_brightness;
        uint8_t raw[8];
    };
    uint8_t id; // StatusLightsCommandId
    uint8_t padding[3];
};
static_assert(sizeof(StatusLightsCommand) == 12);
static_assert(offsetof(StatusLightsCommand, as_run_preset.preset) == 0);
static_assert(offsetof(StatusLightsCommand, as_run_preset.color) == 1);
static_assert(offsetof(StatusLightsCommand, as_set_brightness.brightness) == 0);
static_assert(offsetof(StatusLightsCommand, id) == 8);

constexpr size_t STATUS_LIGHTS_COMMAND_SIZE = sizeof(StatusLightsCommand);

enum StatusLightsWireError : uint8_t {
    StatusLightsWireOk = 0,
    StatusLightsWireBadSize = 1,       // the payload is not 12 bytes
    StatusLightsWireBadId = 2,         // id 2 or more
    StatusLightsWireBadPreset = 3,     // preset 5 or more
    StatusLightsWireBadBrightness = 4, // outside 0.0 to 1.0, or not a number
};

inline const char* status_lights_wire_error_text(StatusLightsWireError error) {
    switch(error) {
    case StatusLightsWireOk:
        return "ok";
    case StatusLightsWireBadSize:
        return "size is not 12 bytes";
    case StatusLightsWireBadId:
        return "unknown command id";
    case StatusLightsWireBadPreset:
        return "unknown preset";
    case StatusLightsWireBadBrightness:
        return "brightness outside 0.0 to 1.0";
    }
    return "?";
}

inline uint32_t status_lights_wire_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Only the forms above pass: a checked command, padding cleared, in the processor's order.
inline StatusLightsWireError status_lights_wire_decode(const uint8_t* data, size_t size, StatusLightsCommand* out) {
    if(size != STATUS_LIGHTS_COMMAND_SIZE || data == nullptr) return StatusLightsWireBadSize;
    StatusLightsCommand command{};
    command.id = data[8];
    switch(command.id) {
    case StatusLightsCommandIdRunPreset:
        if(data[0] >= StatusLightsPresetsCount) return StatusLightsWireBadPreset;
        command.as_run_preset.preset = data[0];
        command.as_run_preset.color = StatusLightsColor{data[1], data[2], data[3], data[4]};
        break;
    case StatusLightsCommandIdSetBrightness: {
        float brightness = std::bit_cast<float>(status_lights_wire_le32(data));
        // Written so that not-a-number fails too.
        if(!(brightness >= 0.0f && brightness <= 1.0f)) return StatusLightsWireBadBrightness;
        command.as_set_brightness.brightness = brightness;
        break;
    }
    default:
        return StatusLightsWireBadId;
    }
    *out = command;
    return StatusLightsWireOk;
}

inline void status_lights_wire_encode(const StatusLightsCommand& command, uint8_t out[STATUS_LIGHTS_COMMAND_SIZE]) {
    memset(out, 0, STATUS_LIGHTS_COMMAND_SIZE);
    out[8] = command.id;
    if(command.id == StatusLightsCommandIdSetBrightness) {
        uint32_t bits = std::bit_cast<uint32_t>(command.as_set_brightness.brightness);
        for(int i = 0; i < 4; i++) out[i] = uint8_t(bits >> (8 * i));
    } else {
        out[0] = command.as_run_preset.preset;
        out[1] = command.as_run_preset.color.b;
        out[2] = command.as_run_preset.color.g;
        out[3] = command.as_run_preset.color.r;
        out[4] = command.as_run_preset.color.a;
    }
}

inline StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, StatusLightsColor color) {
    StatusLightsCommand command{};
    command.id = StatusLightsCommandIdRunPreset;
    command.as_run_preset.preset = preset;
    command.as_run_preset.color = color;
    return command;
}

inline StatusLightsCommand status_lights_command_set_brightness(float brightness) {
    StatusLightsCommand command{};
    command.id = StatusLightsCommandIdSetBrightness;
    command.as_set_brightness.brightness = brightness;
    return command;
}

// The names the host tools use.
inline const char* status_lights_preset_name(uint8_t preset) {
    constexpr const char* NAMES[StatusLightsPresetsCount] = {"off", "static", "fade", "rainbow", "blink"};
    return preset < StatusLightsPresetsCount ? NAMES[preset] : "?";
}
