// The motor-control PWM block's three channels that drive the RGB status light.
#pragma once

#include <cstdint>

// Core clock and the channels' period: core clock / 3000, a 3 kHz PWM.
constexpr uint32_t VEXO_HAL_CORE_CLOCK_HZ = 180000000;
constexpr uint32_t VEXO_HAL_PWM_FREQUENCY_HZ = 3000;
constexpr uint32_t VEXO_HAL_PWM_PERIOD = VEXO_HAL_CORE_CLOCK_HZ / VEXO_HAL_PWM_FREQUENCY_HZ;

// Hardware start: configures the red, green and blue channels (not started, pins not connected).
void vexo_hal_pwm_init(void);
// Starts the three channels and connects the light's pins (push-pull, high speed).
void vexo_hal_pwm_start(void);
// Releases the light's pins to plain inputs (the light goes dark), stops the channels and
// resets their counters.
void vexo_hal_pwm_stop(void);
// Duty cycle of each channel: level x period / 256.
void vexo_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue);
