// The encoder driver over the simulated chip's quadrature-encoder block.
#include "vexo_hal/qei.h"

#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo_hal/gpio.h"
#include "vexo_hal/host_io.h"
#include "vexo_hal/resources.h"

namespace {

VexoHalQei qei;

// The current counter against the last report.
void report() {
    uint16_t counter = host_io_qei_counter();
    if(qei.state == HalQeiStateIDLE) {
        qei.pos = 0;
        return;
    }
    int16_t delta = int16_t(uint16_t(counter - uint16_t(qei.pos)));
    if(delta != 0 && qei.delta_pos_callback) qei.delta_pos_callback(delta, qei.context);
    qei.pos = counter;
}

// Interrupt context.
void qei_irq(void* context) {
    switch(HostIoQeiIrq(reinterpret_cast<uintptr_t>(context))) {
    case HostIoQeiIrqStart:
        qei.state = HalQeiStateStart;
        report();
        break;
    case HostIoQeiIrqRotation:
        qei.state = HalQeiStateRotation;
        report();
        break;
    case HostIoQeiIrqStop:
        qei.state = HalQeiStateIDLE;
        report();
        host_io_qei_clear();
        break;
    }
}

} // namespace

void vexo_hal_qei_init(void) {
    qei = VexoHalQei{};
    vexo_hal_gpio_init(&gpio_qei_phase_a, GpioModeInput, GpioPullUp, GpioSpeedLow);
    vexo_hal_gpio_init(&gpio_qei_phase_b, GpioModeInput, GpioPullUp, GpioSpeedLow);
    vexo_hal_gpio_enable_ulp_on_hp(&gpio_qei_phase_a, VEXO_HAL_QEI_ALT_FN);
    vexo_hal_gpio_enable_ulp_on_hp(&gpio_qei_phase_b, VEXO_HAL_QEI_ALT_FN);
    host_io_qei_clear();
    host_io_set_qei_irq_handler(qei_irq);
}

void vexo_hal_qei_set_delta_pos_callback(VexoHalQeiDeltaPosCallback callback, void* context) {
    vexo_check(callback);
    VexoCriticalSection guard;
    qei.delta_pos_callback = callback;
    qei.context = context;
}
