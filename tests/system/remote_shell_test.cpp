// The remote shell driven over the intercom exactly as the host's terminal drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_shell_config.h"
#include "firmware_testing.h"
#include "cli/cli.h"
#include "intercom/intercom.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"

namespace {

const char* PROMPT = "\r\n917>: ";

TEST(RemoteShell, BannerPromptHelpAndExit) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        std::vector<size_t> sizes;
        shell.link.set_frame_observer([&](uint8_t channel, const uint8_t*, size_t size) {
            if(channel == IntercomChannelIdCli) sizes.push_back(size);
        });
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        EXPECT_NE(shell.output.find("Welcome to Nimbo \033[93m917\033[97m Command Line Interface!"), std::string::npos);
        EXPECT_NE(shell.output.find("Firmware version: "), std::string::npos);
        EXPECT_NE(shell.output.find("Read the manual: " TAMBER_SHELL_MANUAL "\r\n"), std::string::npos);

        size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("help\r"));
        ASSERT_TRUE(shell.read_until(PROMPT, 2000, mark + 1));
        std::string help = shell.output.substr(mark);
        EXPECT_NE(help.find("Available commands:"), std::string::npos) << help;
        for(const char* command : {"uptime", "top", "echo", "log", "free", "free_blocks", "crash", "help", "exit"}) {
            EXPECT_NE(help.find(command), std::string::npos) << command;
        }
        EXPECT_NE(help.find("Find out more: " TAMBER_SHELL_MANUAL), std::string::npos) << help;
        for(size_t size : sizes) EXPECT_LE(size, 64u) << "one status byte and at most 63 bytes of terminal data";

        ASSERT_TRUE(shell.type("exit\r"));
        shell.read_until("never printed", 1000);
        EXPECT_TRUE(shell.session->peer_disconnected());

        // A new connection gets a fresh shell.
        ASSERT_TRUE(shell.reconnect());
        EXPECT_TRUE(shell.read_until("Welcome to Nimbo"));
    });
}

TEST(RemoteShell, InputSentBeforeSpawnReachesTheNewShell) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.link.sync());
        ASSERT_TRUE(shell.link.declare_ready(IntercomChannelIdCli));
        ASSERT_TRUE(shell.link.await_peer_ready(IntercomChannelIdCli, 2000));
        const uint8_t data[] = {0x80 | 9, 'e', 'c', 'h', 'o', ' ', 'h', 'i', '!', '\r'};
        ASSERT_EQ(shell.link.send(IntercomChannelIdCli, data, sizeof(data), 1000), sizeof(data));
        const uint8_t spawn[] = {0x00};
        ASSERT_EQ(shell.link.send(IntercomChannelIdCli, spawn, 1, 1000), 1u);
        EXPECT_TRUE(shell.read_until("hi!\r\n"));
    });
}

// Sleeps without reading its input.
void slow_command(PipeSide*, VexoString*, void*) { vexo_delay_ms(300); }

TEST(RemoteShell, InputOfAnEndedConnectionNeverReachesTheNext) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        auto* registry = static_cast<CliRegistry*>(vexo_record_open("cli"));
        cli_registry_add_command(registry, "slow", CliCommandFlagDefault, slow_command, nullptr);
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("slow\r"));
        ASSERT_TRUE(shell.read_until("slow\r\n"));
        // While the command sleeps: exactly what the shell's pipe (1024) and the receive
        // stream (4096) hold, 'exit' first, so the shell ends as soon as the command returns.
        ASSERT_TRUE(shell.type("exit\r" + std::string(1024 + 4096 - 5, ' ')));
        // No room for this one: the receive thread waits with it until the connection ends.
        ASSERT_TRUE(shell.type("echo LEAKED\r"));
        shell.read_until("never printed", 2000);
        ASSERT_TRUE(shell.session->peer_disconnected());

        ASSERT_TRUE(shell.reconnect());
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("echo fresh\r"));
        ASSERT_TRUE(shell.read_until("fresh\r\n" + std::string(PROMPT)));
        EXPECT_EQ(shell.output.find("LEAKED"), std::string::npos) << shell.output;
        EXPECT_EQ(fw.log.find("Stop condition reached"), std::string::npos);
    });
}

TEST(RemoteShell, HostDisconnectEndsARunningCommandAndIsAnswered) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("log\r"));
        ASSERT_TRUE(shell.read_until("Press CTRL+C to stop..."));
        ASSERT_TRUE(shell.session->send_disconnect());
        shell.read_until("never printed", 1000);
        EXPECT_TRUE(shell.session->peer_disconnected());
        // And the service takes a new connection afterwards.
        ASSERT_TRUE(shell.reconnect());
        EXPECT_TRUE(shell.read_until(PROMPT));
    });
}

// A host that closes the connection and opens the next one at once: the receive thread takes
// Disconnect, Spawn and the new shell's first input before the service has ended the old
// connection, and that input belongs to the new shell.
TEST(RemoteShell, InputRightAfterAReconnectReachesTheNewShell) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("echo old"));
        const std::string keys = "echo second\r";
        std::vector<uint8_t> data{uint8_t(0x80 | keys.size())};
        data.insert(data.end(), keys.begin(), keys.end());
        const uint8_t disconnect = 0x40, spawn = 0x00;
        ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, &disconnect, 1));
        ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, &spawn, 1));
        ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, data.data(), data.size()));
        shell.output.clear();
        shell.read_until("never printed", 1000); // up to the old connection's Disconnect
        ASSERT_TRUE(shell.session->peer_disconnected());
        shell.session = std::make_unique<host_link::CliSession>(shell.link); // Spawn went out above
        EXPECT_TRUE(shell.read_until("second\r\n" + std::string(PROMPT), 3000)) << shell.output;
        EXPECT_EQ(shell.output.find("old"), std::string::npos) << "the old connection's input stays there";
    });
}

TEST(RemoteShell, CtrlCInterruptsACommand) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("top 200\r"));
        ASSERT_TRUE(shell.read_until("%CPU"));
        size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("\x03"));
        EXPECT_TRUE(shell.read_until(PROMPT, 2000, mark));
        mark = shell.output.size();
        ASSERT_TRUE(shell.type("echo still here\r"));
        EXPECT_TRUE(shell.read_until("still here\r\n", 2000, mark));
    });
}

TEST(RemoteShell, MalformedMessagesAreIgnored) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until(PROMPT));
        const std::vector<std::vector<uint8_t>> bad = {
            {0x80 | 5, 'a', 'b'},   // claims 5 bytes, carries 2
            {0x00 | 3, 'x', 'y', 'z'}, // Spawn with a payload
            {0x40 | 1, 'q'},        // Disconnect with a payload
            {0xC0},                 // type 3
            {},                     // empty
            {0x00},                 // Spawn while connected
        };
        for(const auto& message : bad) {
            (void)shell.link.send_frame(IntercomChannelIdCli, message.data(), message.size());
        }
        size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("echo fine\r"));
        EXPECT_TRUE(shell.read_until("fine\r\n", 2000, mark));
        EXPECT_FALSE(shell.session->peer_disconnected());
        EXPECT_NE(fw.log.find("[W][CliIntercom]"), std::string::npos);
    });
}

} // namespace
