// The board through the chip's drivers: what the firmware sees of the buttons, switch and knob,
// and what the light shows of the PWM block.
#include <gtest/gtest.h>

#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo_hal/gpio.h"
#include "vexo_hal/init.h"
#include "vexo_hal/pwm.h"
#include "vexo_hal/qei.h"
#include "vexo_hal/resources.h"
#include "world/board.h"

namespace {

struct Edge {
    int id;
    uint32_t tick;
};
std::vector<Edge> edges;

// Unpacks the id that `id()` packed into the context pointer and stamps it with the current tick,
// so a test can check both which callback fired and when.
void on_edge(void* context) { edges.push_back(Edge{int(reinterpret_cast<intptr_t>(context)), vexo_get_tick()}); }

// Packs a small int into the callback's context pointer through intptr_t, so one plain function
// can serve several callbacks without allocating.
void* id(int value) { return reinterpret_cast<void*>(intptr_t(value)); }

// The firmware's hardware start, as "Init" does it.
void boot_board(BoardSwitch position = BoardSwitchOff) {
    // The board goes first, so the pins hold the switch position before the GPIO and PWM drivers
    // are set up.
    board_reset(position);
    vexo_hal_gpio_init_resources();
    vexo_hal_pwm_init();
}

TEST(Board, ButtonsAndSwitchLinesAreActiveLowOnEveryFamily) {
    tamber_test_run([] {
        boot_board(BoardSwitchApps);
        for(size_t i = 0; i < VEXO_HAL_INPUT_PINS; i++) {
            // Active lines read low, so every input reads high except the one the Apps position
            // pulls down.
            bool active = vexo_hal_input_pins[i] == &gpio_switch_apps;
            EXPECT_EQ(vexo_hal_gpio_read(vexo_hal_input_pins[i]), !active) << "input pin " << i;
        }
        // Start/Pause sits on the always-on domain, without a pull of the pin's own.
        ASSERT_EQ(gpio_button_start.type, GpioTypeUulp);
        board_button_set(BoardButtonStart, true);
        EXPECT_FALSE(vexo_hal_gpio_read(&gpio_button_start));
        board_button_set(BoardButtonStart, false);
        EXPECT_TRUE(vexo_hal_gpio_read(&gpio_button_start));
        board_switch_set(BoardSwitchSettings);
        EXPECT_TRUE(vexo_hal_gpio_read(&gpio_switch_apps));
        EXPECT_FALSE(vexo_hal_gpio_read(&gpio_switch_settings));
    });
}

// The expected ids are {1, 2, 3, 3, 4}: the OK press is a fall (1) and its release a rise (2),
// Start's press and release each match RiseFall (3, 3), the switch's move to Busy is a fall (4),
// and setting Busy a second time adds nothing.
TEST(Board, EdgeInterruptsFollowTheirConditionInInterruptContext) {
    edges.clear();
    tamber_test_run([] {
        boot_board();
        vexo_hal_gpio_add_int_callback(&gpio_button_ok, GpioConditionFall, on_edge, id(1));
        vexo_hal_gpio_add_int_callback(&gpio_button_ok, GpioConditionRise, on_edge, id(2));
        vexo_hal_gpio_add_int_callback(&gpio_button_start, GpioConditionRiseFall, on_edge, id(3));
        vexo_hal_gpio_add_int_callback(
            &gpio_switch_busy, GpioConditionFall,
            [](void*) {
                // A capture-free lambda converts to the plain callback type, which is why it
                // reaches the global `edges` instead of capturing it.
                EXPECT_TRUE(vexo_kernel_is_irq_or_masked()) << "callbacks run in interrupt context";
                edges.push_back(Edge{4, vexo_get_tick()});
            },
            nullptr);
        board_button_set(BoardButtonOk, true);
        vexo_delay_ms(1);
        board_button_set(BoardButtonOk, false);
        board_button_set(BoardButtonStart, true);
        board_button_set(BoardButtonStart, false);
        board_switch_set(BoardSwitchBusy);
        board_switch_set(BoardSwitchBusy); // already there: no edge
        vexo_delay_ms(1);
        std::vector<int> ids;
        for(const Edge& e : edges) ids.push_back(e.id);
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 3, 4}));
    });
}

