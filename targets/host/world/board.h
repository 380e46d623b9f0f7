// The device's board around the simulated chip: three push buttons (Ok, Back, Start/Pause),
// a five-position mode switch, a rotary knob on the encoder and the RGB status light, read
// back from the PWM block.
//
// Host code. The controls act on the chip's pins and encoder as the real parts would: a
// button pulls its line low while pressed, the switch holds exactly one of its five lines low,
// the knob moves the encoder's counter. Calls that take time (bounce, knob turns) wait on the
// kernel's clock, so they are made from a party or a thread, never from a host thread.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    BoardButtonOk = 0,
    BoardButtonBack = 1,
    BoardButtonStart = 2,
    BoardButtonCount = 3,
} BoardButton;

// In the order of the switch's travel.
typedef enum : uint8_t {
    BoardSwitchBusy = 0,
    BoardSwitchStatus = 1,
    BoardSwitchOff = 2,
    BoardSwitchApps = 3,
    BoardSwitchSettings = 4,
    BoardSwitchCount = 5,
} BoardSwitch;

// A knob detent every 10 ms while turning; the encoder sees the knob stop 30 ms after the last.
constexpr uint32_t BOARD_KNOB_STEP_MS = 10;
constexpr uint32_t BOARD_KNOB_STOP_MS = 30;
constexpr uint32_t BOARD_BOUNCE_MAX_MS = 100;

typedef struct {
    uint8_t red; // 0 to 255, read back from the channel's duty cycle; 0 while not lit
    uint8_t green;
    uint8_t blue;
    bool lit; // the PWM block runs and drives the light's pins
    uint32_t period;
    uint32_t duty[3]; // red, green, blue
} BoardLight;

typedef struct {
    uint64_t time_ms; // on the kernel's clock
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} BoardLightSample;

// Light changes kept for board_light_history.
constexpr size_t BOARD_LIGHT_HISTORY = 16384;

// Before the firmware boots: every button up, the switch at `position`, the knob at rest, the
// light's history empty; the chip's pins forget their settings. Starts the board's party.
void board_reset(BoardSwitch position);

void board_button_set(BoardButton button, bool pressed);
bool board_button_get(BoardButton button);
// A press or release whose contact chatters: the line flips every millisecond for `bounce_ms`
// (at most BOARD_BOUNCE_MAX_MS) before it settles. Returns once settled.
void board_button_bounce(BoardButton button, bool pressed, uint32_t bounce_ms);

// Break before make: the old position's line opens, then the new one closes.
void board_switch_set(BoardSwitch position);
BoardSwitch board_switch_get(void);

// `steps` detents, clockwise when positive; returns once the encoder has seen the knob stop.
void board_knob_turn(int steps);

BoardLight board_light_get(void);
// Changes of the light since `since_ms` (the last one before it first, as the colour then),
// oldest first; returns how many were written (at most `capacity`).
size_t board_light_history(BoardLightSample* out, size_t capacity, uint64_t since_ms);

const char* board_button_name(BoardButton button);
const char* board_switch_name(BoardSwitch position);

// From any kernel context, an interrupt included (the control socket's handlers): queued for the
// board's own party, which carries them out in order on the kernel's clock.
void board_post_button(BoardButton button, bool pressed, uint32_t bounce_ms);
// Pressed for `hold_ms`, then released.
void board_post_button_click(BoardButton button, uint32_t hold_ms);
void board_post_switch(BoardSwitch position);
void board_post_knob_turn(int steps);
// True while posted actions wait or run.
bool board_busy(void);

// The control socket's "board.*" commands (world/control_wire.h), after world_reset().
void board_control_register(void);
