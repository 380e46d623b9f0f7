// The command registry: named commands that run with a pipe side as their terminal, and the
// helpers every command uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/pipe.h"
#include "vexo/core/primitives.h"
#include "vexo/core/string.h"

typedef enum : uint8_t {
    // Runs in a thread of its own whose standard input and output are the shell's pipe side.
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    // The command's thread keeps its standard input and output; it talks to its pipe side.
    CliCommandFlagDontAttachStdio = (1 << 2),
    // Runs in the shell's own thread, with the shell still attached to its pipe.
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
    // At most one instance runs at a time, across all shells.
    CliCommandFlagExclusive = (1 << 5),
    // Its arguments may carry key material: the shell runs the line but keeps it out of its
    // history.
    CliCommandFlagSecretArgs = (1 << 6),
} CliCommandFlag;

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return CliCommandFlag(uint8_t(a) | uint8_t(b));
}

// `args` is the command line after the name and one separating space (possibly empty).
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VexoString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth; // bytes of stack of the command's thread
    // Shared by every copy of the record; null unless CliCommandFlagExclusive.
    VexoSemaphore* run_semaphore;
} CliRegistryCommand;

// Commands stored as loadable files; never used in this system.
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliRegistry CliRegistry;
typedef struct CliRegistryCommands CliRegistryCommands;

constexpr size_t CLI_COMMAND_DEFAULT_STACK_SIZE = 4096;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

// Refuses (stops the system on) a null registry, name or callback, a name with a space, and
// CliCommandFlagUseShellThread together with CliCommandFlagDontAttachStdio. A command of
// the same name is replaced.
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
// Copies the record into `result` when found; `result` is untouched otherwise.
bool cli_registry_get_command(CliRegistry* registry, const VexoString* name, CliRegistryCommand* result);

// Hold the lock while iterating over the commands.
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
const CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry);

// Iteration in the dictionary's own order (by name hash, then by insertion), not sorted:
//     CliRegistryCommandsIterator it = cli_registry_commands_iterate(commands);
//     while(cli_registry_commands_next(&it)) { it.name, it.command ... }
typedef struct {
    const CliRegistryCommands* commands;
    size_t bucket;
    const void* entry;
    const VexoString* name;
    const CliRegistryCommand* command;
} CliRegistryCommandsIterator;

size_t cli_registry_commands_size(const CliRegistryCommands* commands);
CliRegistryCommandsIterator cli_registry_commands_iterate(const CliRegistryCommands* commands);
bool cli_registry_commands_next(CliRegistryCommandsIterator* it);

// For long-running commands, every 100 ms or so: true when the pipe is broken, or when the
// next waiting input byte is Ctrl-C (ETX). A waiting byte is consumed either way.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side);

// Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>".
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
