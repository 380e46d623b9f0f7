// Command-name completion over the shell's two registries.
#include "cli/shell/cli_shell_completions.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "cli/shell/cli_shell_line.h"
#include "vexo/core/check.h"

struct CliShellCompletions {
    CliRegistry* registries[CLI_SHELL_REGISTRIES];
    CliShell* shell;
    CliShellLine* line;
    VexoString** variants; // the fitting names, in registry and dictionary order
    size_t variant_count;
    size_t variant_capacity;
    size_t selected;
    bool is_displaying;
};

namespace {

constexpr size_t COLUMNS = CLI_SHELL_COMPLETIONS_COLUMNS;
constexpr size_t CELL = CLI_SHELL_COMPLETIONS_CELL_WIDTH;

CliShellCompletions* completions_of(void* context) { return static_cast<CliShellCompletions*>(context); }

void clear_variants(CliShellCompletions* completions) {
    for(size_t i = 0; i < completions->variant_count; i++) vexo_string_free(completions->variants[i]);
    completions->variant_count = 0;
}

void add_variant(CliShellCompletions* completions, const VexoString* name) {
    if(completions->variant_count == completions->variant_capacity) {
        const size_t capacity = completions->variant_capacity ? completions->variant_capacity * 2 : 8;
        completions->variants =
            static_cast<VexoString**>(realloc(completions->variants, capacity * sizeof(VexoString*)));
        completions->variant_capacity = capacity;
    }
    completions->variants[completions->variant_count++] = vexo_string_alloc_set(name);
}

void fill_variants(CliShellCompletions* completions) {
    clear_variants(completions);
    const VexoString* line = cli_shell_line_get_editing(completions->line);
    const CliShellCompletionSegment segment =
        cli_shell_completions_segment(line, cli_shell_line_get_line_position(completions->line));
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    VexoString* prefix = vexo_string_alloc();
    vexo_string_set_n(prefix, line, segment.start, segment.length);
    for(CliRegistry* registry : completions->registries) {
        cli_registry_lock(registry);
        CliRegistryCommandsIterator it = cli_registry_commands_iterate(cli_registry_get_commands(registry));
        while(cli_registry_commands_next(&it)) {
            if(vexo_string_start_with(it.name, prefix)) add_variant(completions, it.name);
        }
        cli_registry_unlock(registry);
    }
    vexo_string_free(prefix);
}

size_t line_end_column(CliShellCompletions* completions) {
    return cli_shell_line_get_prompt_length(completions->line) +
           vexo_string_size(cli_shell_line_get_editing(completions->line)) + 1;
}

void full_rerender(CliShellCompletions* completions) {
    const size_t n = completions->variant_count;
    printf("\n\r");
    for(size_t i = 0; i < n; i++) {
        const char* name = vexo_string_get_cstr(completions->variants[i]);
        if(i == completions->selected) {
            printf("\033[7m%-30s\033[0m", name);
        } else {
            printf("%-30s", name);
        }
        if(i % COLUMNS == COLUMNS - 1) printf("\r\n");
    }
    if(n == 0) printf("\033[31mno completions\033[0m");
    printf("\033[0J\033[%zuA\033[%zuG", n / COLUMNS + 1, cli_shell_line_get_cursor_column(completions->line));
    completions->is_displaying = true;
}

void close_menu(CliShellCompletions* completions) {
    vexo_check(completions->is_displaying);
    printf("\033[%zuG\033[0J\033[%zuG", line_end_column(completions),
           cli_shell_line_get_cursor_column(completions->line));
    completions->is_displaying = false;
}

void select_no_close(CliShellCompletions* completions) {
    if(completions->variant_count == 0) return;
    CliShellLine* line = completions->line;
    const size_t cursor = cli_shell_line_get_line_position(line);
    const CliShellCompletionSegment segment = cli_shell_completions_segment(cli_shell_line_get_editing(line), cursor);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    const VexoString* name = completions->variants[completions->selected];
    const size_t new_size = vexo_string_size(cli_shell_line_get_editing(line)) - segment.length + vexo_string_size(name);
    if(new_size > CLI_SHELL_LINE_MAX_LENGTH) {
        putchar('\a');
        return;
    }
    VexoString* typed = cli_shell_line_prepare_change(line);
    vexo_string_replace_at(typed, segment.start, segment.length, vexo_string_get_cstr(name));
    printf("\033[%zuG%s\033[0K", cli_shell_line_get_prompt_length(line) + 1, vexo_string_get_cstr(typed));
    const size_t moved = cursor + vexo_string_size(name) - segment.length; // never below segment.start
    cli_shell_line_set_line_position(line, moved);
    // The terminal's cursor is now after the line; bring it back when the completion was
    // made in the middle of it.
    if(cli_shell_line_get_line_position(line) != vexo_string_size(typed)) {
        printf("\033[%zuG", cli_shell_line_get_cursor_column(line));
    }
}

void move(CliShellCompletions* completions, CliShellCompletionsAction action) {
    const size_t n = completions->variant_count;
    if(n == 0) return;
    const size_t old = completions->selected;
    const size_t next = cli_shell_completions_move(old, n, action);
    if(next == old) return;
    completions->selected = next;
    printf("\n\r");
    if(old >= COLUMNS) printf("\033[%zuB", old / COLUMNS);
    printf("\033[%zuG", CELL * (old % COLUMNS) + 1);
    printf("%-30s", vexo_string_get_cstr(completions->variants[old]));
    if(old >= COLUMNS) printf("\033[%zuA", old / COLUMNS);
    printf("\033[1G");
    if(next >= COLUMNS) printf("\033[%zuB", next / COLUMNS);
    printf("\033[%zuG", CELL * (next % COLUMNS) + 1);
    printf("\033[7m%-30s\033[0m", vexo_string_get_cstr(completions->variants[next]));
    printf("\033[%zuA", next / COLUMNS + 1);
    printf("\033[%zuG", line_end_column(completions));
}

void run(CliShellCompletions* completions, CliShellCompletionsAction action) {
    switch(action) {
    case CliShellCompletionsActionOpen:
        vexo_check(!completions->is_displaying);
        fill_variants(completions);
        completions->selected = 0;
        if(completions->variant_count == 1) {
            select_no_close(completions);
        } else {
            full_rerender(completions);
        }
        break;
    case CliShellCompletionsActionClose:
        close_menu(completions);
        break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight:
        move(completions, action);
        break;
    case CliShellCompletionsActionSelectNoClose:
        select_no_close(completions);
        break;
    case CliShellCompletionsActionSelect:
        select_no_close(completions);
        close_menu(completions);
        break;
    case CliShellCompletionsActionFullRerender:
        full_rerender(completions);
        break;
    }
    fflush(stdout);
}

bool when_shown(void* context, CliShellCompletionsAction action) {
    CliShellCompletions* completions = completions_of(context);
    if(!completions->is_displaying) return false;
    run(completions, action);
    return true;
}

bool on_enter(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionSelect); }
bool on_up(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionUp); }
bool on_down(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionDown); }
bool on_left(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionLeft); }
bool on_right(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionRight); }
bool on_esc(CliKeyCombo, void* context) { return when_shown(context, CliShellCompletionsActionClose); }

