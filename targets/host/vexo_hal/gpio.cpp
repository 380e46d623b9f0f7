// The pin driver over the simulated chip's pins.
#include "vexo_hal/gpio.h"

#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo_hal/host_io.h"
#include "vexo_hal/resources.h"

namespace {

// Callback slots and their edge conditions for each pin type; init_resources clears them.
GpioInterrupt interrupts;

// Returns whether an edge satisfies a slot's condition; any other condition value gives false.
bool edge_matches(GpioCondition cond, bool rising) {
    switch(cond) {
    case GpioConditionRise:
        return rising;
    case GpioConditionFall:
        return !rising;
    case GpioConditionRiseFall:
        return true;
    }
    return false;
}

// Interrupt context: one edge of one pin; every slot enabled for it is called.
void gpio_irq(void* context) {
    HostIoEdge edge = host_io_edge_decode(context);
    // UULP pins have one slot each, indexed by pin number. An out-of-range pin is dropped without
    // any call.
    if(edge.type == GpioTypeUulp) {
        if(edge.pin < GPIO_UULP_PINS) {
            const GpioUulpInterrupt& slot = interrupts.uulp[edge.pin];
            if(slot.callback && edge_matches(interrupts.uulp_cond[edge.pin], edge.rising)) slot.callback(slot.context);
        }
        return;
    }
    // HP and ULP pins each use a shared array of slots, which is searched by pin number.
    GpioHpUlpInterrupt* slots = edge.type == GpioTypeHp ? interrupts.hp : interrupts.ulp;
    GpioCondition* conds = edge.type == GpioTypeHp ? interrupts.hp_cond : interrupts.ulp_cond;
    // Every matching slot is called in slot order, so a pin registered twice runs both callbacks.
    for(uint32_t i = 0; i < GPIO_HP_ULP_INTERRUPT_SLOTS; i++) {
        const GpioHpUlpInterrupt& slot = slots[i];
        if(slot.gpio && slot.gpio->pin == edge.pin && edge_matches(conds[i], edge.rising)) slot.callback(slot.context);
    }
}

} // namespace

void vexo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    vexo_check(gpio && host_io_pin_valid(gpio->type, gpio->pin));
    // Each enumeration is range-checked against its last value.
    vexo_check(mode <= GpioModeOutputOpenDrain && pull <= GpioPullDown && speed <= GpioSpeedHigh);
    vexo_check(alt_fn <= GPIO_ALT_FN_MAX);
    host_io_pin_configure(gpio->type, gpio->pin, mode, pull, alt_fn);
}

void vexo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    vexo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void vexo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    vexo_hal_gpio_init_ex(gpio, mode, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
}

bool vexo_hal_gpio_read(const GpioPin* gpio) {
    vexo_check(gpio && host_io_pin_valid(gpio->type, gpio->pin));
    return host_io_pin_level(gpio->type, gpio->pin);
}

void vexo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx) {
    vexo_check(gpio && cb && cond <= GpioConditionRiseFall);
    vexo_check(host_io_pin_valid(gpio->type, gpio->pin));
    // The critical section keeps gpio_irq from seeing a slot whose condition and callback are only
    // half written.
    VexoCriticalSection guard;
    if(gpio->type == GpioTypeUulp) {
        vexo_check(gpio->pin < GPIO_UULP_PINS);
        interrupts.uulp_cond[gpio->pin] = cond;
        // Registering a UULP pin again replaces its earlier callback, whereas HP and ULP pins take
        // a new slot each time.
        interrupts.uulp[gpio->pin] = GpioUulpInterrupt{cb, ctx};
        return;
    }
    GpioHpUlpInterrupt* slots = gpio->type == GpioTypeHp ? interrupts.hp : interrupts.ulp;
    GpioCondition* conds = gpio->type == GpioTypeHp ? interrupts.hp_cond : interrupts.ulp_cond;
    for(uint32_t i = 0; i < GPIO_HP_ULP_INTERRUPT_SLOTS; i++) {
        // A slot counts as free while its gpio pointer is null.
        if(slots[i].gpio) continue;
        conds[i] = cond;
        slots[i] = GpioHpUlpInterrupt{gpio, cb, ctx};
        return;
    }
    // Reached only when every slot of that type is already taken.
    vexo_crash("No free GPIO interrupt slot");
}

void vexo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn) {
    vexo_check(ulp_gpio && ulp_gpio->type == GpioTypeUlp && alt_fn <= GPIO_ALT_FN_MAX);
    // The pin keeps its current mode and pull; only the alternate function changes.
    HostIoPinConfig config = host_io_pin_config(ulp_gpio->type, ulp_gpio->pin);
    host_io_pin_configure(ulp_gpio->type, ulp_gpio->pin, config.mode, config.pull, alt_fn);
}

void vexo_hal_gpio_init_resources(void) {
    interrupts = GpioInterrupt{};
    for(const GpioPin* pin : vexo_hal_input_pins) {
        // Input pins are configured before the handler is installed; UULP inputs get no pull, all
        // others get pull-up.
        GpioPull pull = pin->type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
        vexo_hal_gpio_init(pin, GpioModeInput, pull, GpioSpeedLow);
    }
    host_io_set_gpio_irq_handler(gpio_irq);
    vexo_log_print_format(VexoLogLevelInfo, "VexoHalGpio", "Init OK");
}
