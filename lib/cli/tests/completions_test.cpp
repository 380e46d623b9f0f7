// Command-name completion: what Tab completes, the menu and its keys, as a terminal sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_shell_completions.h"
#include "terminal.h"
#include "testing/harness.h"

namespace {

using namespace shell_test;

// Prints its arguments, so a session shows what the completed line ran with.
void echo_command(PipeSide*, VexoString* args, void*) { vexo_printf("%s\r\n", vexo_string_get_cstr(args)); }

TEST(CliCompletions, HighlightMovesThroughTheGrid) {
    struct Case {
        size_t count;
        size_t from;
        CliShellCompletionsAction action;
        size_t to;
    };
    // The menu is a three-column grid filled row by row. Down and Up move within a column and wrap
    // into the next or previous column; Left and Right step by one and wrap at the ends. Example
    // with 5 names: Down goes from 1 to 4, then from 4 to 2, the top of the next column.
    const Case cases[] = {
        // Five names: row 0 holds 0 1 2, row 1 holds 3 4.
        {5, 1, CliShellCompletionsActionDown, 4},
        {5, 4, CliShellCompletionsActionDown, 2},
        {5, 2, CliShellCompletionsActionDown, 0},
        {5, 1, CliShellCompletionsActionUp, 3},
        {5, 0, CliShellCompletionsActionUp, 2},
        {5, 3, CliShellCompletionsActionUp, 0},
        {5, 4, CliShellCompletionsActionRight, 0},
        {5, 0, CliShellCompletionsActionLeft, 4},
        {5, 2, CliShellCompletionsActionRight, 3},
        // Fewer names than columns.
        {2, 0, CliShellCompletionsActionDown, 1},
        {2, 1, CliShellCompletionsActionDown, 0},
        {2, 0, CliShellCompletionsActionUp, 1},
        {1, 0, CliShellCompletionsActionDown, 0},
        {1, 0, CliShellCompletionsActionLeft, 0},
        {0, 0, CliShellCompletionsActionRight, 0},
        // A full last row.
        {6, 5, CliShellCompletionsActionDown, 0},
        {6, 2, CliShellCompletionsActionUp, 4},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(cli_shell_completions_move(c.from, c.count, c.action), c.to)
            << c.count << " names, from " << c.from << " action " << int(c.action);
    }
}

TEST(CliCompletions, SegmentUnderTheCursor) {
    struct Case {
        const char* line;
        size_t cursor;
        CliShellCompletionSegment segment;
    };
    // Up to the first word, the segment is the command: start skips leading spaces and length runs
    // to the cursor ("echo x" at 2 gives 0, 2). After a space, the segment is Arguments with 0, 0.
    // A cursor past the end is clamped, so "echo" at 99 gives length 4.
    const Case cases[] = {
        {"", 0, {CliShellCompletionSegmentTypeCommand, 0, 0}},
        {"he", 2, {CliShellCompletionSegmentTypeCommand, 0, 2}},
        {"  he", 4, {CliShellCompletionSegmentTypeCommand, 2, 2}},
        {"   ", 3, {CliShellCompletionSegmentTypeCommand, 3, 0}},
        {"echo x", 2, {CliShellCompletionSegmentTypeCommand, 0, 2}},
        {"echo x", 6, {CliShellCompletionSegmentTypeArguments, 0, 0}},
        {"echo ", 5, {CliShellCompletionSegmentTypeArguments, 0, 0}},
        {"echo", 99, {CliShellCompletionSegmentTypeCommand, 0, 4}},
    };
    tamber_test_run([&] {
        for(const Case& c : cases) {
            VexoString* line = vexo_string_alloc_set_str(c.line);
            CliShellCompletionSegment got = cli_shell_completions_segment(line, c.cursor);
            EXPECT_EQ(got.type, c.segment.type) << '"' << c.line << "\" at " << c.cursor;
            EXPECT_EQ(got.start, c.segment.start) << '"' << c.line << "\" at " << c.cursor;
            EXPECT_EQ(got.length, c.segment.length) << '"' << c.line << "\" at " << c.cursor;
            vexo_string_free(line);
        }
    });
}

// The names of a registry in its own order (on a runtime of its own).
std::vector<std::string> order_of(const std::vector<const char*>& names) {
    std::vector<std::string> ordered;
    tamber_test_run([&] {
        CliRegistry* registry = cli_registry_alloc();
        for(const char* name : names) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, echo_command, nullptr);
        }
        CliRegistryCommandsIterator it = cli_registry_commands_iterate(cli_registry_get_commands(registry));
        while(cli_registry_commands_next(&it)) ordered.push_back(vexo_string_get_cstr(it.name));
        cli_registry_free(registry);
    });
    return ordered;
}

