// The board's pin assignment.
#include "vexo_hal/resources.h"

const GpioPin gpio_button_ok = {GpioTypeHp, 10};
const GpioPin gpio_button_back = {GpioTypeHp, 11};
// On the always-on domain, with a pull-up on the board: it can wake the chip.
const GpioPin gpio_button_start = {GpioTypeUulp, 2};
const GpioPin gpio_switch_busy = {GpioTypeUlp, 2};
const GpioPin gpio_switch_status = {GpioTypeUlp, 3};
const GpioPin gpio_switch_off = {GpioTypeUlp, 4};
const GpioPin gpio_switch_apps = {GpioTypeUlp, 5};
const GpioPin gpio_switch_settings = {GpioTypeHp, 12};

const GpioPin* const vexo_hal_input_pins[VEXO_HAL_INPUT_PINS] = {
    &gpio_button_ok,     &gpio_button_back, &gpio_button_start, &gpio_switch_busy,
    &gpio_switch_status, &gpio_switch_off,  &gpio_switch_apps,  &gpio_switch_settings,
};

const GpioPin gpio_light_red = {GpioTypeHp, 7};
const GpioPin gpio_light_green = {GpioTypeHp, 8};
const GpioPin gpio_light_blue = {GpioTypeHp, 9};

const GpioPin gpio_qei_phase_a = {GpioTypeUlp, 8};
const GpioPin gpio_qei_phase_b = {GpioTypeUlp, 10};
