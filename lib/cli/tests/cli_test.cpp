// The command registry and the helpers commands share.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "testing/harness.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

// Two distinct callbacks, so a replacement can be told from the first registration by its address.
void first(PipeSide*, VexoString*, void*) {}
void second(PipeSide*, VexoString*, void*) {}

// Collects the names with the registry locked. It also checks that the iterator keeps returning
// false past the end and that the number of names matches the container size.
std::vector<std::string> names_in_order(CliRegistry* registry) {
    std::vector<std::string> names;
    cli_registry_lock(registry);
    const CliRegistryCommands* commands = cli_registry_get_commands(registry);
    CliRegistryCommandsIterator it = cli_registry_commands_iterate(commands);
    while(cli_registry_commands_next(&it)) names.push_back(vexo_string_get_cstr(it.name));
    EXPECT_FALSE(cli_registry_commands_next(&it)); // stays at the end
    EXPECT_EQ(names.size(), cli_registry_commands_size(commands));
    cli_registry_unlock(registry);
    return names;
}

// Wraps a lookup with a temporary VexoString key, which is freed after the call.
bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* result) {
    VexoString* key = vexo_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, result);
    vexo_string_free(key);
    return found;
}

TEST(CliRegistry, LookupReplacementAndRelease) {
    tamber_test_run([] {
        // The free heap is recorded so the test can show that freeing the registry releases
        // everything, replaced entries and semaphores included.
        const size_t heap_before = memmgr_get_free_heap();
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "uptime", CliCommandFlagDefault, first, &context);
        // The _ex variant sets the stack depth; the plain add gets CLI_COMMAND_DEFAULT_STACK_SIZE,
        // as checked below.
        cli_registry_add_command_ex(registry, "top", CliCommandFlagParallelSafe, first, nullptr, 2048);

        CliRegistryCommand command{};
        ASSERT_TRUE(lookup(registry, "uptime", &command));
        EXPECT_EQ(command.execute_callback, &first);
        EXPECT_EQ(command.context, &context);
        EXPECT_EQ(command.stack_depth, CLI_COMMAND_DEFAULT_STACK_SIZE);
        // A command registered without the Exclusive flag has no run semaphore.
        EXPECT_EQ(command.run_semaphore, nullptr);
        ASSERT_TRUE(lookup(registry, "top", &command));
        EXPECT_EQ(command.flags, CliCommandFlagParallelSafe);
        EXPECT_EQ(command.stack_depth, 2048u);

        // Not found: the result is left alone; names match exactly.
        CliRegistryCommand untouched{};
        // 77 is a sentinel: lookups that miss must not write to the result.
        untouched.stack_depth = 77;
        for(const char* name : {"upti", "uptime ", "Uptime", ""}) {
            EXPECT_FALSE(lookup(registry, name, &untouched)) << name;
            EXPECT_EQ(untouched.stack_depth, 77u);
        }

        // Re-adding an existing name replaces it in place, so the count stays 2, and the Exclusive
        // flag gives the entry a run semaphore.
        cli_registry_add_command(registry, "uptime", CliCommandFlagExclusive, second, nullptr);
        ASSERT_TRUE(lookup(registry, "uptime", &command));
        EXPECT_EQ(command.execute_callback, &second);
        EXPECT_NE(command.run_semaphore, nullptr);
        EXPECT_EQ(names_in_order(registry).size(), 2u);

        // An exclusive replacement keeps the run semaphore that copies may be holding.
        VexoSemaphore* semaphore = command.run_semaphore;
        cli_registry_add_command(registry, "uptime", CliCommandFlagExclusive, first, nullptr);
        ASSERT_TRUE(lookup(registry, "uptime", &command));
        EXPECT_EQ(command.run_semaphore, semaphore);
        // Going back to a non-exclusive flag drops the semaphore.
        cli_registry_add_command(registry, "uptime", CliCommandFlagDefault, first, nullptr);
        ASSERT_TRUE(lookup(registry, "uptime", &command));
        EXPECT_EQ(command.run_semaphore, nullptr);

        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
}

TEST(CliRegistry, IterationOrderDependsOnlyOnTheNamesAndTheirOrder) {
    tamber_test_run([] {
        std::vector<std::string> names;
        // With 100 names, an iteration order equal to registration order is unlikely by chance, so
        // the EXPECT_NE below is meaningful.
        for(int i = 0; i < 100; i++) names.push_back("command_" + std::to_string(i));
        std::vector<std::vector<std::string>> orders;
        for(int round = 0; round < 2; round++) {
            CliRegistry* registry = cli_registry_alloc();
            for(const std::string& name : names) {
                cli_registry_add_command(registry, name.c_str(), CliCommandFlagDefault, first, nullptr);
            }
            orders.push_back(names_in_order(registry));
            cli_registry_free(registry);
        }
        // Two registries built the same way must iterate in the same order and hold exactly the
        // names that were added.
        EXPECT_EQ(orders[0], orders[1]);
        EXPECT_EQ(std::set<std::string>(orders[0].begin(), orders[0].end()),
                  std::set<std::string>(names.begin(), names.end()));
        // Hash order, not registration order.
        EXPECT_NE(orders[0], names);

        CliRegistry* empty = cli_registry_alloc();
        EXPECT_TRUE(names_in_order(empty).empty());
        cli_registry_free(empty);
    });
}

using CliRegistryDeathTest = ::testing::Test;

// Each case must fail a check and exit with code 86: a space inside the name, a leading space, a
// null name, a null callback, and UseShellThread combined with DontAttachStdio.
TEST(CliRegistryDeathTest, RefusedRegistrationsStopTheSystem) {
    struct Case {
        const char* name;
        CliCommandFlag flags;
        CliCommandExecuteCallback callback;
    };
    const Case cases[] = {
        {"led test", CliCommandFlagDefault, first},
        {" lead", CliCommandFlagDefault, first},
        {nullptr, CliCommandFlagDefault, first},
        {"nocallback", CliCommandFlagDefault, nullptr},
        {"both", CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio, first},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EXIT(tamber_test_run([&] {
                        // The registry is never freed because the process exits inside the call.
                        cli_registry_add_command(cli_registry_alloc(), c.name, c.flags, c.callback, nullptr);
                    }),
                    testing::ExitedWithCode(86), "vexo_check failed");
    }
}

// Per these cases, the check reads at most one byte. It returns true for Ctrl-C (0x03), and any
// other byte is consumed and discarded. When the peer side is freed, it returns true without
// reading.
TEST(CliCommands, PipeBrokenOrCtrlC) {
    struct Case {
        const char* name;
        std::string waiting; // bytes typed before the check
        bool free_other_side;
        bool result;
        size_t left; // bytes still waiting afterwards
    };
    const Case cases[] = {
        {"nothing typed", "", false, false, 0},
        {"another key is swallowed", "q", false, false, 0},
        {"ctrl-c", "\x03", false, true, 0},
        {"one byte at a time", "q\x03", false, false, 1},
        {"terminal gone", "", true, true, 0},
        {"terminal gone, input kept", "\x03", true, true, 1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamber_test_run([&] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            pipe_send(pipe.alices_side, c.waiting.data(), c.waiting.size());
            // Freeing Alice's side first stands for the terminal going away; that side is then not
            // freed a second time.
            if(c.free_other_side) pipe_free(pipe.alices_side);
            EXPECT_EQ(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side), c.result);
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), c.left);
            if(!c.free_other_side) pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
        });
    }
}

// A stdout sink that appends into the std::string passed as context.
void capture(const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); }

TEST(CliCommands, UsageLine) {
    tamber_test_run([] {
        std::string out;
        vexo_thread_set_stdout_callback(capture, &out);
        // The expected form is "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>", and the
        // usage text is printed as given, including its own \r\n.
        cli_print_usage("crypto wipe", "<partition> 0-partition_main, 1-partition_user\r\n", "x");
        // Flushed before the callback is removed, so buffered output reaches out.
        vexo_thread_stdout_flush();
        vexo_thread_set_stdout_callback(nullptr, nullptr);
        EXPECT_EQ(out, "crypto wipe: illegal option -- x\r\nusage: crypto wipe <partition> 0-partition_main, "
                       "1-partition_user\r\n");
    });
    // A null usage string fails a check.
    EXPECT_EXIT(tamber_test_run([] { cli_print_usage("cmd", nullptr, "x"); }), testing::ExitedWithCode(86),
                "vexo_check failed");
}

} // namespace
