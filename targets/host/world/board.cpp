// The board: controls on the chip's pins and encoder, the light read back from PWM.
#include "world/board.h"

#include <array>
#include <deque>
#include <mutex>

#include "kernel/kernel_host.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host_io.h"
#include "vexo_hal/pwm.h"
#include "vexo_hal/resources.h"

namespace {

// Indexed by BoardButton value, so the order must follow the enum: Ok, Back, Start.
const std::array<const GpioPin*, BoardButtonCount> BUTTON_PINS = {&gpio_button_ok, &gpio_button_back,
                                                                  &gpio_button_start};
// Indexed by BoardSwitch value in the enum's order; board_reset and board_switch_set pick a line
// by position.
const std::array<const GpioPin*, BoardSwitchCount> SWITCH_PINS = {
    &gpio_switch_busy, &gpio_switch_status, &gpio_switch_off, &gpio_switch_apps, &gpio_switch_settings};
// Red, green, blue: the same order as BoardLight.duty and the PWM channels read in read_light.
const std::array<const GpioPin*, 3> LIGHT_PINS = {&gpio_light_red, &gpio_light_green, &gpio_light_blue};

// Indexed like BUTTON_PINS; the control commands match requests against these names, and
// "Start/Pause" also answers to "start".
constexpr std::array<const char*, BoardButtonCount> BUTTON_NAMES = {"Ok", "Back", "Start/Pause"};
constexpr std::array<const char*, BoardSwitchCount> SWITCH_NAMES = {"Busy", "Status", "Off", "Apps", "Settings"};

// One queued control action. Its kind decides which fields count: Button uses which, pressed and
// ms as bounce; Click uses which and ms as hold; Switch uses which as the position; Knob uses only
// steps.
struct Action {
    enum Kind : uint8_t { Button, Click, Switch, Knob } kind;
    uint8_t which; // the button or the switch position
    bool pressed;
    uint32_t ms; // bounce or hold time
    int steps;
};

// lock guards pressed, position, history, actions and acting; board_reset sets party without it,
// and post reads party without it.
struct Board {
    std::mutex lock;
    std::array<bool, BoardButtonCount> pressed{};
    BoardSwitch position = BoardSwitchOff;
    std::deque<BoardLightSample> history;
    std::deque<Action> actions;
    // True while mechanics runs an action it has taken off the queue, so board_busy stays true
    // after the queue empties until that action ends.
    bool acting = false;
    // The task running mechanics; null before board_reset, so actions posted then wait in the
    // queue unnotified.
    KernelTask* party = nullptr;
};

Board board;

// An open contact: lines of the always-on domain have a pull-up on the board, the others use
// the pin's own.
HostIoDrive released_drive(const GpioPin* pin) {
    return pin->type == GpioTypeUulp ? HostIoDriveWeakHigh : HostIoDriveFloat;
}

void drive(const GpioPin* pin, bool closed) {
    // Closed drives the line low, like a contact to ground; open releases it as released_drive
    // chooses.
    host_io_pin_drive(pin->type, pin->pin, closed ? HostIoDriveLow : released_drive(pin));
}

// Scales duty over period to 0..255, rounding to nearest: duty 500 of period 1000 gives (128000 +
// 500) / 1000 = 128. Full duty gives 256, clamped to 255; a zero period gives 0.
uint8_t level_of(uint32_t duty, uint32_t period) {
    if(period == 0) return 0;
    uint64_t level = (uint64_t(duty) * 256 + period / 2) / period;
    return uint8_t(level > 255 ? 255 : level);
}

BoardLight read_light() {
    HostIoPwm pwm = host_io_pwm_get();
    BoardLight light{};
    light.period = pwm.period;
    uint8_t* levels[3] = {&light.red, &light.green, &light.blue};
    for(size_t i = 0; i < 3; i++) {
        light.duty[i] = pwm.duty[i];
        HostIoPinConfig config = host_io_pin_config(LIGHT_PINS[i]->type, LIGHT_PINS[i]->pin);
        // A channel counts only if its pin is not an input and sits on the PWM alternate function;
        // otherwise its level stays 0 even while the block runs.
        bool connected = config.mode != GpioModeInput && config.alt_fn == VEXO_HAL_PWM_ALT_FN;
        // lit becomes true if any one channel is connected while the block runs.
        if(pwm.running && connected) {
            light.lit = true;
            *levels[i] = level_of(pwm.duty[i], pwm.period);
        }
    }
    return light;
}

// The PWM block or a pin changed: keep the light's history.
void on_change(void*) {
    BoardLight light = read_light();
    BoardLightSample sample{kernel_time(), light.red, light.green, light.blue};
    auto same = [&](const BoardLightSample& other) {
        return other.red == sample.red && other.green == sample.green && other.blue == sample.blue;
    };
    std::lock_guard<std::mutex> guard(board.lock);
    auto& history = board.history;
    // Within one millisecond only the last colour counts (the pins connect one by one).
    if(history.size() > 1 && history.back().time_ms == sample.time_ms) {
        history.pop_back();
        if(same(history.back())) return;
    }
    // Only changes are kept: a write that leaves all three levels as they were adds nothing.
    if(!history.empty() && same(history.back())) return;
    history.push_back(sample);
    // Bounded at BOARD_LIGHT_HISTORY by dropping the oldest sample.
    if(board.history.size() > BOARD_LIGHT_HISTORY) board.history.pop_front();
}

// Runs on the mechanics party, as the delays wait on the kernel's clock. The helpers take the lock
// themselves, so the lock must not be held here.
void run(const Action& a) {
    switch(a.kind) {
    case Action::Button:
        board_button_bounce(BoardButton(a.which), a.pressed, a.ms);
        break;
    case Action::Click:
        // Press, hold for ms, release, with no bounce on either edge.
        board_button_set(BoardButton(a.which), true);
        kernel_task_delay(a.ms);
        board_button_set(BoardButton(a.which), false);
        break;
    case Action::Switch:
        board_switch_set(BoardSwitch(a.which));
        break;
    case Action::Knob:
        board_knob_turn(a.steps);
        break;
    }
}

// The board's party: the hands that press, hold and turn.
void mechanics(void*) {
    // Takes one action under the lock, then runs it with the lock released, so posting and
    // board_busy are not blocked during its delays.
    for(;;) {
        Action action{};
        bool have = false;
        {
            std::lock_guard<std::mutex> guard(board.lock);
            if(!board.actions.empty()) {
                action = board.actions.front();
                board.actions.pop_front();
                have = true;
            }
            // Set in the same critical section as the pop, so board_busy never sees an empty queue
            // with acting false while an action is about to run.
            board.acting = have;
        }
        if(!have) {
            uint32_t value = 0;
            // After waking the loop checks the queue again, so one wake drains every action queued
            // meanwhile.
            kernel_notify_wait(0, 0, ~0u, &value, KERNEL_WAIT_FOREVER);
            continue;
        }
        run(action);
    }
}

// Posts beyond this many waiting actions are dropped without notice.
constexpr size_t ACTIONS_MAX = 256;

void post(const Action& action) {
    {
        std::lock_guard<std::mutex> guard(board.lock);
        if(board.actions.size() >= ACTIONS_MAX) return; // a person cannot type that fast
        board.actions.push_back(action);
    }
    // Notified outside the lock.
    if(board.party) kernel_notify(board.party, 0, 1);
}

} // namespace

