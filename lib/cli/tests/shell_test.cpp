// The shell driven through its pipe the way a terminal drives it: keystrokes in, the exact
// bytes the shell writes back out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_shell_config.h"
#include "terminal.h"
#include "testing/harness.h"
#include "vexo/core/memmgr.h"

namespace {

using namespace shell_test;

void echo_command(PipeSide*, VexoString* args, void*) { vexo_printf("%s\r\n", vexo_string_get_cstr(args)); }

void spin_command(PipeSide* pipe, VexoString*, void*) {
    vexo_printf("spinning\r\n");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vexo_delay_ms(100);
    vexo_printf("stopped\r\n");
}

void read_command(PipeSide*, VexoString*, void*) {
    char buffer[10];
    size_t n = vexo_thread_stdin_read(buffer, sizeof(buffer), VexoWaitForever);
    vexo_printf("read %zu\r\n", n);
}

void cat_command(PipeSide*, VexoString*, void*) {
    for(int c = vexo_getchar(); c != EOF && c != 0x03; c = vexo_getchar()) vexo_printf("<%c>", c);
    vexo_printf("bye\r\n");
}

// Shorter than the terminal's settle time, so its step reads everything in one go.
void sleep_command(PipeSide*, VexoString*, void*) { vexo_delay_ms(SETTLE_MS / 2); }

void where_command(PipeSide*, VexoString*, void*) {
    vexo_printf("in %s\r\n", vexo_thread_get_name(vexo_thread_get_current()));
}

void raw_command(PipeSide* pipe, VexoString*, void*) {
    // Standard output is not the pipe for this command: this line goes to the log.
    vexo_printf("not on the terminal\r\n");
    pipe_send(pipe, "raw\r\n", 5);
}

void key_command(PipeSide*, VexoString*, void*) { vexo_printf("stored\r\n"); }

CliRegistry* small_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo_command, nullptr);
    return registry;
}

// One shell session per case, on a fresh runtime: keys typed after the greeting, and every
// byte the shell wrote back.
struct KeyCase {
    const char* name;
    std::string keys;
    std::string expected;
};

void expect_keys(const KeyCase& c) {
    SCOPED_TRACE(c.name);
    tamber_test_run([&] {
        CliRegistry* registry = small_registry();
        run_session(registry, [&](Session& session) {
            EXPECT_EQ(session.greeting, "Welcome\r\n" + PROMPT);
            EXPECT_EQ(session.terminal.press(c.keys), c.expected);
        });
        cli_registry_free(registry);
    });
}

TEST(Shell, LineEditingKeys) {
    const KeyCase cases[] = {
        {"typing echoes", "abc", "abc"},
        {"insert in the middle", "echo abc" + LEFT + LEFT + "X\r",
         "echo abc\033[1D\033[1D\033[4hX\033[4l\r\naXbc\r\n" + PROMPT},
        {"backspace at the start rings the bell", "\x7f\x08", "\a\a"},
        {"backspace at the end", "ab\x08", "ab\033[1D\033[0K"},
        {"backspace in the middle", "echo abc" + LEFT + "\x7f\r",
         "echo abc\033[1D\033[1Dc\033[0K\033[1D\r\nac\r\n" + PROMPT},
        {"delete key in the middle", "echo abcd" + LEFT + LEFT + "\x7f" + "\r",
         "echo abcd\033[1D\033[1D\033[1Dcd\033[0K\033[2D\r\nacd\r\n" + PROMPT},
        {"left and right stop at the ends", "a" + LEFT + LEFT + RIGHT + RIGHT, "a\033[1D\033[1C"},
        {"home and end", "abc" + HOME + END, "abc\033[7G\033[10G"},
        {"ctrl-left and ctrl-right skip runs", "foo bar" + CTRL_LEFT + CTRL_LEFT + CTRL_LEFT + CTRL_LEFT + CTRL_RIGHT,
         "foo bar\033[11G\033[10G\033[7G\033[7G\033[10G"},
        {"ctrl-w deletes a run at a time", "foo  bar\x17\x17\r",
         "foo  bar\033[12G\033[0K\033[12G\033[10G\033[0K\033[10G\r\n" + red_not_found("foo") + PROMPT},
        {"ctrl-w in the middle keeps the rest", "ab cd" + LEFT + LEFT + "\x17", "ab cd\033[1D\033[1D\033[9Gcd\033[0K\033[9G"},
        {"ctrl-c drops the line", "abc\x03\r", "abc^C" + PROMPT + PROMPT},
        {"ctrl-l redraws the screen", "abc" + LEFT + "\x0c", "abc\033[1D\033[2J\033[3J\033[1;1H917>: abc\033[9G"},
        {"empty and blank lines only prompt", "\r   \r", PROMPT + "   " + PROMPT},
        {"unknown command", "nope\r", "nope\r\n" + red_not_found("nope") + PROMPT},
        {"blanks around a command are trimmed", "  echo hi  \r", "  echo hi  \r\nhi\r\n" + PROMPT},
        {"arguments start after one space", "echo  two\r", "echo  two\r\n two\r\n" + PROMPT},
        {"a line feed is not enter", "ab\n", "ab"},
        {"unknown escape sequences do nothing", "\033[Z\033[1;5Z\033[1x\033[1;9A\033x\033\033", ""},
        {"control and high bytes do nothing", std::string("\x01\x02\x05\x00\x80\x81\x83\xc3\xa9\xff", 10), ""},
        {"high bytes do not move the cursor", "ab\x81\x82" "c", "abc"},
        {"lone escape is the esc key", "ab" + ESC, "ab"},
    };
    for(const KeyCase& c : cases) expect_keys(c);
}