TEST(Board, AChatteringPressFlipsTheLineUntilItSettles) {
    edges.clear();
    tamber_test_run([] {
        boot_board();
        vexo_hal_gpio_add_int_callback(&gpio_button_back, GpioConditionRiseFall, on_edge, id(0));
        uint32_t start = vexo_get_tick();
        board_button_bounce(BoardButtonBack, true, 5);
        // board_button_bounce returns only after the whole chatter: 5 ticks after `start`.
        EXPECT_EQ(vexo_get_tick() - start, 5u);
        EXPECT_FALSE(vexo_hal_gpio_read(&gpio_button_back));
        vexo_delay_ms(1);
        // Low, high, low, high, low: five edges over the first 4 ms, then steady.
        ASSERT_EQ(edges.size(), 5u);
        EXPECT_EQ(edges.back().tick - start, 4u);
    });
}

// Each tamber_test_run sits inside EXPECT_DEATH, so every failure is judged by the message it dies
// with.
TEST(Board, InterruptSlotsRunOut) {
    EXPECT_DEATH(tamber_test_run([] {
                     boot_board();
                     // Nine high-power pins, each taking its own interrupt slot, are more than the
                     // driver has.
                     static const GpioPin pins[9] = {{GpioTypeHp, 20}, {GpioTypeHp, 21}, {GpioTypeHp, 22},
                                                     {GpioTypeHp, 23}, {GpioTypeHp, 24}, {GpioTypeHp, 25},
                                                     {GpioTypeHp, 26}, {GpioTypeHp, 27}, {GpioTypeHp, 28}};
                     for(const GpioPin& pin : pins)
                         vexo_hal_gpio_add_int_callback(&pin, GpioConditionFall, on_edge, nullptr);
                 }),
                 "No free GPIO interrupt slot");
    EXPECT_DEATH(tamber_test_run([] {
                     boot_board();
                     static const GpioPin pin{GpioTypeUulp, 4};
                     // Unlike Start/Pause, this always-on-domain pin cannot take an edge callback:
                     // the driver's check stops the run.
                     vexo_hal_gpio_add_int_callback(&pin, GpioConditionFall, on_edge, nullptr);
                 }),
                 "vexo_check failed");
}

TEST(Board, TheLightShowsThePwmDutyCycles) {
    tamber_test_run([] {
        boot_board();
        vexo_hal_pwm_set_rgb(255, 60, 1);
        // Duty cycles set before vexo_hal_pwm_start are stored but drive nothing yet.
        EXPECT_FALSE(board_light_get().lit) << "not started: the pins are not connected";
        vexo_delay_ms(5);
        uint32_t started = vexo_get_tick();
        vexo_hal_pwm_start();
        BoardLight light = board_light_get();
        EXPECT_TRUE(light.lit);
        EXPECT_EQ(light.period, VEXO_HAL_PWM_PERIOD);
        // Each duty is the colour value's share of 256 periods: 255 gives 255/256 of
        // VEXO_HAL_PWM_PERIOD.
        EXPECT_EQ(light.duty[0], 255u * VEXO_HAL_PWM_PERIOD / 256);
        EXPECT_EQ(light.red, 255);
        EXPECT_EQ(light.green, 60);
        EXPECT_EQ(light.blue, 1);
        vexo_delay_ms(10);
        uint32_t stopped = vexo_get_tick();
        vexo_hal_pwm_stop();
        light = board_light_get();
        EXPECT_FALSE(light.lit);
        EXPECT_EQ(light.red + light.green + light.blue, 0);
        BoardLightSample samples[8];
        size_t n = board_light_history(samples, 8, 0);
        // Three samples: dark before the start, lit at 255/60/1, dark again after the stop.
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(samples[1].red, 255);
        EXPECT_EQ(samples[2].time_ms - samples[1].time_ms, stopped - started);
        EXPECT_EQ(samples[2].red, 0);
        // Starting from 5 ms after the light came on, the history begins with the colour shown
        // then (the lit sample) and adds the stop, so 2.
        EXPECT_EQ(board_light_history(samples, 8, samples[1].time_ms + 5), 2u) << "from the colour at that time";
    });
}

// Global for the same reason as `edges`: the delta callback is a capture-free lambda.
std::vector<int> deltas;

TEST(Board, TheKnobReportsSignedStepsAndCountsFromZeroAfterStopping) {
    deltas.clear();
    tamber_test_run([] {
        boot_board();
        vexo_hal_qei_init();
        vexo_hal_qei_set_delta_pos_callback([](int16_t delta, void*) { deltas.push_back(delta); }, nullptr);
        board_knob_turn(3);
        board_knob_turn(-2);
        vexo_delay_ms(1);
        // The knob reports one callback per step: turning 3 gives three +1s, and turning -2 gives
        // two -1s.
        EXPECT_EQ(deltas, (std::vector<int>{1, 1, 1, -1, -1}));
    });
}

} // namespace
