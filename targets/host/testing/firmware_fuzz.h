// What every fuzz target that boots the whole firmware shares. A stop of the firmware, a
// deadlock or a broken promise seen from the host's side is a finding, and a finding aborts so
// that libFuzzer keeps the input. A target names itself once:
//
//     FIRMWARE_FUZZ_TARGET("intercom_fuzz", INPUT_MAX, run)
//
// which defines libFuzzer's entry points (inputs longer than INPUT_MAX are refused) and the
// firmware's crash hook; `run(data, size)` boots the firmware and plays one input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexo/kernel/kernel.h"
#include "testing/harness.h"

namespace firmware_fuzz {

inline const char* target_name = "firmware_fuzz";

// The finding's reason, the end of the firmware's log and, while the scheduler runs, what
// every thread was doing.
[[noreturn]] inline void finding(const char* what, const std::string& log) {
    fprintf(stderr, "%s: %s\n--- firmware log (last 4000 bytes) ---\n%s\n", target_name, what,
            log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    if(kernel_scheduler_state() != KernelSchedulerNotStarted) {
        static const char* const STATES[] = {"running", "ready", "blocked", "suspended", "deleted", "invalid"};
        KernelTaskStatus tasks[64];
        uint32_t total = 0;
        const uint32_t n = kernel_snapshot(tasks, 64, &total);
        fprintf(stderr, "--- threads at %llu ms ---\n", static_cast<unsigned long long>(kernel_time()));
        for(uint32_t i = 0; i < n && i < 64; i++) fprintf(stderr, "%-20s %s\n", tasks[i].name, STATES[tasks[i].state % 6]);
    }
    abort();
}

inline int initialize(const char* name) {
    target_name = name;
    tamber_test_set_deadlock_report([](const char* message) {
        fprintf(stderr, "%s: %s\n", target_name, message);
        abort();
    });
    return 0;
}

} // namespace firmware_fuzz

#define FIRMWARE_FUZZ_TARGET(NAME, INPUT_MAX, RUN)                                                    \
    extern "C" void vexo_crash_handler(void) {                                                          \
        fprintf(stderr, "\n%s: the firmware stopped (crash report above)\n", firmware_fuzz::target_name); \
        abort();                                                                                        \
    }                                                                                                   \
    extern "C" int LLVMFuzzerInitialize(int*, char***) { return firmware_fuzz::initialize(NAME); }     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                          \
        if(size > (INPUT_MAX)) return -1;                                                               \
        RUN(data, size);                                                                                \
        return 0;                                                                                       \
    }
