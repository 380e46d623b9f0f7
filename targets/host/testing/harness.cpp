// The test harness: one fresh boot of the runtime per test body.
#include "testing/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>

#include "vexo/core/check.h"
#include "vexo_hal/host.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"

namespace {

std::list<std::function<void()>> bodies; // kept alive while their fibers run

void log_to_stderr(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
}

void (*deadlock_report)(const char* message) = nullptr;

void deadlock() {
    const char* message = "every thread and party waits for ever on the virtual clock";
    if(deadlock_report) {
        deadlock_report(message);
    } else {
        fprintf(stderr, "%s\n", message);
    }
    kernel_stop();
}

int32_t reaper(void*) { vexo_background(); }

int32_t test_thread(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    kernel_stop();
    return 0;
}

void party_entry(void* context) { (*static_cast<std::function<void()>*>(context))(); }

void party_main(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    kernel_stop();
}

void boot(const TamberTestOptions& options) {
    vexo_hal_host_install_fault_handlers();
    kernel_reset();
    memmgr_reset();
    KernelConfig config{options.clock, options.start_tick, options.host_stack_size};
    kernel_configure(&config);
    vexo_hal_host_set_heap_size(options.heap_size);
    vexo_init();
    KernelHooks hooks{};
    hooks.fatal = [](const char* message) { vexo_crash(message); };
    hooks.alloc_static = memmgr_alloc_from_pool;
    hooks.deadlock = deadlock;
    kernel_set_hooks(&hooks);
    const char* log = getenv("TAMBER_TEST_LOG");
    if(log && *log && *log != '0') {
        vexo_log_set_level(VexoLogLevelTrace);
        vexo_log_add_handler(VexoLogHandler{log_to_stderr, nullptr});
    }
    if(options.start_reaper) {
        VexoThread* init = vexo_thread_alloc_ex("Init", 1024, reaper, nullptr);
        vexo_thread_start(init);
    }
}

void shutdown() {
    kernel_reset();
    memmgr_reset();
    bodies.clear();
}

} // namespace

void tamber_test_run(const std::function<void()>& body, const TamberTestOptions& options) {
    boot(options);
    VexoThread* thread = vexo_thread_alloc_ex("Test", 8192, test_thread, const_cast<std::function<void()>*>(&body));
    vexo_thread_set_appid(thread, "test");
    vexo_thread_start(thread);
    vexo_run();
    shutdown();
}

void tamber_test_run_party(const std::function<void()>& boot_firmware, const std::function<void()>& body,
                           const TamberTestOptions& options) {
    boot(options);
    boot_firmware();
    bodies.push_back(body);
    kernel_party_create("Host", party_main, &bodies.back());
    vexo_run();
    shutdown();
}

void tamber_test_party(const char* name, std::function<void()> body) {
    bodies.push_back(std::move(body));
    kernel_party_create(name, party_entry, &bodies.back());
}

void tamber_test_finish(void) { kernel_stop(); }

void tamber_test_set_deadlock_report(void (*report)(const char* message)) { deadlock_report = report; }