// Out-of-range values are rejected before queuing, so run never indexes the pin arrays with them.
void board_post_button(BoardButton button, bool pressed, uint32_t bounce_ms) {
    if(button >= BoardButtonCount) return;
    post(Action{Action::Button, button, pressed, bounce_ms, 0});
}

void board_post_button_click(BoardButton button, uint32_t hold_ms) {
    if(button >= BoardButtonCount) return;
    post(Action{Action::Click, button, true, hold_ms, 0});
}

void board_post_switch(BoardSwitch position) {
    if(position >= BoardSwitchCount) return;
    post(Action{Action::Switch, position, false, 0, 0});
}

// Zero steps is queued, but board_knob_turn returns at once for it.
void board_post_knob_turn(int steps) { post(Action{Action::Knob, 0, false, 0, steps}); }

bool board_busy(void) {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.acting || !board.actions.empty();
}

// host_io_reset comes first so the pins forget their settings. Then the state is set, the party is
// created and the pins are driven to match. The change observer is installed last.
void board_reset(BoardSwitch position) {
    host_io_reset();
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.pressed.fill(false);
        // An out-of-range position falls back to Off.
        board.position = position < BoardSwitchCount ? position : BoardSwitchOff;
        board.history.clear();
        // A dark seed at time 0, so board_light_history always has a colour in force for any
        // since_ms.
        board.history.push_back(BoardLightSample{0, 0, 0, 0});
        board.actions.clear();
        board.acting = false;
    }
    // Each reset creates a new party and overwrites the pointer.
    board.party = kernel_party_create("Board", mechanics, nullptr);
    for(const GpioPin* pin : BUTTON_PINS) drive(pin, false);
    // Exactly one switch line is closed: the one at board.position.
    for(size_t i = 0; i < SWITCH_PINS.size(); i++) drive(SWITCH_PINS[i], i == board.position);
    host_io_set_change_observer(on_change, nullptr);
}

