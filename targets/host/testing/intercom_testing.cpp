// Test support of the intercom.
#include "testing/intercom_testing.h"

#include <unistd.h>

#include <cstdlib>
#include <list>

#include "intercom/intercom.h"
#include "intercom/intercom_watchdog.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/serial.h"

namespace {

void start_service(const char* name, const char* appid, uint32_t stack_size, VexoThreadCallback body) {
    VexoThread* thread = vexo_thread_alloc_service(name, stack_size, body, nullptr);
    vexo_thread_set_appid(thread, appid);
    vexo_thread_start(thread);
}

std::list<std::function<void()>> thread_bodies; // alive while their threads run

int32_t thread_entry(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

} // namespace

void intercom_testing_start_thread(const char* name, std::function<void()> body) {
    thread_bodies.push_back(std::move(body));
    VexoThread* thread = vexo_thread_alloc_ex(name, 4096, thread_entry, &thread_bodies.back());
    vexo_thread_start(thread);
}

bool intercom_testing_wait_until(const std::function<bool()>& done, uint32_t timeout_ms) {
    uint64_t deadline = kernel_time() + timeout_ms;
    while(!done()) {
        if(kernel_time() >= deadline) return false;
        kernel_task_delay(1);
    }
    return true;
}

VexoHalHostSerialPeer* intercom_testing_boot(void) {
    thread_bodies.clear();
    vexo_hal_host_serial_reset();
    VexoHalHostSerialPeer* peer = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUsart0);
    intercom_testing_start_services();
    return peer;
}

void intercom_testing_start_services(void) {
    // As the firmware's boot does.
    vexo_log_set_level(VexoLogLevelDebug);
    vexo_hal_serial_control_init();
    start_service("IntercomWatchdogSrv", "intercom_watchdog", 512, intercom_watchdog_srv);
    start_service("IntercomSrv", "intercom", 2048, intercom_srv);
}

size_t PeerTransport::read(uint8_t* buf, size_t n, uint32_t timeout_ms) {
    return vexo_hal_host_serial_peer_read(peer_, buf, n, timeout_ms);
}

size_t PeerTransport::write(const uint8_t* buf, size_t n, uint32_t timeout_ms) {
    return vexo_hal_host_serial_peer_write(peer_, buf, n, timeout_ms);
}

uint64_t PeerTransport::now_ms() { return kernel_time(); }

LogCapture::LogCapture(bool mirror_to_stderr) : mirror_(mirror_to_stderr) {
    if(kernel_scheduler_state() != KernelSchedulerNotStarted) {
        vexo_log_add_handler(VexoLogHandler{handler, this});
        return;
    }
    // The log's mutex is for threads: a thread that runs before any other registers us.
    VexoThread* thread = vexo_thread_alloc_ex(
        "LogCapture", 1024,
        [](void* context) -> int32_t {
            vexo_log_add_handler(VexoLogHandler{handler, context});
            return 0;
        },
        this);
    vexo_thread_set_priority(thread, VexoThreadPriorityIsr);
    vexo_thread_start(thread);
}

LogCapture::~LogCapture() {
    // The runtime may be gone already (the test is over); its handler list goes with it.
}

void LogCapture::handler(const uint8_t* data, size_t size, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    self->text_.append(reinterpret_cast<const char*>(data), size);
    // The crash report mirrors itself to standard error already (interrupts masked for good).
    if(self->mirror_ && !kernel_irqs_masked()) {
        ssize_t ignored = write(STDERR_FILENO, data, size);
        (void)ignored;
    }
}

long LogCapture::tick_of(std::string_view needle) const {
    size_t at = text_.find(needle);
    if(at == std::string::npos) return -1;
    size_t line = text_.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return strtol(text_.c_str() + line, nullptr, 10);
}
