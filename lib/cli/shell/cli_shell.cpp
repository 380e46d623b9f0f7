// The shell thread: reads the pipe in its event loop, turns bytes into keys, hands them to
// the completions and then to the line editor, and runs commands.
#include "cli/shell/cli_shell.h"

#include <cstdio>
#include <cstdlib>

#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_config.h"
#include "cli/shell/cli_shell_i.h"
#include "cli/shell/cli_shell_line.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"


namespace {

constexpr const char* TAG = "CliShell";
constexpr uint32_t SHELL_STACK_SIZE = 4096;
constexpr uint32_t API_QUEUE_LENGTH = 4;
// A lone ESC is the Esc key once this much silence follows it.
constexpr uint32_t ANSI_TIMEOUT_MS = 10;
constexpr uint32_t API_DONE = 1;

typedef enum : uint8_t {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
    CliShellApiRequestType type;
    VexoEventFlag* api_lock;
    const VexoString* text;
} CliShellApiRequest;

typedef struct {
    CliRegistryCommand command;
    PipeSide* pipe;
    VexoString* args;
} CliCommandThreadData;

typedef struct {
    const CliShellKeyComboSet* keys;
    void* context;
} CliShellComponent;

} // namespace

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    bool started;
    CliRegistry* registries[CLI_SHELL_REGISTRIES];
    const CliCommandExternalConfig* ext_config;
    VexoThread* thread;
    const char* prompt;
    VexoMessageQueue* api_queue;
    // Requests are taken while the shell can still serve them; the lock makes the check
    // and the queuing one step against the shell's end.
    VexoMutex* api_mutex;
    bool api_accepting;
    VexoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    VexoEventLoopTimer* ansi_parsing_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    CliShellComponent components[2]; // dispatch order: completions, then the line editor
    PipeSide* pipe;
};

namespace {

CliShell* shell_of(void* context) { return static_cast<CliShell*>(context); }

void dispatch(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    for(const CliShellComponent& component : shell->components) {
        if(cli_shell_key_combo_set_dispatch(component.keys, result.result, component.context)) break;
    }
    fflush(stdout);
}

void on_data_arrived(PipeSide*, void* context) {
    CliShell* shell = shell_of(context);
    vexo_event_loop_timer_start(shell->ansi_parsing_timer, ANSI_TIMEOUT_MS);
    char c = 0;
    if(vexo_thread_stdin_read(&c, 1, 0) != 1) return;
    // Outside an escape sequence a byte above 127 (a UTF-8 fragment, line noise) would
    // come out as a cursor key of the same value; the line only takes ASCII.
    const bool raw_high_byte = shell->ansi_parser->state == CliAnsiParserStateInitial && uint8_t(c) >= CliKeySpecial;
    CliAnsiParserResult result = cli_ansi_parser_feed(shell->ansi_parser, c);
    if(raw_high_byte) return;
    dispatch(shell, result);
}

void on_ansi_timeout(void* context) {
    CliShell* shell = shell_of(context);
    dispatch(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

// Input still buffered is processed first; the level-triggered call comes back until then.
void on_pipe_broken(PipeSide* side, void* context) {
    if(pipe_bytes_available(side) > 0) return;
    vexo_event_loop_stop(shell_of(context)->event_loop);
}

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, 0);
}

void uninstall_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    vexo_thread_set_stdout_callback(nullptr, nullptr);
    vexo_thread_set_stdin_callback(nullptr, nullptr);
}

void print_notification(CliShell* shell, const VexoString* text) {
    const char* label = shell->prompt ? shell->prompt : "notification";
    printf("\033[1G");
    VexoString* piece = vexo_string_alloc();
    size_t start = 0;
    for(;;) {
        const size_t end = vexo_string_search_str(text, "\r\n", start);
        const size_t length = (end == VEXO_STRING_NOT_FOUND ? vexo_string_size(text) : end) - start;
        vexo_string_set_n(piece, text, start, length);
        printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", label, vexo_string_get_cstr(piece));
        if(end == VEXO_STRING_NOT_FOUND) break;
        start = end + 2;
    }
    vexo_string_free(piece);
    cli_shell_line_redraw(shell->line);
    cli_shell_completions_full_rerender(shell->completions);
    fflush(stdout);
}

// A waiting caller is released; a posted request's text belongs to the shell.
void release_request(const CliShellApiRequest& request) {
    if(request.api_lock) {
        vexo_event_flag_set(request.api_lock, API_DONE);
    } else {
        vexo_string_free(const_cast<VexoString*>(request.text));
    }
}

