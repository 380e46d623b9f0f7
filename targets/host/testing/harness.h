// Runs a test body on a freshly booted runtime, on the virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kernel/kernel_host.h" // the clock choice; also what tests raise interrupts with

struct TamberTestOptions {
    uint32_t start_tick = 0;             // the tick count at boot (wrap-around tests)
    KernelClock clock = KernelClockVirtual;
    bool start_reaper = true;            // an "Init" thread reaping finished threads
    size_t heap_size = 156572;           // the target's heap unless a test needs more
    size_t host_stack_size = 0;          // host stack of each thread; 0: the kernel's default
};

// Boots the runtime (heap, log, records, reaper), runs `body` as the firmware thread "Test"
// (priority Normal, application id "test"), and tears everything down when it returns.
// Set TAMBER_TEST_LOG=1 to see the firmware's log on standard error.
void tamber_test_run(const std::function<void()>& body, const TamberTestOptions& options = {});

// Like tamber_test_run, but `boot` runs where the firmware's main would (before the
// scheduler), and `body` runs as a party outside the processor: the simulated host.
void tamber_test_run_party(const std::function<void()>& boot, const std::function<void()>& body,
                           const TamberTestOptions& options = {});

// Starts another simulated party (it runs above every thread and takes no processor time).
void tamber_test_party(const char* name, std::function<void()> body);

// Ends the running test from any fiber (the body returning does the same).
void tamber_test_finish(void);

// How a deadlock on the virtual clock is reported (the test main makes it a test failure).
void tamber_test_set_deadlock_report(void (*report)(const char* message));
