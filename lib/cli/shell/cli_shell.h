// The interactive shell: a command interpreter bound to one pipe side. It prints a banner
// and a prompt, edits the line with terminal keys and a history, completes command names,
// and runs commands with the same pipe side as their terminal.
#pragma once

#include "cli/cli.h"
#include "containers/pipe.h"

typedef struct CliShell CliShell;

// Prints the banner, in the shell's thread (standard output is the pipe).
typedef void (*CliShellMotd)(void* context);

// The thread "CliShell" (4096 bytes of stack) is created; nothing runs until
// cli_shell_start. The shell searches `registry` first, then its own help, ? and exit.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
// After the shell has ended (cli_shell_join).
void cli_shell_free(CliShell* shell);

// Before cli_shell_start only. The prompt is kept by pointer, not copied; the shell shows
// it as "<prompt>>: ".
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
// Before cli_shell_start only: the shell frees its pipe side when it ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);

void cli_shell_start(CliShell* shell);
// Waits until the shell has ended: after "exit", Ctrl-D, or the other side of the pipe
// going away with no input left.
void cli_shell_join(CliShell* shell);

const char* cli_shell_get_prompt(CliShell* shell);

// From any thread but the shell's: prints `text` above the line being edited and returns
// once it is printed (at once, printing nothing, if the shell has ended). At most four
// requests may be outstanding at once; a fifth stops the system.
void cli_shell_notification_print(CliShell* shell, const char* text);
// The same without waiting, for a thread that must never block on the shell (the shell prints
// nothing while one of its commands runs): false, and nothing printed, when the shell has
// ended or four requests are already outstanding.
bool cli_shell_notification_post(CliShell* shell, const char* text);

// Longest line the editor accepts; a key that would make it longer rings the bell.
constexpr size_t CLI_SHELL_LINE_MAX_LENGTH = 2048;
