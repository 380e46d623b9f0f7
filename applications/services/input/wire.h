// The input channel (co-processor to host only): one 4-byte event per frame, little-endian.
//
//   offset 0  device (0 button, 1 switch, 2 encoder)
//   offset 1  padding
//   offset 2  button: button (2), action (3); switch: position (2); encoder: signed 16-bit delta
//
// Header-only and free of the runtime: the firmware and the host tools both build it.
#pragma once

#include <cstddef>
#include <cstdint>

enum InputDevice : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
    InputDeviceMAX = 3,
};

enum InputButton : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
    InputButtonMAX = 3,
};

enum InputButtonMask : uint8_t {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
};

enum InputSwitchPosition : uint8_t {
    InputSwitchPositionBusy = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
};

enum InputAction : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
    InputActionMAX = 2,
};

struct __attribute__((packed)) InputButtonEvent {
    uint8_t button; // InputButton
    uint8_t action; // InputAction
};

// One event, as on the wire on a little-endian processor.
struct __attribute__((packed)) InputCommonEvent {
    uint8_t device; // InputDevice
    uint8_t padding;
    union __attribute__((packed)) {
        InputButtonEvent button_event;
        uint8_t switch_position; // InputSwitchPosition
        int16_t encoder_delta;
    };
};
static_assert(sizeof(InputCommonEvent) == 4);
static_assert(offsetof(InputCommonEvent, device) == 0);
static_assert(offsetof(InputCommonEvent, button_event.button) == 2);
static_assert(offsetof(InputCommonEvent, button_event.action) == 3);
static_assert(offsetof(InputCommonEvent, switch_position) == 2);
static_assert(offsetof(InputCommonEvent, encoder_delta) == 2);

constexpr size_t INPUT_EVENT_SIZE = sizeof(InputCommonEvent);

inline void input_wire_encode(const InputCommonEvent& event, uint8_t out[INPUT_EVENT_SIZE]) {
    out[0] = event.device;
    out[1] = 0;
    if(event.device == InputDeviceEncoder) {
        uint16_t delta = uint16_t(event.encoder_delta);
        out[2] = uint8_t(delta);
        out[3] = uint8_t(delta >> 8);
    } else if(event.device == InputDeviceSwitch) {
        out[2] = event.switch_position;
        out[3] = 0;
    } else {
        out[2] = event.button_event.button;
        out[3] = event.button_event.action;
    }
}

enum InputWireError : uint8_t {
    InputWireOk = 0,
    InputWireBadSize = 1,
    InputWireBadDevice = 2,
    InputWireBadValue = 3, // a button, action or switch position out of range
};

// Only the forms above pass.
inline InputWireError input_wire_decode(const uint8_t* data, size_t size, InputCommonEvent* out) {
    if(size != INPUT_EVENT_SIZE || data == nullptr) return InputWireBadSize;
    InputCommonEvent event{};
    event.device = data[0];
    switch(data[0]) {
    case InputDeviceButton:
        if(data[2] >= InputButtonMAX || data[3] >= InputActionMAX) return InputWireBadValue;
        event.button_event = InputButtonEvent{data[2], data[3]};
        break;
    case InputDeviceSwitch:
        if(data[2] >= InputSwitchPositionMAX) return InputWireBadValue;
        event.switch_position = data[2];
        break;
    case InputDeviceEncoder:
        event.encoder_delta = int16_t(uint16_t(data[2] | data[3] << 8));
        break;
    default:
        return InputWireBadDevice;
    }
    *out = event;
    return InputWireOk;
}

inline const char* input_button_name(uint8_t button) {
    constexpr const char* NAMES[InputButtonMAX] = {"Ok", "Back", "Start/Pause"};
    return button < InputButtonMAX ? NAMES[button] : "?";
}

inline const char* input_switch_position_name(uint8_t position) {
    constexpr const char* NAMES[InputSwitchPositionMAX] = {"Busy", "Status", "Off", "Apps", "Settings"};
    return position < InputSwitchPositionMAX ? NAMES[position] : "?";
}

inline const char* input_action_name(uint8_t action) {
    return action == InputActionPress ? "press" : action == InputActionRelease ? "release" : "?";
}
