// The command "nvm_test": a nested shell to read, write and delete objects of the live
// non-volatile store by key, run a fixed self-test and erase the whole store.
#pragma once

#include "cli/cli.h"

typedef struct {
    struct Nvm* nvm; // from the record "nvm" while the command runs
} NvmTestApp;

// Objects in the store the self-test uses: a 12-byte data object and a counter.
constexpr uint32_t NVM_TEST_DATA_KEY = 0x10000;
constexpr uint32_t NVM_TEST_COUNTER_KEY = 0x10001;
// Bytes a read shows and a write takes at most.
constexpr size_t NVM_TEST_BYTES_MAX = 100;

void nvm_test_command(PipeSide* pipe, VexoString* args, void* context);
