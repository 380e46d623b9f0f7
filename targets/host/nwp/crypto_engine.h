// Host settings of the simulated NWP's crypto engine (Mbed TLS underneath).
#pragma once

#include <cstddef>
#include <cstdint>

// Seeds the engine's random generator from `seed` instead of the host's entropy, so that
// every key, nonce and random buffer repeats from run to run (tests). 0 goes back to the
// host's entropy. Takes effect at the next engine call. The seed is the chip's
// (vexo_hal/host_entropy.h): the application core's generator follows it too.
void nwp_crypto_engine_set_seed(uint64_t seed);
// Where the engine keeps its wrapping secret between runs (created, mode 0600, on first
// use); null keeps a secret of this run only. False, with a line on standard error, when
// the file cannot be read or created.
bool nwp_crypto_engine_set_secret_file(const char* path);
// Forgets the generator, the TRNG key and the secret (tests).
void nwp_crypto_engine_reset(void);
// The engine's generator for the NWP's other parts (the BLE controller's keys and nonces):
// the host's entropy, or the seed's sequence. False when the generator fails.
bool nwp_crypto_engine_random(uint8_t* out, size_t size);
