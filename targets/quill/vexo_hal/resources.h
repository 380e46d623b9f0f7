// The board's named pins: where the device's controls, status light and encoder are wired.
#pragma once

#include <cstdint>

#include "vexo_hal/gpio.h"

// The eight input pins, all active low: the three buttons, then the mode switch's five
// positions. Their order is the input service's pin table order.
constexpr uint32_t VEXO_HAL_INPUT_PINS = 8;
extern const GpioPin gpio_button_ok;
extern const GpioPin gpio_button_back;
extern const GpioPin gpio_button_start;
extern const GpioPin gpio_switch_busy;
extern const GpioPin gpio_switch_status;
extern const GpioPin gpio_switch_off;
extern const GpioPin gpio_switch_apps;
extern const GpioPin gpio_switch_settings;
extern const GpioPin* const vexo_hal_input_pins[VEXO_HAL_INPUT_PINS];

// The status light: red, green and blue PWM outputs.
extern const GpioPin gpio_light_red;
extern const GpioPin gpio_light_green;
extern const GpioPin gpio_light_blue;
constexpr GpioAltFn VEXO_HAL_PWM_ALT_FN = 10;

// The encoder's two phases: ULP pins whose encoder function is routed onto HP pins.
extern const GpioPin gpio_qei_phase_a;
extern const GpioPin gpio_qei_phase_b;
constexpr GpioAltFn VEXO_HAL_QEI_ALT_FN = 5;
