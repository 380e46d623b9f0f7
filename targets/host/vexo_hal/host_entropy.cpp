#include "vexo_hal/host_entropy.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

struct Entropy {
    uint64_t seed = 0;
    uint64_t rng_state = 0;
};

Entropy entropy;

} // namespace

void host_entropy_set_seed(uint64_t seed) {
    entropy.seed = seed;
    host_entropy_rng_restart();
}

uint64_t host_entropy_seed(void) { return entropy.seed; }

void host_entropy_seeded_fill(uint64_t* state, uint8_t* out, size_t size) {
    for(size_t i = 0; i < size; i++) {
        uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = uint8_t(z ^ (z >> 31));
    }
}

uint32_t host_entropy_rng_read(void) {
    uint8_t bytes[4];
    if(entropy.seed != 0) {
        host_entropy_seeded_fill(&entropy.rng_state, bytes, sizeof(bytes));
    } else {
        size_t done = 0;
        while(done < sizeof(bytes)) {
            ssize_t n = getrandom(bytes + done, sizeof(bytes) - done, 0);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) {
                // The simulated generator has no failure mode to report: without entropy the
                // process cannot stand in for the chip at all.
                perror("host entropy: getrandom");
                abort();
            }
            done += size_t(n);
        }
    }
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// A distinct sequence from the engine's, which starts from the same seed.
void host_entropy_rng_restart(void) { entropy.rng_state = entropy.seed ^ 0xA5A5A5A55A5A5A5Aull; }