TEST(Shell, HistoryKeys) {
    const std::string one = "echo one\r\none\r\n" + PROMPT;
    const std::string two = "echo two\r\ntwo\r\n" + PROMPT;
    const std::string show_one = "\033[1G917>: echo one\033[0K";
    const std::string show_two = "\033[1G917>: echo two\033[0K";
    const KeyCase cases[] = {
        {"up and down walk the history and stop at its ends",
         "echo one\recho two\r" + UP + UP + UP + DOWN + DOWN + DOWN,
         one + two + show_two + show_one + show_two + "\033[1G917>: \033[0K"},
        {"a recalled entry runs again", "echo one\r" + UP + "\r", one + show_one + "\r\none\r\n" + PROMPT},
        {"editing a recalled entry leaves it in the history", "echo one\r" + UP + "X\x03" + UP,
         one + show_one + "X^C" + PROMPT + show_one},
        {"re-running an older entry moves it to the front without a duplicate",
         "echo one\recho two\r" + UP + UP + "\r" + UP + UP + UP,
         one + two + show_two + show_one + "\r\none\r\n" + PROMPT + show_one + show_two},
        {"typing an older command again moves it to the front", "echo one\recho two\recho one\r" + UP + UP + UP,
         one + two + one + show_one + show_two},
        {"the cursor lands at the end of a recalled entry", "echo one\r" + UP + "!" + LEFT + "\x7f",
         one + show_one + "!\033[1D\033[1D!\033[0K\033[1D"},
    };
    for(const KeyCase& c : cases) expect_keys(c);
}

// A command registered as taking secrets: its lines run, and never come back from the history.
TEST(Shell, LinesThatMayCarryKeysAreNotKept) {
    const std::string one = "echo one\r\none\r\n" + PROMPT;
    const std::string two = "echo two\r\ntwo\r\n" + PROMPT;
    const std::string stored = "key a0b1c2\r\nstored\r\n" + PROMPT;
    const std::string show_one = "\033[1G917>: echo one\033[0K";
    const std::string show_two = "\033[1G917>: echo two\033[0K";
    const KeyCase cases[] = {
        {"run and not kept", "echo one\rkey a0b1c2\r" + UP + UP, one + stored + show_one},
        {"nor found as an older entry", "key a0b1c2\recho two\rkey a0b1c2\r" + UP + UP, stored + two + stored + show_two},
        {"the only line typed", "key a0b1c2\r" + UP, stored},
    };
    for(const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        tamber_test_run([&] {
            CliRegistry* registry = small_registry();
            cli_registry_add_command(registry, "key", CliCommandFlagSecretArgs, key_command, nullptr);
            run_session(registry, [&](Session& session) { EXPECT_EQ(session.terminal.press(c.keys), c.expected); });
            cli_registry_free(registry);
        });
    }
}

