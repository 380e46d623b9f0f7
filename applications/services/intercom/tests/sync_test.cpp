// The two synchronisation phases, one at a time, against bytes the host sends.
#include <gtest/gtest.h>

#include <vector>

#include "intercom/intercom_i.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/kernel.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host_serial.h"

namespace {

// One sync phase run against the bytes the host writes. `phase` indexes intercom_sync_sequences.
// The phase's duration must fall within min_ms and max_ms.
struct SyncCase {
    const char* name;
    size_t phase;
    std::vector<uint8_t> from_host;
    bool succeeds;
    uint32_t min_ms;
    uint32_t max_ms;
};

// gtest prints the case's name instead of the bytes of the struct.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class IntercomSync : public testing::TestWithParam<SyncCase> {};

TEST_P(IntercomSync, Phase) {
    const SyncCase& c = GetParam();
    VexoHalHostSerialPeer* peer = nullptr;
    // The opposite of the expected result, so a thread that never ran fails the check.
    bool result = !c.succeeds;
    uint32_t elapsed = 0;
    bool done = false;
    tamber_test_run_party(
        [&] {
            vexo_hal_host_serial_reset();
            // The peer is connected before the port is set up and before the sync thread uses it.
            peer = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUsart0);
            vexo_hal_serial_control_init();
            intercom_testing_start_thread("Sync", [&] {
                VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUsart0);
                vexo_hal_serial_init(serial, INTERCOM_BAUD_RATE);
                // The same RTS/CTS flow control the intercom uses on this port.
                vexo_hal_serial_set_hw_flow_control(serial, VexoHalSerialHwFlowControlRtsCts);
                uint32_t start = vexo_get_tick();
                result = intercom_sync_sequence(serial, &intercom_sync_sequences[c.phase]);
                elapsed = vexo_get_tick() - start;
                done = true;
            });
        },
        [&] {
            // The host's bytes arrive 5 ms in, which is why the cases that succeed end at 5 to 6
            // ms.
            kernel_task_delay(5);
            ASSERT_EQ(vexo_hal_host_serial_peer_write(peer, c.from_host.data(), c.from_host.size(), 100),
                      c.from_host.size());
            while(!done) kernel_task_delay(1);
            std::vector<uint8_t> sent(8192);
            // A zero timeout drains only what the phase has already sent.
            sent.resize(vexo_hal_host_serial_peer_read(peer, sent.data(), sent.size(), 0));
            ASSERT_FALSE(sent.empty());
            if(c.phase == 0) {
                for(uint8_t byte : sent) EXPECT_EQ(byte, 0x55);
            } else {
                // The second leader goes out once, however long the phase lasts.
                EXPECT_EQ(sent, std::vector<uint8_t>{0xAA});
            }
        });
    EXPECT_EQ(result, c.succeeds);
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LE(elapsed, c.max_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntercomSync,
    testing::Values(SyncCase{"LeaderAfterNoise", 0, {0x01, 0xAA, 0x00, 0x55}, true, 5, 6},
                    SyncCase{"NoLeader", 0, {0xAA, 0x01}, false, 1000, 1050},
                    SyncCase{"SecondLeaderAfterLateFirsts", 1, {0x55, 0x55, 0x55, 0xAA}, true, 5, 6},
                    SyncCase{"OnlyFirstLeaders", 1, {0x55, 0x55}, false, 1000, 1001}),
    [](const testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

} // namespace
