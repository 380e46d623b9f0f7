// The application core's hardware random generator (log tag "RNG"). Callers on any thread
// share it: a fill holds the generator from switching it on to switching it off.
#pragma once

#include <cstddef>
#include <cstdint>

// Enables the generator's clock. Once, at hardware start; before it, a fill is a broken
// invariant.
void vexo_hal_random_init(void);
// `length` random bytes (successive 32-bit readings, the last one partly).
void vexo_hal_random_fill_buf(uint8_t* buffer, size_t length);