TEST(Shell, EscapeSequenceMustArriveWithinTenMilliseconds) {
    struct Case {
        uint32_t gap_ms; // between ESC and the rest of the Up key (a delay of n lasts n + 1 ticks)
        std::string expected;
    };
    const Case cases[] = {
        {0, "\033[1G917>: echo one\033[0K"},
        {8, "\033[1G917>: echo one\033[0K"},
        {9, "[A"}, // a lone ESC, then two typed characters
        {50, "[A"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.gap_ms);
        tamber_test_run([&] {
            CliRegistry* registry = small_registry();
            run_session(registry, [&](Session& session) {
                session.terminal.press("echo one\r");
                session.terminal.send(ESC);
                vexo_delay_ms(c.gap_ms);
                EXPECT_EQ(session.terminal.press("[A"), c.expected);
            });
            cli_registry_free(registry);
        });
    }
}

TEST(Shell, HistoryKeepsTheLastNineCommands) {
    tamber_test_run([] {
        CliRegistry* registry = small_registry();
        run_session(registry, [](Session& session) {
            for(int i = 1; i <= 11; i++) session.terminal.press("c" + std::to_string(i) + "\r");
            std::string expected;
            for(int i = 11; i >= 3; i--) expected += "\033[1G917>: c" + std::to_string(i) + "\033[0K";
            EXPECT_EQ(session.terminal.press(UP + UP + UP + UP + UP + UP + UP + UP + UP + UP), expected);
        });
        cli_registry_free(registry);
    });
}

TEST(Shell, OverlongLineRingsTheBellInsteadOfGrowing) {
    tamber_test_run([] {
        CliRegistry* registry = small_registry();
        run_session(registry, [](Session& session) {
            const std::string line(CLI_SHELL_LINE_MAX_LENGTH, 'a');
            EXPECT_EQ(session.terminal.press(line), line);
            EXPECT_EQ(session.terminal.press("bc" + LEFT + "d"), "\a\a\033[1D\a");
            EXPECT_EQ(session.terminal.press("\x08" "e"), "\033[1Da\033[0K\033[1D\033[4he\033[4l");
        });
        cli_registry_free(registry);
    });
}

TEST(Shell, CtrlDAndExitEndTheShellWithoutANewPrompt) {
    const KeyCase cases[] = {
        {"ctrl-d", "ab\x04", "ab^D"},
        {"exit", "exit\r", "exit\r\n"},
        {"keys after exit are not read", "exit\rnope\r", "exit\r\n"},
    };
    for(const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        tamber_test_run([&] {
            CliRegistry* registry = small_registry();
            PipeSideBundle pipe = pipe_alloc(1024, 1);
            CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
            cli_shell_set_prompt(shell, "917");
            cli_shell_start(shell);
            Terminal terminal(pipe.alices_side);
            terminal.read();
            EXPECT_EQ(terminal.press(c.keys), c.expected);
            // The shell ends while the terminal is still there.
            cli_shell_join(shell);
            EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
            cli_shell_free(shell);
            pipe_free(pipe.bobs_side);
            pipe_free(pipe.alices_side);
            cli_registry_free(registry);
        });
    }
}

TEST(Shell, PromptlessShellAndHelp) {
    tamber_test_run([] {
        CliRegistry* registry = small_registry();
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        EXPECT_EQ(cli_shell_get_prompt(shell), nullptr);
        cli_shell_start(shell);
        Terminal terminal(pipe.alices_side);
        EXPECT_EQ(terminal.read(), "Welcome\r\n\r\n>: ");
        // The given registry first, then the built-in one, three names a row.
        std::vector<std::string> builtin_names;
        {
            CliRegistry* builtin = cli_registry_alloc();
            for(const char* name : {"help", "?", "exit"}) {
                cli_registry_add_command(builtin, name, CliCommandFlagUseShellThread, echo_command, nullptr);
            }
            CliRegistryCommandsIterator it = cli_registry_commands_iterate(cli_registry_get_commands(builtin));
            while(cli_registry_commands_next(&it)) builtin_names.push_back(vexo_string_get_cstr(it.name));
            cli_registry_free(builtin);
        }
        std::string listing = cell("echo");
        for(size_t i = 0; i < builtin_names.size(); i++) {
            listing += cell(builtin_names[i]);
            if(i == 1) listing += "\r\n";
        }
        EXPECT_EQ(terminal.press("help\r"), "help\r\nAvailable commands:\r\n\033[32m" + listing +
                                                "\033[0m\r\nFind out more: " TAMBER_SHELL_MANUAL "\r\n>: ");
        pipe_free(pipe.alices_side);
        cli_shell_join(shell);
        cli_shell_free(shell);
        cli_registry_free(registry);
    });
}

