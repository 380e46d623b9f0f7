// Command-name completion: Tab completes at once when one registered name fits, otherwise
// opens a three-column menu below the line that the arrow keys and Tab move through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/shell/cli_shell_i.h"

typedef enum : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

// The part of the line that a completion replaces.
typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

typedef enum : uint8_t {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

constexpr size_t CLI_SHELL_COMPLETIONS_COLUMNS = 3;
constexpr size_t CLI_SHELL_COMPLETIONS_CELL_WIDTH = 30;

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const registries[CLI_SHELL_REGISTRIES], CliShell* shell,
                                                 CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
const CliShellKeyComboSet* cli_shell_completions_get_key_combo_set(void);

// Redraws the menu if it is shown (after a notification printed over it).
void cli_shell_completions_full_rerender(CliShellCompletions* completions);

// What a completion at the cursor would replace.
CliShellCompletionSegment cli_shell_completions_segment(const VexoString* line, size_t cursor);
// Where the highlight goes from `selected` among `count` names.
size_t cli_shell_completions_move(size_t selected, size_t count, CliShellCompletionsAction action);
