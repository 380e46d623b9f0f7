// "device_info": the device-information properties, one per line.
#include <cstdio>

#include "cli_commands_common/cli_commands_common.h"
#include "vexo_hal/info.h"

namespace {

void print_property(const char* key, const char* value, bool, void*) { printf("%-30s: %s\r\n", key, value); }

} // namespace

void cli_command_device_info(PipeSide*, VexoString*, void*) { vexo_hal_info_get(print_property, '_', nullptr); }
