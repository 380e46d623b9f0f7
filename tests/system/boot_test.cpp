// The boot as a user sees it: the log port's first lines, the services coming up, the host
// finding the remote shell's channel ready.
#include <gtest/gtest.h>

#include <string>

#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "intercom/intercom.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"

namespace {

TEST(Boot, StartsEveryServiceAndHookAndTheHostFindsTheShell) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        PeerTransport transport(fw.intercom);
        host_link::Link link(transport);
        ASSERT_TRUE(link.sync());
        ASSERT_TRUE(link.await_peer_ready(IntercomChannelIdCli, 2000));
        ASSERT_TRUE(link.await_peer_ready(IntercomChannelIdWifiControl, 2000));
        intercom_testing_wait_until([&] { return fw.log.find("Running") != std::string::npos; }, 100);
    });
    const std::string& log = firmware.log;
    EXPECT_NE(log.find("[I][SvcStartup] \x1b[0mStarting " + std::to_string(TAMBER_SERVICES_COUNT) + " services\r\n"),
              std::string::npos)
        << log;
    size_t at = 0;
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++) {
        at = log.find(std::string("[D][SvcStartup] \x1b[0mStarting service ") + TAMBER_SERVICES[i].name, at);
        EXPECT_NE(at, std::string::npos) << TAMBER_SERVICES[i].name << " in table order";
    }
    EXPECT_NE(log.find("Running " + std::to_string(TAMBER_ON_SYSTEM_START_COUNT) + " startup hooks"),
              std::string::npos);
    // Lines from before the log port was attached never reach it.
    EXPECT_EQ(log.find("VexoHalOs"), std::string::npos);
    EXPECT_EQ(log.rfind("0 \x1b[0;32m[I][SvcStartup]", 0), 0u) << "the first line on the port is the start-up's";
}

TEST(Boot, AServiceThatOpensARecordBeforeItExistsWaitsForIt) {
    // The remote shell service is first in the table and opens "intercom" and "cli" before
    // either exists; the boot still completes and its channel opens.
    ASSERT_STREQ(TAMBER_SERVICES[0].name, "CliIntercomSrv");
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        PeerTransport transport(fw.intercom);
        host_link::Link link(transport);
        ASSERT_TRUE(link.sync());
        EXPECT_TRUE(link.await_peer_ready(IntercomChannelIdCli, 2000));
    });
}

int hook_runs = 0;

TEST(Boot, AHookThatReturnsAtOnceIsReapedAndFreed) {
    tamber_test_run([] {
        size_t before = memmgr_get_free_heap();
        static const TamberInternalOnStartHook hook{[] { hook_runs++; }, 512};
        tamber_start_hook(&hook);
        vexo_delay_ms(10);
        EXPECT_EQ(hook_runs, 1);
        EXPECT_EQ(memmgr_get_free_heap(), before) << "the hook's thread went back to the heap";
    });
}

} // namespace
