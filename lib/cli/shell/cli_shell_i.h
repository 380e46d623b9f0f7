// What the shell's parts (the shell, its line editor and its completions) share.
#pragma once

#include "cli/ansi.h"
#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_shell_keys.h"
#include "vexo/core/event_loop.h"

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

// The shell's two registries: [0] the one it was given, [1] its built-in one.
constexpr size_t CLI_SHELL_REGISTRIES = 2;

// Runs one trimmed command line in the shell's thread.
void cli_shell_execute_command(CliShell* shell, const VexoString* command);
// Whether a command line names a command whose arguments may carry key material.
bool cli_shell_command_is_secret(CliShell* shell, const VexoString* command);
