// The "crypto" shell command: provision and inspect the NWP's key storage (generate keys and
// CSRs on the device, write given keys, read, list, dump, wipe). Every run ends with
// "RET: 0" or "RET: 1". Secret key material that is stored unwrapped is never printed.
#pragma once

#include "cli/cli.h"

void crypto_command(PipeSide* pipe, VexoString* args, void* context);
