// The general-purpose shell commands and the start-up hook that fills the main registry "cli".
#pragma once

#include "cli/cli.h"
#include "containers/pipe.h"
#include "vexo/core/string.h"

void cli_on_system_start(void);

void cli_command_uptime(PipeSide* pipe, VexoString* args, void* context);
void cli_command_top(PipeSide* pipe, VexoString* args, void* context);
void cli_command_echo(PipeSide* pipe, VexoString* args, void* context);
void cli_command_device_info(PipeSide* pipe, VexoString* args, void* context);
void cli_command_log(PipeSide* pipe, VexoString* args, void* context);
void cli_command_free(PipeSide* pipe, VexoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, VexoString* args, void* context);
void crash_cli_command(PipeSide* pipe, VexoString* args, void* context);
