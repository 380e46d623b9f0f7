// Hardware start on the host: most chip steps have nothing to do here.
#include "vexo/core/log.h"
#include "vexo_hal/gpio.h"
#include "vexo_hal/init.h"
#include "vexo_hal/pwm.h"
#include "vexo_hal/random.h"
#include "vexo_hal/serial.h"

void vexo_hal_init_early(void) {
    // No log handler exists yet, so this line reaches no port.
    vexo_log_print_format(VexoLogLevelInfo, "VexoHalOs", "Init OK");
}

void vexo_hal_init(void) {
    vexo_hal_random_init();
    vexo_hal_serial_control_init();
    vexo_log_print_format(VexoLogLevelInfo, "VexoHalInterrupt", "Init OK");
    vexo_hal_gpio_init_resources();
    vexo_hal_pwm_init();
}
