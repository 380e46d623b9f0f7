// The line editor. Everything it prints goes to the shell thread's standard output, the
// pipe; the shell flushes after every key.
#include "cli/shell/cli_shell_line.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "vexo/core/check.h"

struct CliShellLine {
    size_t history_position; // the entry on screen; 0 is the line being typed
    size_t line_position;    // cursor index in that entry
    VexoString* history[CLI_SHELL_HISTORY_SLOTS];
    size_t history_entries; // slots in use, 1 to CLI_SHELL_HISTORY_SLOTS
    CliShell* shell;
    bool about_to_exit;
    VexoString* prompt; // formatted once: the prompt cannot change while the shell runs
};

namespace {

constexpr char BELL = '\a';
constexpr const char* BLANKS = " \n\r\t";

VexoString* shown(CliShellLine* line) { return line->history[line->history_position]; }

size_t column_of(CliShellLine* line, size_t position) { return vexo_string_size(line->prompt) + position + 1; }

CliShellLine* line_of(void* context) { return static_cast<CliShellLine*>(context); }

bool on_ctrl_c(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    vexo_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

bool on_ctrl_d(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->about_to_exit = true;
    printf("^D");
    VexoString* exit = vexo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit);
    vexo_string_free(exit);
    fflush(stdout);
    return true;
}

// An older entry that equals the typed line, or 0.
size_t find_older(CliShellLine* line, const VexoString* text) {
    for(size_t i = 1; i < line->history_entries; i++) {
        if(vexo_string_equal(line->history[i], text)) return i;
    }
    return 0;
}

bool on_enter(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    vexo_string_trim(shown(line), BLANKS);
    if(vexo_string_empty(shown(line))) {
        line->line_position = 0;
        line->history_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }
    VexoString* command = vexo_string_alloc_set(shown(line));
    const bool keep = !cli_shell_command_is_secret(line->shell, command);
    if(line->history_position == 0 && keep) line->history_position = find_older(line, line->history[0]);

    // Re-running an older command moves it to the front instead of adding a duplicate.
    if(line->history_position != 0) {
        VexoString* entry = line->history[line->history_position];
        for(size_t i = line->history_position; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
        vexo_string_move(line->history[0], entry);
    }
    if(!keep) {
        // Key material: run, never kept for recall.
        vexo_string_reset(line->history[0]);
    } else {
        if(line->history_entries == CLI_SHELL_HISTORY_SLOTS) {
            line->history_entries--;
            vexo_string_free(line->history[line->history_entries]);
            line->history[line->history_entries] = nullptr;
        }
        for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
        line->history[0] = vexo_string_alloc();
        line->history_entries++;
    }

    line->line_position = 0;
    line->history_position = 0;
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    vexo_string_free(command);
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

void show_entry(CliShellLine* line, size_t position) {
    if(position == line->history_position) return;
    line->history_position = position;
    line->line_position = vexo_string_size(shown(line));
    printf("\033[1G%s%s\033[0K", vexo_string_get_cstr(line->prompt), vexo_string_get_cstr(shown(line)));
}

bool on_up(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    size_t older = line->history_position + 1;
    show_entry(line, older < line->history_entries ? older : line->history_entries - 1);
    return true;
}

bool on_down(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    show_entry(line, line->history_position > 0 ? line->history_position - 1 : 0);
    return true;
}

bool on_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if(line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

bool on_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if(line->line_position < vexo_string_size(shown(line))) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

bool on_home(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = 0;
    printf("\033[%zuG", column_of(line, 0));
    return true;
}

bool on_end(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = vexo_string_size(shown(line));
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_backspace(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if(line->line_position == 0) {
        putchar(BELL);
        return true;
    }
    VexoString* typed = cli_shell_line_prepare_change(line);
    line->line_position--;
    vexo_string_replace_at(typed, line->line_position, 1, "");
    const char* rest = vexo_string_get_cstr(typed) + line->line_position;
    const size_t rest_length = vexo_string_size(typed) - line->line_position;
    printf("\033[1D%s\033[0K", rest);
    if(rest_length > 0) printf("\033[%zuD", rest_length);
    return true;
}

bool on_clear_screen(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", vexo_string_get_cstr(line->prompt),
           vexo_string_get_cstr(shown(line)), column_of(line, line->line_position));
    return true;
}

bool on_skip_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = cli_shell_line_skip_run(shown(line), line->line_position, CliSkipDirectionLeft);
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_skip_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = cli_shell_line_skip_run(shown(line), line->line_position, CliSkipDirectionRight);
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_delete_run(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    const size_t end = line->line_position;
    const size_t start = cli_shell_line_skip_run(shown(line), end, CliSkipDirectionLeft);
    if(start == end) return true;
    VexoString* typed = cli_shell_line_prepare_change(line);
    vexo_string_replace_at(typed, start, end - start, "");
    line->line_position = start;
    const size_t column = column_of(line, start);
    printf("\033[%zuG%s\033[0K\033[%zuG", column, vexo_string_get_cstr(typed) + start, column);
    return true;
}

bool on_insert(CliKeyCombo combo, void* context) {
    if(combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    CliShellLine* line = line_of(context);
    if(vexo_string_size(shown(line)) >= CLI_SHELL_LINE_MAX_LENGTH) {
        putchar(BELL);
        return true;
    }
    VexoString* typed = cli_shell_line_prepare_change(line);
    const char c = char(combo.key);
    if(line->line_position == vexo_string_size(typed)) {
        vexo_string_push_back(typed, c);
        putchar(c);
    } else {
        const char text[2] = {c, '\0'};
        vexo_string_replace_at(typed, line->line_position, 0, text);
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

constexpr CliKeyCombo key(CliKey k, CliModKey modifiers = CliModKeyNo) { return CliKeyCombo{modifiers, k}; }

constexpr CliShellKeyComboRecord LINE_KEYS[] = {
    {key(CliKeyETX), on_ctrl_c},
    {key(CliKeyEOT), on_ctrl_d},
    {key(CliKeyCR), on_enter},
    {key(CliKeyUp), on_up},
    {key(CliKeyDown), on_down},
    {key(CliKeyLeft), on_left},
    {key(CliKeyRight), on_right},
    {key(CliKeyHome), on_home},
    {key(CliKeyEnd), on_end},
    {key(CliKeyBackspace), on_backspace},
    {key(CliKeyDEL), on_backspace},
    {key(CliKeyFF), on_clear_screen},
    {key(CliKeyLeft, CliModKeyCtrl), on_skip_left},
    {key(CliKeyRight, CliModKeyCtrl), on_skip_right},
    {key(CliKeyETB), on_delete_run},
};

constexpr CliShellKeyComboSet LINE_KEY_SET = {on_insert, std::size(LINE_KEYS), LINE_KEYS};

} // namespace

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    vexo_check(shell);
    auto* line = static_cast<CliShellLine*>(calloc(1, sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = vexo_string_alloc();
    line->history_entries = 1;
    const char* prompt = cli_shell_get_prompt(shell);
    line->prompt = vexo_string_alloc();
    vexo_string_printf(line->prompt, "%s>: ", prompt ? prompt : "");
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    vexo_check(line);
    for(size_t i = 0; i < line->history_entries; i++) vexo_string_free(line->history[i]);
    vexo_string_free(line->prompt);
    free(line);
}

const CliShellKeyComboSet* cli_shell_line_get_key_combo_set(void) { return &LINE_KEY_SET; }

const VexoString* cli_shell_line_get_editing(CliShellLine* line) {
    vexo_check(line);
    return shown(line);
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    vexo_check(line);
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    vexo_check(line);
    const size_t size = vexo_string_size(shown(line));
    line->line_position = position < size ? position : size;
}

VexoString* cli_shell_line_prepare_change(CliShellLine* line) {
    vexo_check(line);
    if(line->history_position != 0) {
        vexo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    const size_t size = vexo_string_size(line->history[0]);
    if(line->line_position > size) line->line_position = size;
    return line->history[0];
}

const char* cli_shell_line_get_prompt(CliShellLine* line) {
    vexo_check(line);
    return vexo_string_get_cstr(line->prompt);
}

size_t cli_shell_line_get_prompt_length(CliShellLine* line) {
    vexo_check(line);
    return vexo_string_size(line->prompt);
}

size_t cli_shell_line_get_cursor_column(CliShellLine* line) {
    vexo_check(line);
    return column_of(line, line->line_position);
}

void cli_shell_line_prompt(CliShellLine* line) {
    vexo_check(line);
    printf("\r\n%s", vexo_string_get_cstr(line->prompt));
}

void cli_shell_line_redraw(CliShellLine* line) {
    vexo_check(line);
    printf("\033[1G%s%s\033[0K\033[%zuG", vexo_string_get_cstr(line->prompt), vexo_string_get_cstr(shown(line)),
           column_of(line, line->line_position));
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    vexo_check(line);
    line->about_to_exit = true;
}

CliCharClass cli_shell_line_char_class(char c) {
    if((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        return CliCharClassWord;
    }
    return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

size_t cli_shell_line_skip_run(const VexoString* text, size_t position, CliSkipDirection direction) {
    const size_t size = vexo_string_size(text);
    if(position > size) position = size;
    if(direction == CliSkipDirectionLeft) {
        if(position == 0) return 0;
        const CliCharClass run = cli_shell_line_char_class(vexo_string_get_char(text, position - 1));
        while(position > 0 && cli_shell_line_char_class(vexo_string_get_char(text, position - 1)) == run) position--;
    } else {
        if(position >= size) return size;
        const CliCharClass run = cli_shell_line_char_class(vexo_string_get_char(text, position));
        while(position < size && cli_shell_line_char_class(vexo_string_get_char(text, position)) == run) position++;
    }
    return position;
}
