// uptime, top, echo, log, free, free_blocks and crash.
#include "cli_commands_common/cli_commands_common.h"

#include <cstdio>

#include "cli/args.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread_list.h"

namespace {

constexpr uint32_t CANCEL_POLL_MS = 100;

// Log chunks go to the terminal only as far as the pipe has room: a log sink must never
// block the thread that logs (it may hold locks, or be the crash path).
void log_to_pipe(const uint8_t* data, size_t size, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    if(vexo_kernel_is_irq_or_masked()) return;
    size_t room = pipe_spaces_available(pipe);
    if(room) pipe_send(pipe, data, size < room ? size : room);
}

// Waits `ms`, in steps of at most CANCEL_POLL_MS so that Ctrl-C or a terminal that went away
// ends the wait early. True when it did.
bool wait_or_cancel(PipeSide* pipe, uint32_t ms) {
    while(ms > 0) {
        const uint32_t step = ms < CANCEL_POLL_MS ? ms : CANCEL_POLL_MS;
        vexo_delay_ms(step);
        ms -= step;
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return true;
    }
    return false;
}

void print_log_help() {
    printf("<log> — start logging using the current level from the system settings\r\n");
    printf("<log error> — only critical errors and other important messages\r\n");
    printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
    printf("<log info> — non-critical information including <log warn>\r\n");
    printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
    printf("<log debug> — debug information including <log info> (may impact system performance)\r\n");
    printf("<log trace> — system traces including <log debug> (may impact system performance)\r\n");
}

} // namespace

void cli_command_uptime(PipeSide*, VexoString*, void*) {
    unsigned long s = vexo_get_tick() / vexo_kernel_get_tick_frequency();
    printf("Uptime: %02lud %02luh %02lum %02lus", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60);
}

void cli_command_echo(PipeSide*, VexoString* args, void*) { printf("%s\r\n", vexo_string_get_cstr(args)); }

void cli_command_free(PipeSide*, VexoString*, void*) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide*, VexoString*, void*) { memmgr_heap_printf_free_blocks(); }

void crash_cli_command(PipeSide*, VexoString*, void*) {
    printf("No regrets.");
    fflush(stdout);
    vexo_crash("Crash CLI command invoked");
}

void cli_command_log(PipeSide* pipe, VexoString* args, void*) {
    VexoLogLevel previous = vexo_log_get_level();
    bool level_set = false;
    if(!vexo_string_empty(args)) {
        VexoLogLevel level;
        if(!vexo_log_level_from_string(vexo_string_get_cstr(args), &level)) {
            print_log_help();
            return;
        }
        vexo_log_set_level(level);
        level_set = true;
    }
    const char* name = "unknown";
    vexo_log_level_to_string(vexo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    fflush(stdout);
    VexoLogHandler handler{log_to_pipe, pipe};
    vexo_log_add_handler(handler);
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vexo_delay_ms(CANCEL_POLL_MS);
    vexo_log_remove_handler(handler);
    if(level_set) vexo_log_set_level(previous);
}

void cli_command_top(PipeSide* pipe, VexoString* args, void*) {
    int32_t interval = 1000;
    if(!vexo_string_empty(args) && !args_read_int_and_trim(args, &interval)) {
        cli_print_usage("top", "[interval_ms]", vexo_string_get_cstr(args));
        return;
    }
    VexoThreadList* list = vexo_thread_list_alloc();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        uint32_t tick = vexo_get_tick();
        vexo_thread_enumerate(list);
        if(interval > 0) printf("\033[1;1H");
        unsigned long s = tick / vexo_kernel_get_tick_frequency();
        printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", vexo_thread_list_size(list),
               double(vexo_thread_list_get_isr_time(list)) * 100.0, s / 3600, (s / 60) % 60, s % 60);
        printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
               memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
        printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio",
               "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        for(size_t i = 0; i < vexo_thread_list_size(list); i++) {
            const VexoThreadListItem* item = vexo_thread_list_get_at(list, i);
            printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n", item->app_id, item->name,
                   item->state, int(item->priority), static_cast<unsigned long>(item->stack_address & 0xFFFFFFFFu),
                   static_cast<unsigned long>(item->stack_size), static_cast<unsigned long>(item->stack_min_free),
                   item->heap, double(item->cpu));
        }
        printf("\033[0J");
        fflush(stdout);
        if(interval <= 0 || wait_or_cancel(pipe, uint32_t(interval))) break;
    }
    vexo_thread_list_free(list);
}
