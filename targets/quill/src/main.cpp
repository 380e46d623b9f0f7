// Boot: runtime, early hardware, then "Init" starts the services and reaps finished threads.
#include "firmware.h"

#include "firmware_applications_si917/applications.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"
#include "vexo_hal/init.h"
#include "vexo_hal/serial.h"

namespace {

constexpr uint32_t LOG_BAUD_RATE = 230400;

int32_t init_task(void*) {
    vexo_hal_init();
    vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, LOG_BAUD_RATE);
    tamber_init_services();
    vexo_background();
}

} // namespace

void firmware_prepare(void) {
    vexo_log_set_level(VexoLogLevelDebug);
    vexo_hal_init_early();
    VexoThread* init = vexo_thread_alloc_ex("Init", 1024, init_task, nullptr);
    vexo_thread_start(init);
}

void firmware_main(void) {
    vexo_init();
    firmware_prepare();
    vexo_run();
    vexo_crash("Kernel is Dead");
}