CliRegistry* command_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo_command, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, spin_command, nullptr);
    cli_registry_add_command(registry, "read", CliCommandFlagDefault, read_command, nullptr);
    cli_registry_add_command(registry, "cat", CliCommandFlagDefault, cat_command, nullptr);
    cli_registry_add_command(registry, "sleep", CliCommandFlagDefault, sleep_command, nullptr);
    cli_registry_add_command_ex(registry, "where", CliCommandFlagDefault, where_command, nullptr, 2048);
    cli_registry_add_command(registry, "here", CliCommandFlagUseShellThread, where_command, nullptr);
    cli_registry_add_command(registry, "raw", CliCommandFlagDontAttachStdio, raw_command, nullptr);
    cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, spin_command, nullptr);
    // A command of the given registry hides a built-in one of the same name.
    cli_registry_add_command(registry, "?", CliCommandFlagDefault, echo_command, nullptr);
    return registry;
}

TEST(Shell, CommandsRunWithThePipeAsTheirTerminal) {
    struct Step {
        std::string keys;
        std::string expected;
    };
    const Step steps[] = {
        {"where\r", "where\r\nin where\r\n" + PROMPT},
        {"here\r", "here\r\nin CliShell\r\n" + PROMPT},
        {"raw\r", "raw\r\nraw\r\n" + PROMPT},
        {"? hidden\r", "? hidden\r\nhidden\r\n" + PROMPT},
        // Ctrl-C reaches a running command, not the shell.
        {"spin\r", "spin\r\nspinning\r\n"},
        {"\x03", "stopped\r\n" + PROMPT},
        // Input typed while a command runs is the command's.
        {"cat\r", "cat\r\n"},
        {"hi" + LEFT + "\x03", "<h><i><\033><[><D>bye\r\n" + PROMPT},
        // A command that never reads leaves what was typed meanwhile to the shell.
        {"sleep\recho later\r", "sleep\r\n" + PROMPT + "echo later\r\nlater\r\n" + PROMPT},
    };
    tamber_test_run([&] {
        const size_t heap_before = memmgr_get_free_heap();
        CliRegistry* registry = command_registry();
        run_session(registry, [&](Session& session) {
            for(const Step& step : steps) EXPECT_EQ(session.terminal.press(step.keys), step.expected) << step.keys;
        });
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
}

TEST(Shell, CommandBlockedOnInputEndsWhenTheTerminalGoesAway) {
    tamber_test_run([] {
        const size_t heap_before = memmgr_get_free_heap();
        CliRegistry* registry = command_registry();
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        Terminal terminal(pipe.alices_side);
        terminal.read();
        EXPECT_EQ(terminal.press("read\rabc"), "read\r\n");
        const size_t heap_while_running = memmgr_get_free_heap();
        EXPECT_LT(heap_while_running, heap_before);
        const uint32_t gone_at = vexo_get_tick();
        pipe_free(pipe.alices_side);
        cli_shell_join(shell);
        // The read notices within one pipe check period; the shell then reaps the
        // command's thread, frees its side and ends.
        EXPECT_LE(vexo_get_tick() - gone_at, 2 * PIPE_STATE_CHECK_PERIOD_MS);
        cli_shell_free(shell);
        cli_registry_free(registry);
        const size_t heap_after = memmgr_get_free_heap();
        EXPECT_EQ(heap_after, heap_before);
        ::testing::Test::RecordProperty("heap_before", std::to_string(heap_before));
        ::testing::Test::RecordProperty("heap_while_running", std::to_string(heap_while_running));
        ::testing::Test::RecordProperty("heap_after", std::to_string(heap_after));
    });
}

std::string noted;

void note_command(PipeSide*, VexoString* args, void*) { noted += vexo_string_get_cstr(args); }

TEST(Shell, InputLeftWhenTheTerminalGoesAwayIsStillProcessed) {
    tamber_test_run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "note", CliCommandFlagDefault, note_command, nullptr);
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        vexo_delay_ms(10);
        pipe_send(pipe.alices_side, "note first\rnote last\r", 22);
        pipe_free(pipe.alices_side);
        cli_shell_join(shell);
        EXPECT_EQ(noted, "firstlast");
        cli_shell_free(shell);
        cli_registry_free(registry);
    });
}

