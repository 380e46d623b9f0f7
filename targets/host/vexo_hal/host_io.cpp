// The simulated chip's pins, PWM block and encoder block.
#include "vexo_hal/host_io.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel/kernel_host.h"
#include "vexo_hal/host.h"

namespace {

struct Pin {
    GpioMode mode = GpioModeInput;
    GpioPull pull = GpioPullNo;
    GpioAltFn alt_fn = GpioAltFnUnused;
    HostIoDrive drive = HostIoDriveFloat;
};

struct Io {
    std::mutex lock;
    std::array<Pin, HOST_IO_HP_PINS> hp;
    std::array<Pin, HOST_IO_ULP_PINS> ulp;
    std::array<Pin, HOST_IO_UULP_PINS> uulp;
    HostIoPwm pwm{};
    void (*observer)(void*) = nullptr;
    void* observer_context = nullptr;
    std::atomic<void (*)(void*)> gpio_handler{nullptr};
    std::atomic<void (*)(void*)> qei_handler{nullptr};
    std::atomic<uint16_t> qei_counter{0};
};

Io io;

Pin* find(GpioType type, uint8_t pin) {
    switch(type) {
    case GpioTypeHp:
        return pin < io.hp.size() ? &io.hp[pin] : nullptr;
    case GpioTypeUlp:
        return pin < io.ulp.size() ? &io.ulp[pin] : nullptr;
    case GpioTypeUulp:
        return pin < io.uulp.size() ? &io.uulp[pin] : nullptr;
    }
    return nullptr;
}

// A pin the chip does not have: a fault of the caller, not of the firmware's input.
[[noreturn]] void misuse(const char* what) {
    fprintf(stderr, "host_io: %s\n", what);
    abort();
}

Pin& get(GpioType type, uint8_t pin) {
    Pin* p = find(type, pin);
    if(!p) misuse("no such pin");
    return *p;
}

bool level_of(const Pin& p) {
    switch(p.drive) {
    case HostIoDriveLow:
        return false;
    case HostIoDriveHigh:
        return true;
    case HostIoDriveFloat:
    case HostIoDriveWeakHigh:
        break;
    }
    if(p.pull == GpioPullUp) return true;
    if(p.pull == GpioPullDown) return false;
    return p.drive == HostIoDriveWeakHigh;
}

void notify() {
    void (*observer)(void*);
    void* context;
    {
        std::lock_guard<std::mutex> guard(io.lock);
        observer = io.observer;
        context = io.observer_context;
    }
    if(observer) observer(context);
}

// A change of a pin's configuration or drive: an edge when its level moved.
template <typename Change>
void change_pin(GpioType type, uint8_t pin, Change change) {
    bool before, after;
    {
        std::lock_guard<std::mutex> guard(io.lock);
        Pin& p = get(type, pin);
        before = level_of(p);
        change(p);
        after = level_of(p);
    }
    if(before != after) {
        if(auto handler = io.gpio_handler.load()) {
            kernel_raise_irq(VEXO_HAL_IRQ_GPIO, handler, host_io_edge_encode(HostIoEdge{type, pin, after}));
        }
    }
}

} // namespace

void host_io_reset(void) {
    {
        std::lock_guard<std::mutex> guard(io.lock);
        io.hp.fill(Pin{});
        io.ulp.fill(Pin{});
        io.uulp.fill(Pin{});
        io.pwm = HostIoPwm{};
        io.observer = nullptr;
        io.observer_context = nullptr;
    }
    io.gpio_handler = nullptr;
    io.qei_handler = nullptr;
    io.qei_counter = 0;
}

bool host_io_pin_valid(GpioType type, uint8_t pin) { return find(type, pin) != nullptr; }

void host_io_pin_configure(GpioType type, uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    change_pin(type, pin, [&](Pin& p) {
        p.mode = mode;
        p.pull = pull;
        p.alt_fn = alt_fn;
    });
    notify();
}

bool host_io_pin_level(GpioType type, uint8_t pin) {
    std::lock_guard<std::mutex> guard(io.lock);
    return level_of(get(type, pin));
}

void* host_io_edge_encode(HostIoEdge edge) {
    return reinterpret_cast<void*>(uintptr_t(edge.type) << 16 | uintptr_t(edge.pin) << 8 | uintptr_t(edge.rising));
}

HostIoEdge host_io_edge_decode(void* context) {
    uintptr_t value = reinterpret_cast<uintptr_t>(context);
    return HostIoEdge{GpioType((value >> 16) & 0xFF), uint8_t(value >> 8), (value & 1) != 0};
}

void host_io_set_gpio_irq_handler(void (*handler)(void* context)) { io.gpio_handler = handler; }

void host_io_pin_drive(GpioType type, uint8_t pin, HostIoDrive drive) {
    change_pin(type, pin, [&](Pin& p) { p.drive = drive; });
}

HostIoPinConfig host_io_pin_config(GpioType type, uint8_t pin) {
    std::lock_guard<std::mutex> guard(io.lock);
    const Pin& p = get(type, pin);
    return HostIoPinConfig{p.mode, p.pull, p.alt_fn};
}

void host_io_pwm_set_period(uint32_t period) {
    {
        std::lock_guard<std::mutex> guard(io.lock);
        io.pwm.period = period;
    }
    notify();
}

void host_io_pwm_set_duty(uint32_t channel, uint32_t duty) {
    {
        std::lock_guard<std::mutex> guard(io.lock);
        if(channel >= HOST_IO_PWM_CHANNELS) misuse("no such PWM channel");
        io.pwm.duty[channel] = duty;
    }
    notify();
}

void host_io_pwm_run(bool running) {
    {
        std::lock_guard<std::mutex> guard(io.lock);
        io.pwm.running = running;
    }
    notify();
}

void host_io_pwm_reset_counters(void) {
    // The simulation keeps no counter phase: the light's level is the duty cycle.
}

HostIoPwm host_io_pwm_get(void) {
    std::lock_guard<std::mutex> guard(io.lock);
    return io.pwm;
}

void host_io_set_change_observer(void (*observer)(void* context), void* context) {
    std::lock_guard<std::mutex> guard(io.lock);
    io.observer = observer;
    io.observer_context = context;
}

void host_io_set_qei_irq_handler(void (*handler)(void* context)) { io.qei_handler = handler; }

void host_io_qei_count(int steps) { io.qei_counter.fetch_add(uint16_t(steps)); }

uint16_t host_io_qei_counter(void) { return io.qei_counter.load(); }

void host_io_qei_clear(void) { io.qei_counter = 0; }

void host_io_qei_raise(HostIoQeiIrq irq) {
    if(auto handler = io.qei_handler.load()) {
        kernel_raise_irq(VEXO_HAL_IRQ_QEI, handler, reinterpret_cast<void*>(uintptr_t(irq)));
    }
}