void board_button_set(BoardButton button, bool pressed) {
    if(button >= BoardButtonCount) return;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        // The stored state changes before the pin is driven.
        board.pressed[button] = pressed;
    }
    drive(BUTTON_PINS[button], pressed);
}

bool board_button_get(BoardButton button) {
    std::lock_guard<std::mutex> guard(board.lock);
    return button < BoardButtonCount && board.pressed[button];
}

void board_button_bounce(BoardButton button, bool pressed, uint32_t bounce_ms) {
    if(button >= BoardButtonCount) return;
    if(bounce_ms > BOARD_BOUNCE_MAX_MS) bounce_ms = BOARD_BOUNCE_MAX_MS;
    for(uint32_t ms = 0; ms < bounce_ms; ms++) {
        // Even milliseconds drive the target state and odd ones the opposite. With pressed true
        // and bounce 3: closed, open, closed, then settled closed by board_button_set. A bounce of
        // 0 only sets the button.
        drive(BUTTON_PINS[button], (ms % 2 == 0) == pressed);
        kernel_task_delay(1);
    }
    board_button_set(button, pressed);
}

void board_switch_set(BoardSwitch position) {
    if(position >= BoardSwitchCount) return;
    BoardSwitch old;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        old = board.position;
        board.position = position;
    }
    // Same position: nothing is driven. Otherwise break before make: the old line opens, then the
    // new one closes.
    if(old == position) return;
    drive(SWITCH_PINS[old], false);
    drive(SWITCH_PINS[position], true);
}

BoardSwitch board_switch_get(void) {
    std::lock_guard<std::mutex> guard(board.lock);
    return board.position;
}

void board_knob_turn(int steps) {
    if(steps == 0) return;
    int direction = steps > 0 ? 1 : -1;
    // i moves toward steps in either sign. For -3, i runs 0, -1, -2: the counter moves -1 each
    // time, Start is raised once, then Rotation twice.
    for(int i = 0; i != steps; i += direction) {
        host_io_qei_count(direction);
        host_io_qei_raise(i == 0 ? HostIoQeiIrqStart : HostIoQeiIrqRotation);
        kernel_task_delay(BOARD_KNOB_STEP_MS);
    }
    // The last detent's 10 ms plus this 20 ms puts Stop 30 ms after the last detent.
    kernel_task_delay(BOARD_KNOB_STOP_MS - BOARD_KNOB_STEP_MS);
    host_io_qei_raise(HostIoQeiIrqStop);
    // Let the stop reach the encoder's handler before the knob can move again.
    kernel_task_delay(1);
}

BoardLight board_light_get(void) { return read_light(); }

// Starts from the last sample at or before since_ms, so the colour in force then comes first. With
// times 0, 40, 90 and since 50, it returns 40 and 90. If since_ms precedes every sample, it starts
// at the first. Capacity cuts off the newest end.
size_t board_light_history(BoardLightSample* out, size_t capacity, uint64_t since_ms) {
    std::lock_guard<std::mutex> guard(board.lock);
    size_t first = 0;
    for(size_t i = 0; i < board.history.size(); i++) {
        if(board.history[i].time_ms <= since_ms) first = i;
    }
    size_t n = 0;
    for(size_t i = first; i < board.history.size() && n < capacity; i++) out[n++] = board.history[i];
    return n;
}

// Out-of-range values name as "?".
const char* board_button_name(BoardButton button) { return button < BoardButtonCount ? BUTTON_NAMES[button] : "?"; }

const char* board_switch_name(BoardSwitch position) {
    return position < BoardSwitchCount ? SWITCH_NAMES[position] : "?";
}