TEST(Shell, ExclusiveCommandRunsOnceAcrossShells) {
    tamber_test_run([] {
        CliRegistry* registry = command_registry();
        PipeSideBundle first = pipe_alloc(1024, 1);
        CliShell* other = cli_shell_alloc(banner, nullptr, first.bobs_side, registry, nullptr);
        cli_shell_set_prompt(other, "917");
        cli_shell_free_pipe_on_exit(other);
        cli_shell_start(other);
        Terminal first_terminal(first.alices_side);
        first_terminal.read();
        EXPECT_EQ(first_terminal.press("solo\r"), "solo\r\nspinning\r\n");
        run_session(registry, [&](Session& session) {
            EXPECT_EQ(session.terminal.press("solo\r"),
                      "solo\r\n\033[31mcommand `solo` can only be run once, try closing other instances of the CLI "
                      "shell\033[0m" +
                          PROMPT);
            EXPECT_EQ(first_terminal.press("\x03"), "stopped\r\n" + PROMPT);
            EXPECT_EQ(session.terminal.press("solo\r"), "solo\r\nspinning\r\n");
            EXPECT_EQ(session.terminal.press("\x03"), "stopped\r\n" + PROMPT);
        });
        pipe_free(first.alices_side);
        cli_shell_join(other);
        cli_shell_free(other);
        cli_registry_free(registry);
    });
}

// The command's record is replaced while a copy of the old, exclusive one runs: the old copy
// still gives its run semaphore back when it ends.
TEST(Shell, ExclusiveCommandReplacedWhileItRuns) {
    tamber_test_run([] {
        const size_t heap_before = memmgr_get_free_heap();
        CliRegistry* registry = command_registry();
        run_session(registry, [&](Session& session) {
            EXPECT_EQ(session.terminal.press("solo\r"), "solo\r\nspinning\r\n");
            cli_registry_add_command(registry, "solo", CliCommandFlagDefault, spin_command, nullptr);
            // Memory freed meanwhile would be handed out again and overwritten.
            void* reuse[8];
            for(void*& p : reuse) p = memmgr_malloc(32);
            for(void* p : reuse) memset(p, 0x5A, 32);
            EXPECT_EQ(session.terminal.press("\x03"), "stopped\r\n" + PROMPT);
            for(void* p : reuse) memmgr_free(p);

            // Exclusive once more while an old copy runs: the exclusion holds.
            EXPECT_EQ(session.terminal.press("solo\r"), "solo\r\nspinning\r\n");
            cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, spin_command, nullptr);
            EXPECT_EQ(session.terminal.press("\x03"), "stopped\r\n" + PROMPT);
            cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, spin_command, nullptr);
            EXPECT_EQ(session.terminal.press("solo\r"), "solo\r\nspinning\r\n");
            cli_registry_add_command(registry, "solo", CliCommandFlagDefault, spin_command, nullptr);
            cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, spin_command, nullptr);
            run_session(registry, [&](Session& other) {
                EXPECT_EQ(other.terminal.press("solo\r"),
                          "solo\r\n\033[31mcommand `solo` can only be run once, try closing other instances of the "
                          "CLI shell\033[0m" +
                              PROMPT);
            });
            EXPECT_EQ(session.terminal.press("\x03"), "stopped\r\n" + PROMPT);
        });
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
}

struct Notifier {
    CliShell* shell;
    const char* text;
    bool done = false;
};

