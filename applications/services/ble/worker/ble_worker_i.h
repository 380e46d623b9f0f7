// Test access to the BLE worker.
#pragma once

// Forgets the worker, so that the next boot in this process (whose heap starts anew) can
// initialise one again.
void ble_worker_testing_reset(void);
