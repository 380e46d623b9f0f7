// A host that misbehaves on the intercom: what the whole firmware does about it. The broad
// search is the fuzz target tests/fuzz/intercom_fuzz.cpp; these are its cases worth pinning.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "firmware_testing.h"
#include "intercom/intercom.h"
#include "vexo/core/kernel.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

TEST(HostFaults, DisconnectWithABackedUpShellLeavesTheServiceFreeForTheNextConnection) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.link.sync());
        ASSERT_TRUE(shell.link.await_peer_ready(IntercomChannelIdCli, 2000));
        // Spawn and type before declaring the channel ready: the shell's output backs up in
        // its pipe, and most of the typing is still unread when the host disconnects.
        const uint8_t spawn = 0x00;
        ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, &spawn, 1));
        std::string typing;
        for(int i = 0; i < 20; i++) typing += "help\r";
        ASSERT_TRUE(shell.type(typing));
        ASSERT_TRUE(shell.link.declare_ready(IntercomChannelIdCli));
        ASSERT_TRUE(shell.session->send_disconnect());
        shell.read_until("never printed", 3000);
        ASSERT_TRUE(shell.session->peer_disconnected());

        // The old shell gets through its unread typing with nobody reading its output; that
        // must not keep the service from serving a new connection.
        const uint64_t asked = shell.transport.now_ms();
        ASSERT_TRUE(shell.reconnect());
        EXPECT_TRUE(shell.read_until("Welcome to Nimbo", 500)) << "after " << shell.transport.now_ms() - asked << " ms";
    });
}

KernelTask* find_task(const char* name) {
    KernelTaskStatus status[64];
    uint32_t n = kernel_snapshot(status, 64, nullptr);
    for(uint32_t i = 0; i < n; i++) {
        if(std::string(status[i].name) == name) return status[i].task;
    }
    return nullptr;
}

volatile bool hogging = false;

// Keeps the processor busy below the intercom's threads and above a held-up service.
int32_t hog(void*) {
    while(hogging) vexo_delay_us(500);
    return 0;
}

// The host never declares the channel ready, so the shell's banner cannot be sent and the
// transmit worker gives up after 2000 ms. The service thread is held up meanwhile while the
// host sends more than its event queue holds; the failure must still end the connection, so
// a later Spawn gets a fresh shell.
TEST(HostFaults, TransmitFailureEndsTheConnectionEvenWithTheEventQueueFull) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.link.sync());
        ASSERT_TRUE(shell.link.await_peer_ready(IntercomChannelIdCli, 2000));
        const uint8_t spawn = 0x00;
        ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, &spawn, 1));
        shell.read_for(1900);

        KernelTask* service = find_task("CliIntercomSrv");
        ASSERT_NE(service, nullptr);
        kernel_task_set_priority(service, VexoThreadPriorityInit);
        hogging = true;
        VexoThread* hogger = vexo_thread_alloc_ex("Hog", 1024, hog, nullptr);
        vexo_thread_set_priority(hogger, VexoThreadPriorityLow);
        vexo_thread_start(hogger);
        for(int i = 0; i < 8; i++) ASSERT_TRUE(shell.link.send_frame(IntercomChannelIdCli, &spawn, 1));
        shell.read_for(300);
        ASSERT_NE(fw.log.find("Event queue full"), std::string::npos);
        ASSERT_NE(fw.log.find("TX failed, disconnecting"), std::string::npos);
        hogging = false;
        vexo_thread_join(hogger);
        vexo_thread_free(hogger);
        kernel_task_set_priority(service, VexoThreadPriorityNormal);

        ASSERT_TRUE(shell.reconnect());
        EXPECT_TRUE(shell.read_until("Welcome to Nimbo"));
    });
}

std::optional<LogCapture> log_capture;

TEST(HostFaultsDeathTest, AnInvalidFrameStopsTheWholeSystemThroughTheWatchdog) {
    EXPECT_EXIT(
        {
            FirmwareTest firmware;
            firmware_test_run(firmware, [](FirmwareTest& fw) {
                log_capture.emplace(true);
                PeerTransport transport(fw.intercom);
                host_link::Link link(transport);
                if(!link.sync()) return;
                // The shell service has its channel open (other services open theirs too).
                if(!link.await_peer_ready(IntercomChannelIdCli, 2000)) return;
                host_link::IntercomFrame frame{};
                host_link::intercom_build_frame(frame, IntercomChannelIdCli, reinterpret_cast<const uint8_t*>("\x80"), 1);
                frame.check ^= intercom_le16(0x0100);
                transport.write(reinterpret_cast<const uint8_t*>(&frame), sizeof frame, 1000);
                kernel_task_delay(5000);
            });
        },
        testing::ExitedWithCode(86),
        // The shell service hears of the failure first: the receive thread changes the status.
        "Intercom lost sync, signaling death.*Corrupt frame received.*Stop condition reached.*"
        "\\[CRASH\\]\\[IntercomWatchdogSrv\\] Stop condition reached");
}

} // namespace