// The menu as FullRerender draws it, for a line that ends at `column`.
std::string menu(const std::vector<std::string>& names, size_t selected, size_t column) {
    std::string out = "\n\r";
    for(size_t i = 0; i < names.size(); i++) {
        out += i == selected ? "\033[7m" + cell(names[i]) + "\033[0m" : cell(names[i]);
        if(i % 3 == 2) out += "\r\n";
    }
    if(names.empty()) out += "\033[31mno completions\033[0m";
    return out + "\033[0J\033[" + std::to_string(names.size() / 3 + 1) + "A" + shell_test::column(column);
}

struct KeyCase {
    const char* name;
    std::string keys;
    std::string expected;
};

// Each case gets a fresh registry and session, so no history or menu state carries over between
// cases.
void expect_keys(const std::vector<const char*>& commands, const KeyCase& c) {
    SCOPED_TRACE(c.name);
    tamber_test_run([&] {
        CliRegistry* registry = cli_registry_alloc();
        for(const char* name : commands) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, echo_command, nullptr);
        }
        run_session(registry, [&](Session& session) { EXPECT_EQ(session.terminal.press(c.keys), c.expected); });
        cli_registry_free(registry);
    });
}

TEST(CliCompletions, TabKeys) {
    const std::vector<const char*> commands = {"echo", "free"};
    // An empty line lists the given registry's names first, then the shell's own help, ? and exit,
    // each group in its own registry order.
    std::vector<std::string> everything = order_of({"echo", "free"});
    for(const std::string& name : order_of({"help", "?", "exit"})) everything.push_back(name);
    // Column 8 is 1-based and sits after the six-column prompt "917>: " and the "e"; for an empty
    // line it is 7.
    const std::string echo_exit_menu = menu({"echo", "exit"}, 0, 8);
    // Highlight from echo (index 0) to exit (index 1), both in row 0; the cursor goes back
    // after the line "e".
    const std::string echo_to_exit = "\n\r\033[1G" + cell("echo") + "\033[1G\033[31G\033[7m" + cell("exit") +
                                     "\033[0m\033[1A\033[8G";
    const std::string exit_to_echo = "\n\r\033[31G" + cell("exit") + "\033[1G\033[1G\033[7m" + cell("echo") +
                                     "\033[0m\033[1A\033[8G";
    // Closing goes to the cursor column, clears everything below and returns to that column.
    const std::string close_after_e = "\033[8G\033[0J\033[8G";
    // In the history case, "fr" is not a command, so it is reported. Up recalls it, Tab completes
    // it into the typed line, and a second Up shows the history entry still reading "fr".
    const KeyCase cases[] = {
        {"one fitting name completes at once", "he\t", "he\033[7Ghelp\033[0K"},
        {"the completed line runs", "ec\t hi\r", "ec\033[7Gecho\033[0K hi\r\nhi\r\n" + PROMPT},
        {"several names open the menu, the given registry first", "e\t", "e" + echo_exit_menu},
        {"an empty line offers every command", "\t", menu(everything, 0, 7)},
        {"no fitting name", "x\t", "x" + menu({}, 0, 8)},
        {"nothing is completed in the arguments", "echo \t", "echo " + menu({}, 0, 12)},
        {"tab and right move the highlight", "e\t\t", "e" + echo_exit_menu + echo_to_exit},
        {"left from the first wraps to the last", "e\t" + LEFT, "e" + echo_exit_menu + echo_to_exit},
        {"down and up walk the columns", "e\t" + DOWN + UP, "e" + echo_exit_menu + echo_to_exit + exit_to_echo},
        {"enter takes the highlighted name and closes", "e\t\t\r",
         "e" + echo_exit_menu + echo_to_exit + "\033[7Gexit\033[0K\033[11G\033[0J\033[11G"},
        {"escape closes", "e\t" + ESC, "e" + echo_exit_menu + close_after_e},
        {"a letter closes the menu and is typed", "e\tc", "e" + echo_exit_menu + close_after_e + "c"},
        {"right without a menu moves the cursor", "e" + LEFT + RIGHT, "e\033[1D\033[1C"},
        {"completion in the middle of a word puts the cursor back", "hX" + LEFT + "\t",
         "hX\033[1D\033[7GhelpX\033[0K\033[11G"},
        {"a completed history entry stays in the history", "fr\r" + UP + "\t" + UP,
         "fr\r\n" + red_not_found("fr") + PROMPT + "\033[1G917>: fr\033[0K\033[7Gfree\033[0K" +
             "\033[1G917>: fr\033[0K"},
        {"a completion that would overflow the line rings the bell",
         std::string(CLI_SHELL_LINE_MAX_LENGTH - 1, ' ') + "f\t",
         std::string(CLI_SHELL_LINE_MAX_LENGTH - 1, ' ') + "f\a"},
    };
    for(const KeyCase& c : cases) expect_keys(commands, c);
}

