// The general-purpose commands, run as the shell runs them: in a thread of their own with
// a pipe side as standard input and output.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli_commands_common/cli_commands_common.h"
#include "containers/pipe.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo/core/string.h"
#include "vexo/core/thread.h"

namespace {

struct CommandRun {
    CliCommandExecuteCallback command;
    PipeSide* side;
    VexoString* args;
};

int32_t command_thread(void* context) {
    auto* run = static_cast<CommandRun*>(context);
    pipe_install_as_stdio(run->side);
    run->command(run->side, run->args, nullptr);
    vexo_thread_stdout_flush();
    return 0;
}

// Runs the command; `input` is typed once `wait_ms` have passed. Returns what it printed.
std::string run_command(CliCommandExecuteCallback command, const char* args, const std::string& input = "",
                        uint32_t wait_ms = 0, VexoLogLevel* level_during = nullptr) {
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CommandRun run{command, pipe.bobs_side, vexo_string_alloc_set_str(args)};
    VexoThread* thread = vexo_thread_alloc_ex("Command", 4096, command_thread, &run);
    vexo_thread_start(thread);
    std::string output;
    uint32_t start = vexo_get_tick();
    bool typed = input.empty();
    while(vexo_thread_get_state(thread) != VexoThreadStateStopped || pipe_bytes_available(pipe.alices_side)) {
        char buffer[256];
        size_t n = pipe_bytes_available(pipe.alices_side);
        if(n) {
            n = pipe_receive(pipe.alices_side, buffer, n < sizeof(buffer) ? n : sizeof(buffer));
            output.append(buffer, n);
            continue;
        }
        if(!typed && vexo_get_tick() - start >= wait_ms) {
            if(level_during) *level_during = vexo_log_get_level();
            pipe_send(pipe.alices_side, input.data(), input.size());
            typed = true;
        }
        vexo_delay_ms(10);
    }
    vexo_thread_free(thread);
    vexo_string_free(run.args);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    return output;
}

TEST(CliCommands, OutputOfTheSimpleCommands) {
    tamber_test_run([] {
        EXPECT_EQ(run_command(cli_command_echo, "hello world"), "hello world\r\n");
        EXPECT_EQ(run_command(cli_command_echo, ""), "\r\n");
        EXPECT_EQ(run_command(cli_command_uptime, ""), "Uptime: 00d 00h 00m 00s");
        std::string free = run_command(cli_command_free, "");
        EXPECT_TRUE(std::regex_match(free, std::regex("Free heap size: \\d+\r\nTotal heap size: 156572\r\n"
                                                      "Minimum heap size: \\d+\r\nMaximum heap block: \\d+\r\n"
                                                      "Pool free: 0\r\nMaximum pool block: 0\r\n")))
            << free;
        std::string blocks = run_command(cli_command_free_blocks, "");
        EXPECT_TRUE(std::regex_match(blocks, std::regex("(A [0-9A-F]{8} S \\d+\r\n)+"))) << blocks;
    });
}

TEST(CliCommands, UptimeAfterADayHourMinuteAndSecond) {
    tamber_test_run([] {
        vexo_delay_ms((86400 + 3600 + 60 + 1) * 1000 - vexo_get_tick() - 1);
        EXPECT_EQ(run_command(cli_command_uptime, ""), "Uptime: 01d 01h 01m 01s");
    });
}

TEST(CliCommands, TopZeroOrNegativePrintsOneReportWithoutMovingTheCursor) {
    for(const char* interval : {"0", "-5", "-2147483648"}) {
        SCOPED_TRACE(interval);
        tamber_test_run([&] {
            std::string out = run_command(cli_command_top, interval);
            EXPECT_EQ(out.find("\033[1;1H"), std::string::npos);
            EXPECT_EQ(out.rfind("Threads: ", 0), 0u) << out;
            EXPECT_EQ(out.find("Threads: ", 1), std::string::npos) << "one report";
            EXPECT_NE(out.find("AppID             Name                 State       Prio  Stack start  Stack  Stack Min"),
                      std::string::npos);
            EXPECT_NE(out.find("Command"), std::string::npos); // the command's own thread is listed
            EXPECT_TRUE(out.size() > 6 && out.compare(out.size() - 4, 4, "\033[0J") == 0);
        });
    }
}

// A long interval is waited out in steps: Ctrl-C and a terminal that went away are noticed
// within one 100 ms step, not when the interval ends.
TEST(CliCommands, TopWithALongIntervalStopsWithinAStep) {
    tamber_test_run([] {
        uint32_t start = vexo_get_tick();
        std::string out = run_command(cli_command_top, "60000", "\x03", 250);
        EXPECT_LE(vexo_get_tick() - start, 250u + 100u + 20u);
        EXPECT_EQ(out.rfind("\033[1;1H", 0), 0u) << "one report, cursor home";
        EXPECT_EQ(out.find("\033[1;1H", 1), std::string::npos);

        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CommandRun run{cli_command_top, pipe.bobs_side, vexo_string_alloc_set_str("60000")};
        VexoThread* thread = vexo_thread_alloc_ex("Command", 4096, command_thread, &run);
        vexo_thread_start(thread);
        vexo_delay_ms(250);
        pipe_free(pipe.alices_side);
        start = vexo_get_tick();
        vexo_thread_join(thread);
        EXPECT_LE(vexo_get_tick() - start, 100u + PIPE_STATE_CHECK_PERIOD_MS);
        vexo_thread_free(thread);
        vexo_string_free(run.args);
        pipe_free(pipe.bobs_side);
    });
}

TEST(CliCommands, TopRepeatsUntilCtrlC) {
    tamber_test_run([] {
        std::string out = run_command(cli_command_top, "100", "\x03", 250);
        size_t reports = 0;
        for(size_t at = out.find("\033[1;1H"); at != std::string::npos; at = out.find("\033[1;1H", at + 1)) reports++;
        EXPECT_EQ(reports, 3u);
    });
}

TEST(CliCommands, LogSetsTheLevelWhileItRunsAndRestoresIt) {
    tamber_test_run([] {
        vexo_log_set_level(VexoLogLevelInfo);
        VexoLogLevel during = VexoLogLevelNone;
        std::string out = run_command(cli_command_log, "debug", "\x03", 300, &during);
        EXPECT_EQ(during, VexoLogLevelDebug);
        EXPECT_EQ(vexo_log_get_level(), VexoLogLevelInfo);
        EXPECT_EQ(out.rfind("Current log level: debug\r\nUse <log ?> to list available log levels\r\n"
                            "Press CTRL+C to stop...\r\n",
                            0),
                  0u)
            << out;
        out = run_command(cli_command_log, "", "\x03", 100, &during);
        EXPECT_EQ(during, VexoLogLevelInfo);
    });
}

TEST(CliCommands, LogHelpListsTheLevels) {
    tamber_test_run([] {
        std::string out = run_command(cli_command_log, "?");
        EXPECT_EQ(out.rfind("<log> — start logging using the current level from the system settings\r\n", 0), 0u);
        size_t lines = 0;
        for(char c : out) lines += c == '\n';
        EXPECT_EQ(lines, 7u);
        EXPECT_EQ(out.find("Current log level"), std::string::npos);
    });
}

TEST(CliCommands, LogStreamsLinesIntoThePipe) {
    tamber_test_run([] {
        vexo_log_set_level(VexoLogLevelInfo);
        // A thread logs while the command runs; its line appears in the command's output.
        VexoThread* logger = vexo_thread_alloc_ex(
            "Logger", 1024,
            [](void*) -> int32_t {
                vexo_delay_ms(50);
                vexo_log_print_format(VexoLogLevelInfo, "Probe", "visible");
                return 0;
            },
            nullptr);
        vexo_thread_start(logger);
        std::string out = run_command(cli_command_log, "", "\x03", 200);
        EXPECT_NE(out.find("[I][Probe] \x1b[0mvisible\r\n"), std::string::npos) << out;
        vexo_thread_join(logger);
        vexo_thread_free(logger);
    });
}

TEST(CliCommands, CrashCommand) {
    EXPECT_EXIT(tamber_test_run([] { run_command(crash_cli_command, ""); }), testing::ExitedWithCode(86),
                "\\[Command\\] Crash CLI command invoked");
}

} // namespace
