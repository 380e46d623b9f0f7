// Host settings of the default store instance: where its flash lives and where its
// messages go. Call them before nvm3_initDefault().
#pragma once

#include "nvm3/flash_sim.h"
#include "nvm3/nvm3.h"

// The image file that holds the default instance's flash between runs; null (the default)
// keeps it in memory only. Refused with Nvm3StatusErrorParameter while the store is open.
Nvm3Status nvm3_host_set_image(const char* path);

// Receives each message of the store as one line without a line ending. The default
// prints "nvm3: <message>" on standard error.
typedef void (*Nvm3HostLogCallback)(const char* message, void* context);
void nvm3_host_set_log_callback(Nvm3HostLogCallback callback, void* context);

// The default instance's flash while it is open (tests: inspect or cut its power).
FlashSim* nvm3_host_get_flash(void);
