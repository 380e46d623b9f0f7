// Inside the input service: for the service, the start-up hook's tests and the service's tests.
#pragma once

#include <atomic>

#include "input/input.h"
#include "intercom/intercom.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/primitives.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/state.h"
#include "vexo_hal/gpio.h"

constexpr uint32_t INPUT_PINS = 8;
constexpr uint32_t INPUT_QUEUE_SIZE = 32;
constexpr uint32_t INPUT_DEBOUNCE_PERIOD_MS = 2;
constexpr uint16_t INPUT_DEBOUNCE_COUNT = 10;
// Events waiting for the host to declare the input channel ready, and how often it is asked.
constexpr uint32_t INPUT_HOST_BACKLOG = 32;
constexpr uint32_t INPUT_HOST_RETRY_MS = 100;
constexpr uint32_t INPUT_HOST_TX_TIMEOUT_MS = 100;

// Custom events of the input loop.
enum : uint32_t {
    InputEventEdge = 0x1,   // a pin's edge interrupt
    InputEventLinkUp = 0x2, // the intercom is synchronised
};

typedef struct {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond; // the interrupt edge
    InputDevice device;
    uint8_t value; // InputButton or InputSwitchPosition
} InputPin;

extern const InputPin input_pins[INPUT_PINS];

typedef struct {
    const InputPin* pin;
    uint16_t debounce_count; // 0 to 10
    bool level;              // the debounced "active" state
} InputKeyState;

struct Input {
    VexoPubSub* event_pubsub;
    VexoEventLoop* event_loop;
    VexoMessageQueue* input_queue;
    VexoEventLoopTimer* debounce_timer;
    InputKeyState key_states[INPUT_PINS];
    VexoState* absolute_state; // InputAbsoluteState
    Intercom* intercom;
    IntercomChannel* intercom_ch; // once the link is up
    std::atomic<uint8_t> intercom_status;
    // Events for the host, oldest first, while it has not declared the channel ready.
    InputCommonEvent backlog[INPUT_HOST_BACKLOG];
    uint32_t backlog_head;
    uint32_t backlog_count;
    VexoEventLoopTimer* retry_timer;
    std::atomic<uint32_t> queue_overflows; // events that found the queue full
};