int32_t notify(void* context) {
    auto* notifier = static_cast<Notifier*>(context);
    cli_shell_notification_print(notifier->shell, notifier->text);
    notifier->done = true;
    return 0;
}

TEST(Shell, NotificationPrintsAboveTheLineAndRedrawsIt) {
    tamber_test_run([] {
        CliRegistry* registry = small_registry();
        run_session(registry, [](Session& session) {
            session.terminal.press("echo abc" + LEFT);
            Notifier notifier{session.shell, "hello\r\nworld"};
            VexoThread* thread = vexo_thread_alloc_ex("Notifier", 2048, notify, &notifier);
            vexo_thread_start(thread);
            EXPECT_EQ(session.terminal.read(), "\033[1G\033[96m[917]\033[0m hello\033[0m\033[0K\r\n"
                                               "\033[96m[917]\033[0m world\033[0m\033[0K\r\n"
                                               "\033[1G917>: echo abc\033[0K\033[14G");
            vexo_thread_join(thread);
            vexo_thread_free(thread);
            EXPECT_TRUE(notifier.done);
        });
        cli_registry_free(registry);
    });
}

TEST(Shell, NotificationToAnEndedShellReturnsAtOnce) {
    tamber_test_run([] {
        CliRegistry* registry = small_registry();
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_start(shell);
        Terminal terminal(pipe.alices_side);
        terminal.press("exit\r");
        cli_shell_join(shell);
        cli_shell_notification_print(shell, "too late");
        EXPECT_EQ(terminal.read(), "");
        cli_shell_free(shell);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        cli_registry_free(registry);
    });
}

// Holds the shell in a command until the test lets go.
VexoSemaphore* hold_release;
void hold_command(PipeSide*, VexoString*, void*) {
    EXPECT_EQ(vexo_semaphore_acquire(hold_release, VexoWaitForever), VexoStatusOk);
}

TEST(Shell, PostedNotificationsNeverWaitAndComeOutOnceTheCommandEnds) {
    tamber_test_run([] {
        const size_t heap_before = memmgr_get_free_heap();
        hold_release = vexo_semaphore_alloc(1, 0);
        CliRegistry* registry = small_registry();
        cli_registry_add_command(registry, "hold", CliCommandFlagDefault, hold_command, nullptr);
        run_session(registry, [](Session& session) {
            session.terminal.press("hold\r");
            // The shell is blocked in the command: four posts are taken at once, a fifth refused.
            for(int i = 1; i <= 4; i++) {
                EXPECT_TRUE(cli_shell_notification_post(session.shell, ("n" + std::to_string(i)).c_str()));
            }
            EXPECT_FALSE(cli_shell_notification_post(session.shell, "n5"));
            (void)!vexo_semaphore_release(hold_release);
            const std::string out = session.terminal.read();
            EXPECT_EQ(out.find(PROMPT), 0u) << "the prompt first: " << out;
            for(int i = 1; i <= 4; i++) {
                EXPECT_NE(out.find("\033[96m[917]\033[0m n" + std::to_string(i) + "\033[0m"), std::string::npos) << i;
            }
            EXPECT_EQ(out.find("n5"), std::string::npos);
            session.terminal.press("exit\r");
        });
        vexo_semaphore_free(hold_release);
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before) << "every posted text was freed";
    });
}

TEST(ShellDeathTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)(CliShell* shell);
    };
    const Case cases[] = {
        {"prompt after start",
         [](CliShell* shell) {
             cli_shell_start(shell);
             cli_shell_set_prompt(shell, "late");
         }},
        {"free pipe on exit after start",
         [](CliShell* shell) {
             cli_shell_start(shell);
             cli_shell_free_pipe_on_exit(shell);
         }},
        {"start twice",
         [](CliShell* shell) {
             cli_shell_start(shell);
             cli_shell_start(shell);
         }},
        {"free a running shell",
         [](CliShell* shell) {
             cli_shell_start(shell);
             vexo_delay_ms(10);
             cli_shell_free(shell);
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(tamber_test_run([&] {
                        CliRegistry* registry = small_registry();
                        PipeSideBundle pipe = pipe_alloc(64, 1);
                        c.misuse(cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr));
                    }),
                    testing::ExitedWithCode(86), "vexo_check failed");
    }
}

} // namespace
