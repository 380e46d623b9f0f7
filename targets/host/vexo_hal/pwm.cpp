// The PWM driver over the simulated chip's motor-control PWM block.
#include "vexo_hal/pwm.h"

#include "vexo_hal/gpio.h"
#include "vexo_hal/host_io.h"
#include "vexo_hal/resources.h"

namespace {

const GpioPin* const LIGHT_PINS[HOST_IO_PWM_CHANNELS] = {&gpio_light_red, &gpio_light_green, &gpio_light_blue};

} // namespace

void vexo_hal_pwm_init(void) {
    host_io_pwm_run(false);
    host_io_pwm_set_period(VEXO_HAL_PWM_PERIOD);
    for(uint32_t channel = 0; channel < HOST_IO_PWM_CHANNELS; channel++) host_io_pwm_set_duty(channel, 0);
}

void vexo_hal_pwm_start(void) {
    host_io_pwm_run(true);
    for(const GpioPin* pin : LIGHT_PINS) {
        vexo_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, VEXO_HAL_PWM_ALT_FN);
    }
}

void vexo_hal_pwm_stop(void) {
    for(const GpioPin* pin : LIGHT_PINS) vexo_hal_gpio_init_simple(pin, GpioModeInput);
    host_io_pwm_run(false);
    host_io_pwm_reset_counters();
}

void vexo_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue) {
    const uint8_t levels[HOST_IO_PWM_CHANNELS] = {red, green, blue};
    for(uint32_t channel = 0; channel < HOST_IO_PWM_CHANNELS; channel++) {
        host_io_pwm_set_duty(channel, uint32_t(uint64_t(levels[channel]) * VEXO_HAL_PWM_PERIOD / 256));
    }
}