bool on_tab(CliKeyCombo, void* context) {
    CliShellCompletions* completions = completions_of(context);
    run(completions, completions->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
    return true;
}

// Any other key closes the menu and goes on to the line editor.
bool on_other(CliKeyCombo, void* context) {
    CliShellCompletions* completions = completions_of(context);
    if(completions->is_displaying) run(completions, CliShellCompletionsActionClose);
    return false;
}

constexpr CliKeyCombo key(CliKey k) { return CliKeyCombo{CliModKeyNo, k}; }

constexpr CliShellKeyComboRecord COMPLETION_KEYS[] = {
    {key(CliKeyCR), on_enter},   {key(CliKeyUp), on_up},   {key(CliKeyDown), on_down}, {key(CliKeyLeft), on_left},
    {key(CliKeyRight), on_right}, {key(CliKeyTab), on_tab}, {key(CliKeyEsc), on_esc},
};

constexpr CliShellKeyComboSet COMPLETION_KEY_SET = {on_other, std::size(COMPLETION_KEYS), COMPLETION_KEYS};

} // namespace

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const registries[CLI_SHELL_REGISTRIES], CliShell* shell,
                                                 CliShellLine* line) {
    vexo_check(registries && shell && line);
    auto* completions = static_cast<CliShellCompletions*>(calloc(1, sizeof(CliShellCompletions)));
    for(size_t i = 0; i < CLI_SHELL_REGISTRIES; i++) {
        vexo_check(registries[i]);
        completions->registries[i] = registries[i];
    }
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    vexo_check(completions);
    clear_variants(completions);
    free(completions->variants);
    free(completions);
}

const CliShellKeyComboSet* cli_shell_completions_get_key_combo_set(void) { return &COMPLETION_KEY_SET; }

void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    vexo_check(completions);
    if(completions->is_displaying) run(completions, CliShellCompletionsActionFullRerender);
}

CliShellCompletionSegment cli_shell_completions_segment(const VexoString* line, size_t cursor) {
    const size_t size = vexo_string_size(line);
    if(cursor > size) cursor = size;
    size_t start = 0;
    while(start < cursor && vexo_string_get_char(line, start) == ' ') start++;
    for(size_t i = start; i < cursor; i++) {
        if(vexo_string_get_char(line, i) == ' ') return {CliShellCompletionSegmentTypeArguments, 0, 0};
    }
    return {CliShellCompletionSegmentTypeCommand, start, cursor - start};
}

size_t cli_shell_completions_move(size_t selected, size_t count, CliShellCompletionsAction action) {
    if(count == 0) return 0;
    const size_t columns = count < COLUMNS ? count : COLUMNS;
    const size_t x = selected % COLUMNS;
    const size_t y = selected / COLUMNS;
    auto rows = [&](size_t column) { return count / COLUMNS + (column < count % COLUMNS ? 1 : 0); };
    // Signed, so that stepping left of 0 can wrap to the end.
    long next = long(selected);
    switch(action) {
    case CliShellCompletionsActionLeft:
        next = long(selected) - 1;
        break;
    case CliShellCompletionsActionRight:
        next = long(selected) + 1;
        break;
    case CliShellCompletionsActionUp:
        if(y > 0) {
            next = long(x + COLUMNS * (y - 1));
        } else {
            const size_t column = x > 0 ? x - 1 : columns - 1;
            next = long(column + COLUMNS * (rows(column) - 1));
        }
        break;
    case CliShellCompletionsActionDown:
        if(rows(x) > y + 1) {
            next = long(x + COLUMNS * (y + 1));
        } else {
            next = long(x + 1 < columns ? x + 1 : 0);
        }
        break;
    default:
        break;
    }
    if(next > long(count) - 1) next = 0;
    if(next < 0) next = long(count) - 1;
    return size_t(next);
}
