// The shell's line editor: the line being typed, the cursor, and a history of the last nine
// distinct commands, with the key bindings of a terminal.
#pragma once

#include <cstddef>

#include "cli/shell/cli_shell_i.h"

// Slot 0 is the line being typed, slots 1 and up previous commands, newest first.
constexpr size_t CLI_SHELL_HISTORY_SLOTS = 10;

typedef enum : uint8_t {
    CliCharClassWord = 0,  // digits, letters, '_'
    CliCharClassSpace = 1, // the space character
    CliCharClassOther = 2,
} CliCharClass;

typedef enum : uint8_t {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
const CliShellKeyComboSet* cli_shell_line_get_key_combo_set(void);

// The entry on screen: the typed line, or a history entry while browsing.
const VexoString* cli_shell_line_get_editing(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// Before any change: a history entry on screen is copied into the typed line first, so
// history entries are never edited in place. Returns the typed line.
VexoString* cli_shell_line_prepare_change(CliShellLine* line);

// The formatted prompt ("<prompt>>: ") and its length in columns.
const char* cli_shell_line_get_prompt(CliShellLine* line);
size_t cli_shell_line_get_prompt_length(CliShellLine* line);
// 1-based terminal column of the cursor.
size_t cli_shell_line_get_cursor_column(CliShellLine* line);
// Prints "\r\n" and the prompt.
void cli_shell_line_prompt(CliShellLine* line);
// Redraws prompt and line on the current terminal row, cursor in place.
void cli_shell_line_redraw(CliShellLine* line);

void cli_shell_line_set_about_to_exit(CliShellLine* line);

CliCharClass cli_shell_line_char_class(char c);
// Where the cursor lands after skipping one run of same-class characters.
size_t cli_shell_line_skip_run(const VexoString* text, size_t position, CliSkipDirection direction);