void on_api_request(VexoEventLoopObject*, void* context) {
    CliShell* shell = shell_of(context);
    CliShellApiRequest request;
    if(vexo_message_queue_get(shell->api_queue, &request, 0) != VexoStatusOk) return;
    if(request.type == CliShellApiRequestTypeNotification) print_notification(shell, request.text);
    release_request(request);
}

void help_command(PipeSide*, VexoString*, void* context) {
    CliShell* shell = shell_of(context);
    printf("Available commands:\r\n\033[32m");
    size_t printed = 0;
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        CliRegistryCommandsIterator it = cli_registry_commands_iterate(cli_registry_get_commands(registry));
        while(cli_registry_commands_next(&it)) {
            printf("%-30s", vexo_string_get_cstr(it.name));
            if(++printed % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    if(shell->ext_config) {
        printf("\033[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    printf("\033[0m\r\nFind out more: %s", TAMBER_SHELL_MANUAL);
}

void exit_command(PipeSide*, VexoString*, void* context) {
    CliShell* shell = shell_of(context);
    cli_shell_line_set_about_to_exit(shell->line);
    vexo_event_loop_stop(shell->event_loop);
}

int32_t command_thread(void* context) {
    auto* data = static_cast<CliCommandThreadData*>(context);
    if(!(data->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
    data->command.execute_callback(data->pipe, data->args, data->command.context);
    fflush(stdout);
    return 0;
}

// Exactly one thread reads the pipe at a time: the shell lets go of it while the command runs.
void run_in_thread(CliShell* shell, const VexoString* name, const CliRegistryCommand& command, VexoString* args) {
    CliCommandThreadData data{command, shell->pipe, args};
    uninstall_pipe(shell);
    VexoThread* thread =
        vexo_thread_alloc_ex(vexo_string_get_cstr(name), uint32_t(command.stack_depth), command_thread, &data);
    vexo_thread_start(thread);
    vexo_thread_join(thread);
    vexo_thread_free(thread);
    install_pipe(shell);
}

// Callers of requests the shell never served are released, and later requests are refused,
// so no caller waits for ever on a shell that has ended.
void release_waiting_requests(CliShell* shell) {
    {
        VexoMutexGuard guard(shell->api_mutex);
        shell->api_accepting = false;
    }
    CliShellApiRequest request;
    while(vexo_message_queue_get(shell->api_queue, &request, 0) == VexoStatusOk) release_request(request);
}

int32_t shell_thread(void* context) {
    CliShell* shell = shell_of(context);
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        release_waiting_requests(shell);
        if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
        return 0;
    }

    CliRegistry* builtin = cli_registry_alloc();
    const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtin, "help", flags, help_command, shell);
    cli_registry_add_command(builtin, "?", flags, help_command, shell);
    cli_registry_add_command(builtin, "exit", flags, exit_command, shell);
    shell->registries[1] = builtin;
    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
    shell->components[0] = CliShellComponent{cli_shell_completions_get_key_combo_set(), shell->completions};
    shell->components[1] = CliShellComponent{cli_shell_line_get_key_combo_set(), shell->line};
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = vexo_event_loop_alloc();
    shell->ansi_parsing_timer =
        vexo_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout, VexoEventLoopTimerTypeOnce, shell);
    vexo_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, VexoEventLoopEventIn, on_api_request,
                                            shell);
    install_pipe(shell);

    VEXO_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(shell->line);
    fflush(stdout);

    vexo_event_loop_run(shell->event_loop);

    VEXO_LOG_D(TAG, "Stopped");
    vexo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    release_waiting_requests(shell);
    cli_shell_completions_free(shell->completions);
    shell->completions = nullptr;
    cli_shell_line_free(shell->line);
    shell->line = nullptr;
    uninstall_pipe(shell);
    vexo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    vexo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    shell->registries[1] = nullptr;
    cli_registry_free(builtin);
    if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
}

} // namespace

bool cli_shell_key_combo_set_dispatch(const CliShellKeyComboSet* set, CliKeyCombo combo, void* context) {
    vexo_check(set);
    for(size_t i = 0; i < set->count; i++) {
        const CliShellKeyComboRecord& record = set->records[i];
        if(record.combo.modifiers == combo.modifiers && record.combo.key == combo.key && record.action(combo, context)) {
            return true;
        }
    }
    return set->fallback && set->fallback(combo, context);
}

namespace {

// The text before the first space: the command's name.
void command_name(const VexoString* command, VexoString* name) {
    const size_t space = vexo_string_search_char(command, ' ', 0);
    vexo_string_set_n(name, command, 0, space == VEXO_STRING_NOT_FOUND ? vexo_string_size(command) : space);
}

bool find_command(CliShell* shell, const VexoString* name, CliRegistryCommand* record) {
    return cli_registry_get_command(shell->registries[0], name, record) ||
           cli_registry_get_command(shell->registries[1], name, record);
}

} // namespace

bool cli_shell_command_is_secret(CliShell* shell, const VexoString* command) {
    vexo_check(shell && command);
    VexoString* name = vexo_string_alloc();
    command_name(command, name);
    CliRegistryCommand record;
    const bool secret = find_command(shell, name, &record) && (record.flags & CliCommandFlagSecretArgs);
    vexo_string_free(name);
    return secret;
}

void cli_shell_execute_command(CliShell* shell, const VexoString* command) {
    vexo_check(shell && command);
    VexoString* name = vexo_string_alloc();
    VexoString* args = vexo_string_alloc();
    command_name(command, name);
    if(vexo_string_size(name) < vexo_string_size(command)) {
        vexo_string_set_n(args, command, vexo_string_size(name) + 1, vexo_string_size(command) - vexo_string_size(name) - 1);
    }

    CliRegistryCommand record;
    const bool found = find_command(shell, name, &record);
    if(!found) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m", vexo_string_get_cstr(name));
    } else if(record.run_semaphore && vexo_semaphore_acquire(record.run_semaphore, 0) != VexoStatusOk) {
        printf("\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m",
               vexo_string_get_cstr(name));
    } else {
        if(record.flags & CliCommandFlagUseShellThread) {
            record.execute_callback(shell->pipe, args, record.context);
        } else {
            run_in_thread(shell, name, record, args);
        }
        if(record.run_semaphore) vexo_check(vexo_semaphore_release(record.run_semaphore) == VexoStatusOk);
    }
    vexo_string_free(name);
    vexo_string_free(args);
}

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    vexo_check(motd && pipe && registry);
    auto* shell = static_cast<CliShell*>(calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[0] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = vexo_message_queue_alloc(API_QUEUE_LENGTH, sizeof(CliShellApiRequest));
    shell->api_mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    shell->api_accepting = true;
    shell->thread = vexo_thread_alloc_ex("CliShell", SHELL_STACK_SIZE, shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    vexo_check(shell);
    vexo_check(vexo_thread_get_state(shell->thread) == VexoThreadStateStopped);
    vexo_thread_free(shell->thread);
    vexo_message_queue_free(shell->api_queue);
    vexo_mutex_free(shell->api_mutex);
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    vexo_check(shell && !shell->started);
    shell->prompt = prompt;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    vexo_check(shell && !shell->started);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    vexo_check(shell && !shell->started);
    shell->started = true;
    vexo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    vexo_check(shell && shell->started);
    vexo_thread_join(shell->thread);
}

const char* cli_shell_get_prompt(CliShell* shell) {
    vexo_check(shell);
    return shell->prompt;
}

void cli_shell_notification_print(CliShell* shell, const char* text) {
    vexo_check(shell && text);
    vexo_check(vexo_thread_get_current() != shell->thread);
    VexoString* copy = vexo_string_alloc_set_str(text);
    CliShellApiRequest request{CliShellApiRequestTypeNotification, vexo_event_flag_alloc(), copy};
    bool queued = false;
    {
        VexoMutexGuard guard(shell->api_mutex);
        if(shell->api_accepting) {
            vexo_check(vexo_message_queue_put(shell->api_queue, &request, 0) == VexoStatusOk);
            queued = true;
        }
    }
    if(queued) vexo_event_flag_wait(request.api_lock, API_DONE, VexoFlagWaitAny, VexoWaitForever);
    vexo_event_flag_free(request.api_lock);
    vexo_string_free(copy);
}

bool cli_shell_notification_post(CliShell* shell, const char* text) {
    vexo_check(shell && text);
    VexoString* copy = vexo_string_alloc_set_str(text);
    CliShellApiRequest request{CliShellApiRequestTypeNotification, nullptr, copy};
    {
        VexoMutexGuard guard(shell->api_mutex);
        if(shell->api_accepting && vexo_message_queue_put(shell->api_queue, &request, 0) == VexoStatusOk) return true;
    }
    vexo_string_free(copy);
    return false;
}
