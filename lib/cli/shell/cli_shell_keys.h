// Key bindings of the shell's input components: a table of key combinations with their
// actions, and a fallback for everything else.
#pragma once

#include <cstddef>

#include "cli/ansi.h"

// True when the key was handled; false passes it on.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback; // may be null
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

// Tries every record whose modifiers and key both equal the combination, then the fallback.
// True when one of them handled it.
bool cli_shell_key_combo_set_dispatch(const CliShellKeyComboSet* set, CliKeyCombo combo, void* context);
