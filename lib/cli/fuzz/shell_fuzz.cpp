// Arbitrary terminal bytes into a shell through its pipe, on a fresh runtime per input.
// Every input must end: the terminal goes away after its last byte, and the shell, its
// commands (one of them a nested shell) and a notifier must all finish with no heap lost.
//
// Input: byte 0 picks the typing rhythm (chunk size and pauses, so that escape time-outs
// and commands polling for Ctrl-C are reached), byte 1 when a notification comes; the rest
// is typed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/args.h"
#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "print/print.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"

namespace {

void echo_command(PipeSide*, VexoString* args, void*) { vexo_printf("%s\r\n", vexo_string_get_cstr(args)); }

void spin_command(PipeSide* pipe, VexoString*, void*) {
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vexo_delay_ms(100);
}

void cat_command(PipeSide*, VexoString*, void*) {
    for(int c = vexo_getchar(); c != EOF && c != 0x03; c = vexo_getchar()) vexo_printf("%02x", c);
    vexo_printf("\r\n");
}

void sleep_command(PipeSide*, VexoString*, void*) { vexo_delay_ms(30); }

void raw_command(PipeSide* pipe, VexoString* args, void*) {
    pipe_send(pipe, vexo_string_get_cstr(args), vexo_string_size(args));
}

void args_command(PipeSide*, VexoString* args, void*) {
    VexoString* word = vexo_string_alloc();
    int32_t value = 0;
    uint8_t bytes[4];
    for(int i = 0; i < 8; i++) {
        if(args_read_int_and_trim(args, &value)) {
            vexo_printf("int %ld\r\n", long(value));
        } else if(args_read_hex_bytes(args, bytes, sizeof(bytes))) {
            vexo_printf("hex %02x%02x%02x%02x\r\n", bytes[0], bytes[1], bytes[2], bytes[3]);
            args_read_string_and_trim(args, word);
        } else if(args_read_string_and_trim(args, word)) {
            vexo_printf("word %s\r\n", vexo_string_get_cstr(word));
        } else {
            break;
        }
    }
    vexo_string_free(word);
}

void usage_command(PipeSide*, VexoString* args, void*) { cli_print_usage("usage", "<x>", vexo_string_get_cstr(args)); }

void nothing(void*) {}

// A nested shell on the command's own pipe side, as the test tools run one.
void nest_command(PipeSide* pipe, VexoString*, void*) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo_command, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, spin_command, nullptr);
    CliShell* shell = cli_shell_alloc(nothing, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "nest");
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
}

void banner(void*) { vexo_printf("fuzz\r\n"); }

struct Notifier {
    CliShell* shell;
    uint32_t delay;
};

int32_t notify(void* context) {
    auto* notifier = static_cast<Notifier*>(context);
    vexo_delay_ms(notifier->delay);
    cli_shell_notification_print(notifier->shell, "news\r\nmore news");
    return 0;
}

void drain(PipeSide* side) {
    char buffer[256];
    while(size_t n = pipe_bytes_available(side)) pipe_receive(side, buffer, n < sizeof(buffer) ? n : sizeof(buffer));
}

void run(const uint8_t* data, size_t size) {
    const uint8_t rhythm = size > 0 ? data[0] : 0;
    const uint8_t notify_at = size > 1 ? data[1] : 0;
    const uint8_t* keys = size > 2 ? data + 2 : data;
    const size_t key_count = size > 2 ? size - 2 : 0;

    const size_t heap_before = memmgr_get_free_heap();
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo_command, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, spin_command, nullptr);
    cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, spin_command, nullptr);
    cli_registry_add_command(registry, "cat", CliCommandFlagDefault, cat_command, nullptr);
    cli_registry_add_command_ex(registry, "sleep", CliCommandFlagDefault, sleep_command, nullptr, 1024);
    cli_registry_add_command(registry, "raw", CliCommandFlagDontAttachStdio, raw_command, nullptr);
    cli_registry_add_command(registry, "args", CliCommandFlagUseShellThread, args_command, nullptr);
    cli_registry_add_command(registry, "usage", CliCommandFlagDefault, usage_command, nullptr);
    cli_registry_add_command(registry, "nest", CliCommandFlagDefault, nest_command, nullptr);

    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell, "917");
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);

    Notifier notifier{shell, notify_at * 4u};
    VexoThread* notifier_thread = vexo_thread_alloc_ex("Notifier", 2048, notify, &notifier);
    vexo_thread_start(notifier_thread);

    // The terminal never blocks: it types only what fits and reads all the shell wrote.
    const size_t chunk = 1 + (rhythm & 0x1F);
    static constexpr uint32_t PAUSES[] = {0, 1, 11, 120};
    size_t sent = 0;
    for(uint32_t round = 0; sent < key_count; round++) {
        drain(pipe.alices_side);
        size_t n = key_count - sent;
        if(n > chunk) n = chunk;
        const size_t room = pipe_spaces_available(pipe.alices_side);
        if(n > room) n = room;
        if(n > 0) sent += pipe_send(pipe.alices_side, keys + sent, n);
        vexo_delay_ms(PAUSES[((rhythm >> 5) + round) & 3] + (n == 0 ? 1 : 0));
    }
    drain(pipe.alices_side);
    pipe_free(pipe.alices_side);

    cli_shell_join(shell);
    vexo_thread_join(notifier_thread);
    vexo_thread_free(notifier_thread);
    cli_shell_free(shell);
    cli_registry_free(registry);
    if(memmgr_get_free_heap() != heap_before) {
        fprintf(stderr, "heap lost: %zu bytes\n", heap_before - memmgr_get_free_heap());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamber_test_set_deadlock_report([](const char* message) {
        fprintf(stderr, "%s\n", message);
        abort();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tamber_test_run([&] { run(data, size); });
    return 0;
}
