// Test access to the storage service: a freshly booted runtime in the same process needs a
// service that has not started yet.
#pragma once

// Closes the store and frees the mutex, so that the next boot in this process can start the
// service again. Call it from a firmware thread, while the runtime still runs.
void nvm_testing_reset(void);
