// The random generator driver over the simulated chip's generator (host entropy, or the
// --crypto-seed sequence).
#include "vexo_hal/random.h"

#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host_entropy.h"

namespace {

constexpr char TAG[] = "RNG";

// The generator is one peripheral switched on and off around each fill: two threads filling at
// once would switch it off under each other.
VexoMutex* rng_mutex = nullptr;

} // namespace

void vexo_hal_random_init(void) {
    VEXO_LOG_D(TAG, "Initializing RNG");
    // Every boot starts with a fresh heap, so the mutex is made anew each time.
    rng_mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    host_entropy_rng_restart();
}

void vexo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    vexo_check(rng_mutex != nullptr);
    vexo_check(buffer != nullptr || length == 0);
    vexo_check(vexo_mutex_acquire(rng_mutex, VexoWaitForever) == VexoStatusOk);
    while(length > 0) {
        uint32_t reading = host_entropy_rng_read();
        size_t n = length < sizeof(reading) ? length : sizeof(reading);
        std::memcpy(buffer, &reading, n);
        buffer += n;
        length -= n;
    }
    vexo_check(vexo_mutex_release(rng_mutex) == VexoStatusOk);
}
