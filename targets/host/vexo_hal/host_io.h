// The simulated chip's pins, PWM block and encoder block: what the pin, PWM and encoder
// drivers program, and what the board outside the chip drives and reads.
//
// Host code. Every call may come from any fiber of the kernel (thread, party, interrupt) or
// from a host thread; a lock inside keeps the model consistent. Interrupts are delivered
// through the kernel's interrupt emulation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo_hal/gpio.h"

// Pins per family.
constexpr uint8_t HOST_IO_HP_PINS = 64;
constexpr uint8_t HOST_IO_ULP_PINS = 12;
constexpr uint8_t HOST_IO_UULP_PINS = 4;

// What the outside world does to a pin.
typedef enum : uint8_t {
    HostIoDriveFloat = 0,    // nothing connected (or an open switch)
    HostIoDriveLow = 1,      // tied to ground (a pressed button)
    HostIoDriveHigh = 2,     // tied to the supply
    HostIoDriveWeakHigh = 3, // a pull-up resistor on the board; the pin's own pull-down wins
} HostIoDrive;

// Forgets every setting: all pins are floating inputs without pull, the PWM block and the
// encoder are idle and no handler is installed (a fresh boot).
void host_io_reset(void);

// --- Pins -----------------------------------------------------------------------------------
bool host_io_pin_valid(GpioType type, uint8_t pin);
// The driver's side.
void host_io_pin_configure(GpioType type, uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn);
// The level the pin reads: the outside drive, else the pin's pull, else the board's weak
// pull-up; a floating pin without any pull reads low.
bool host_io_pin_level(GpioType type, uint8_t pin);
// An edge of a pin's level: what the GPIO interrupt handler gets as its context.
typedef struct {
    GpioType type;
    uint8_t pin;
    bool rising;
} HostIoEdge;
void* host_io_edge_encode(HostIoEdge edge);
HostIoEdge host_io_edge_decode(void* context);
// The GPIO interrupt's handler (interrupt context, context from host_io_edge_encode). Every
// level change of a pin raises it once, whatever the pin's configuration.
void host_io_set_gpio_irq_handler(void (*handler)(void* context));
// The board's side.
void host_io_pin_drive(GpioType type, uint8_t pin, HostIoDrive drive);
// How the pin is set up, for the board and tests.
typedef struct {
    GpioMode mode;
    GpioPull pull;
    GpioAltFn alt_fn;
} HostIoPinConfig;
HostIoPinConfig host_io_pin_config(GpioType type, uint8_t pin);

// --- PWM block --------------------------------------------------------------------------------
constexpr uint32_t HOST_IO_PWM_CHANNELS = 3;
typedef struct {
    uint32_t period;
    uint32_t duty[HOST_IO_PWM_CHANNELS];
    bool running;
} HostIoPwm;
void host_io_pwm_set_period(uint32_t period);
void host_io_pwm_set_duty(uint32_t channel, uint32_t duty);
void host_io_pwm_run(bool running);
// Counters back to zero (the duty registers are kept).
void host_io_pwm_reset_counters(void);
HostIoPwm host_io_pwm_get(void);
// Called after every change of the PWM block or of a pin's configuration (in the caller's
// context, the lock not held): the board's light follows it. Null removes it.
void host_io_set_change_observer(void (*observer)(void* context), void* context);

// --- Encoder block --------------------------------------------------------------------------
typedef enum : uint8_t {
    HostIoQeiIrqStart = 0,    // movement started
    HostIoQeiIrqRotation = 1, // periodic tick while moving
    HostIoQeiIrqStop = 2,     // movement stopped
} HostIoQeiIrq;
// The encoder interrupt's handler (interrupt context; context is the HostIoQeiIrq).
void host_io_set_qei_irq_handler(void (*handler)(void* context));
// The knob moved one step (+1 or -1): the 16-bit position counter follows.
void host_io_qei_count(int steps);
uint16_t host_io_qei_counter(void);
void host_io_qei_clear(void);
// Raises the encoder interrupt, if a handler is installed.
void host_io_qei_raise(HostIoQeiIrq irq);