TEST(CliCompletions, SecondRowOfTheMenu) {
    const std::vector<const char*> commands = {"t1", "t2", "t3", "t4", "t5"};
    // Five names put indexes 0-2 in row 0 and 3-4 in row 1, so Down from 0 lands on 3.
    const std::vector<std::string> names = order_of(commands);
    // Down from index 0 to index 3 (row 1), then back up.
    const std::string down = "\n\r\033[1G" + cell(names[0]) + "\033[1G\033[1B\033[1G\033[7m" + cell(names[3]) +
                             "\033[0m\033[2A\033[8G";
    // The highlight sits one row lower, so going down returns with 2A instead of 1A, and going up
    // starts with 1B to reach row 1.
    const std::string up = "\n\r\033[1B\033[1G" + cell(names[3]) + "\033[1A\033[1G\033[1G\033[7m" + cell(names[0]) +
                           "\033[0m\033[1A\033[8G";
    expect_keys(commands, {"down into row 1 and up again", "t\t" + DOWN + UP, "t" + menu(names, 0, 8) + down + up});
}

// Runs on another thread and prints a notification while the menu is open.
int32_t notify(void* context) {
    cli_shell_notification_print(static_cast<CliShell*>(context), "hi");
    return 0;
}

TEST(CliCompletions, NotificationRedrawsTheMenuBelowTheLine) {
    tamber_test_run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo_command, nullptr);
        run_session(registry, [](Session& session) {
            const std::string shown = menu({"echo", "exit"}, 0, 8);
            EXPECT_EQ(session.terminal.press("e\t"), "e" + shown);
            VexoThread* thread = vexo_thread_alloc_ex("Notifier", 2048, notify, session.shell);
            vexo_thread_start(thread);
            // The notification is written from column 1 and ends with a newline; then the prompt
            // and the line are redrawn, and the menu is drawn again below them.
            EXPECT_EQ(session.terminal.read(),
                      "\033[1G\033[96m[917]\033[0m hi\033[0m\033[0K\r\n\033[1G917>: e\033[0K\033[8G" + shown);
            // Joined before the session ends, so the thread does not outlive the shell.
            vexo_thread_join(thread);
            vexo_thread_free(thread);
        });
        cli_registry_free(registry);
    });
}

} // namespace
