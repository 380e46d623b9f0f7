// The simulated chip's entropy. One setting, `--crypto-seed`, seeds every random generator of
// the chip (the NWP's crypto engine and the application core's generator): with a seed each
// key, nonce and random buffer repeats from run to run (tests); without one they come from
// the host's entropy. Host code.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 goes back to the host's entropy. Every generator restarts its sequence from the new seed.
void host_entropy_set_seed(uint64_t seed);
uint64_t host_entropy_seed(void);

// The deterministic stand-in for entropy: splitmix64 from `*state`, which moves on.
void host_entropy_seeded_fill(uint64_t* state, uint8_t* out, size_t size);

// The application core's generator: one 32-bit reading, from the host's entropy or from the
// seed's sequence. `restart` puts the sequence back at its start (the generator's power-up).
uint32_t host_entropy_rng_read(void);
void host_entropy_rng_restart(void);
