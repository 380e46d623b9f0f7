// The intercom end to end: the firmware's services on the virtual clock, the host played by
// the host link library through the in-process peer of the host-link port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host_link/link.h"
#include "intercom/intercom_i.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"
#include "vexo/kernel/kernel.h"

namespace {

// The host link library's id for the Cli channel, used on the host side where the firmware side
// uses IntercomChannelIdCli.
constexpr uint8_t CLI = host_link::IntercomChannelIdCli;

// What a channel's receive callback saw, frame by frame.
struct Received {
    // One entry per receive callback call, so tests can check where frames split (1019 then 1 for
    // a 1020-byte message) as well as the bytes themselves.
    std::vector<std::vector<uint8_t>> frames;
    // Concatenates the frames in arrival order, giving the reassembled message to compare with
    // what the host sent.
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for(const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
        return all;
    }
};

// A receive callback with the intercom's callback signature; `context` must point to a Received.
// The bytes are copied out, so the record does not depend on the caller's buffer after the call
// returns.
void record_frame(const void* data, size_t size, void* context) {
    auto* received = static_cast<Received*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    received->frames.emplace_back(bytes, bytes + size);
}

// Deterministic bytes that change from one position to the next: i*7+3 truncated to 8 bits, so
// byte 0 is 3, byte 1 is 10 and byte 40 is 283-256=27. A dropped, repeated or reordered byte makes
// the comparison fail.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

// Opens the "intercom" record only for the read and closes it again, so it can be called after
// intercom_tx returns without holding the record.
IntercomStatus status_of_link() {
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    IntercomStatus status = intercom_get_status(intercom);
    vexo_record_close("intercom");
    return status;
}

// The firmware's intercom and a host party; `firmware` runs in a firmware thread "App".
class IntercomTest : public testing::Test {
protected:
    // The first lambda boots the firmware and creates the log capture before boot, so boot-time
    // messages are captured. It stores the serial peer that the host lambda wraps. With an empty
    // `firmware`, only the intercom service runs.
    void run(const std::function<void()>& firmware, const std::function<void(host_link::Link&)>& host) {
        tamber_test_run_party(
            [&] {
                log.emplace();
                peer = intercom_testing_boot();
                if(firmware) intercom_testing_start_thread("App", firmware);
            },
            [&] {
                // The host's bytes go through the in-process serial peer created by
                // intercom_testing_boot, not a real port.
                PeerTransport transport(peer);
                host_link::Link link(transport);
                host(link);
            });
    }

    // Set during boot inside run; host lambdas read raw bytes from it or change its capacity.
    VexoHalHostSerialPeer* peer = nullptr;
    // Optional so it can be created inside the firmware party; tests read it after run returns.
    std::optional<LogCapture> log;
};

TEST_F(IntercomTest, SyncAndReadyMarkersBothWays) {
    Received received;
    size_t sent = 0;
    bool tx_returned = false;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, record_frame, &received);
            sent = intercom_tx(channel, "hello", 5, 5000);
            tx_returned = true;
        },
        [&](host_link::Link& link) {
            // Both ends must get through synchronisation before any frame, including ready
            // markers, can pass.
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.await_peer_ready(CLI, 1000));
            // Only Cli was opened by the firmware, so no ready marker for Ble may have arrived.
            EXPECT_FALSE(link.peer_ready(host_link::IntercomChannelIdBle));
            // The firmware holds its message until the host declares the channel.
            kernel_task_delay(200);
            // intercom_tx is still blocked after 200 ms although its timeout is 5000 ms, showing
            // it waits for the host's ready marker.
            EXPECT_FALSE(tx_returned);
            ASSERT_TRUE(link.declare_ready(CLI));
            std::vector<uint8_t> message;
            // Asks for exactly the 5 bytes of "hello" within 1000 ms.
            ASSERT_EQ(link.receive(CLI, 5, message, 1000), host_link::RxStatus::Ok);
            EXPECT_EQ(std::string(message.begin(), message.end()), "hello");
            EXPECT_EQ(link.send(CLI, reinterpret_cast<const uint8_t*>("ping"), 4, 1000), 4u);
            // Keeps the host party alive until the callback has run, so the checks after run see
            // the "ping" frame.
            EXPECT_TRUE(intercom_testing_wait_until([&] { return !received.frames.empty(); }, 1000));
        });
    EXPECT_EQ(sent, 5u);
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_EQ(std::string(received.frames[0].begin(), received.frames[0].end()), "ping");
    EXPECT_TRUE(log->contains("THIS side ready: Cli"));
    EXPECT_TRUE(log->contains("OTHER side ready: Cli"));
}

TEST_F(IntercomTest, HostThatStartsLateStillSynchronises) {
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
        },
        [&](host_link::Link& link) {
            // Well into the firmware's window, behind the 0x55 bytes it has sent so far.
            kernel_task_delay(600);
            // The host's sync has to get past the 0x55 bytes queued during its 600 ms delay.
            ASSERT_TRUE(link.sync());
            EXPECT_TRUE(link.await_peer_ready(CLI, 1000));
        });
    // Starting 600 ms late must still fall inside the firmware's one-second sync window.
    EXPECT_FALSE(log->contains("Failed to sync"));
}

TEST_F(IntercomTest, SilentHostFailsSyncAfterOneSecond) {
    bool opened = false;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
            opened = true;
        },
        [&](host_link::Link&) {
            // Three seconds of silence is far longer than the firmware's one-second sync window.
            kernel_task_delay(3000);
            // Only the first phase ran: the host got 0x55 and nothing else.
            uint8_t buffer[8192];
            // A zero timeout reads only what is already queued: every byte the firmware sent
            // during the failed phase.
            size_t n = vexo_hal_host_serial_peer_read(peer, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0u);
            // No 0xAA among them, so the second phase never started.
            for(size_t i = 0; i < n; i++) ASSERT_EQ(buffer[i], 0x55) << i;
        });
    // The log tick of the failure, which marks when the sync window ended.
    long failed = log->tick_of("Failed to sync with the other side");
    // The pass under way when the second runs out finishes its 50 ms wait.
    EXPECT_GE(failed, 1000);
    EXPECT_LE(failed, 1050);
    EXPECT_TRUE(log->contains("Unrecoverable error encountered. Suspending service..."));
    // A channel never opens on a link that never came up.
    EXPECT_FALSE(opened);
}

TEST_F(IntercomTest, MessagesAreSplitIntoFramesAndReassembled) {
    // 1020 bytes is one more than a frame's 1019-byte payload, so the message needs two frames:
    // 1019 bytes and then 1.
    const std::vector<uint8_t> message = pattern(1020);
    Received received;
    size_t sent = 0;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, record_frame, &received);
            sent = intercom_tx(channel, message.data(), message.size(), 5000);
        },
        [&](host_link::Link& link) {
            std::vector<size_t> sizes;
            // Records the size of each Cli frame the host receives; the meta channel's ready
            // markers are left out by the channel filter.
            link.set_frame_observer([&](uint8_t channel, const uint8_t*, size_t size) {
                if(channel == CLI) sizes.push_back(size);
            });
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.declare_ready(CLI));
            std::vector<uint8_t> got;
            ASSERT_EQ(link.receive(CLI, message.size(), got, 1000), host_link::RxStatus::Ok);
            EXPECT_EQ(got, message);
            EXPECT_EQ(sizes, (std::vector<size_t>{1019, 1}));

            // The host sends only after the firmware has declared Cli, then checks that the
            // firmware splits incoming data the same way, as 1019 and 1.
            ASSERT_TRUE(link.await_peer_ready(CLI, 1000));
            EXPECT_EQ(link.send(CLI, message.data(), message.size(), 1000), message.size());
            EXPECT_TRUE(intercom_testing_wait_until([&] { return received.frames.size() == 2; }, 1000));
        });
    EXPECT_EQ(sent, message.size());
    ASSERT_EQ(received.frames.size(), 2u);
    EXPECT_EQ(received.frames[0].size(), 1019u);
    EXPECT_EQ(received.frames[1].size(), 1u);
    EXPECT_EQ(received.joined(), message);
}

TEST_F(IntercomTest, HostThatStopsReadingIsNotResponding) {
    // 3000 bytes needs three frames (1019, 1019 and 962), so the transfer cannot end while the
    // host stops reading.
    const std::vector<uint8_t> message = pattern(3000);
    size_t sent = 0;
    uint32_t started = 0;
    IntercomStatus final_status = IntercomStatusOk;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
            // Gives the host time to declare Cli and set its capacity to zero before the transfer
            // starts.
            vexo_delay_ms(100);
            started = vexo_get_tick();
            sent = intercom_tx(channel, message.data(), message.size(), 3000);
            // Read after intercom_tx returns, so it shows the state the link was left in.
            final_status = status_of_link();
        },
        [&](host_link::Link& link) {
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.await_peer_ready(CLI, 1000));
            ASSERT_TRUE(link.declare_ready(CLI));
            // The host's buffers fill up and it reads no more: its CTS stays deasserted.
            vexo_hal_host_serial_peer_set_capacity(peer, 0);
            kernel_task_delay(4000);
        });
    long reported = log->tick_of("Other side is not responding");
    // The stall is reported about one second after the transfer started (within 10 ms), well
    // before the 3000 ms tx timeout.
    EXPECT_GE(reported, long(started) + 1000);
    EXPECT_LE(reported, long(started) + 1010);
    EXPECT_TRUE(log->contains("Unrecoverable error encountered. Suspending service..."));
    // The first frame was handed over; the transmitter never came free for the second.
    EXPECT_EQ(sent, 1019u);
    EXPECT_EQ(final_status, IntercomStatusErrorTimeout);
    // The watchdog is not the path taken here: a stalled transmitter suspends the service without
    // a stop condition.
    EXPECT_FALSE(log->contains("Stop condition reached"));
}

TEST_F(IntercomTest, TxWithoutReadyMarkerTimesOut) {
    // Starts at 1 so a tx that never ran fails the check against 0.
    size_t sent = 1;
    uint32_t elapsed = 0;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            // The host never declares Ble, so this channel never gets a ready marker.
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
            uint32_t start = vexo_get_tick();
            sent = intercom_tx(channel, "x", 1, 500);
            elapsed = vexo_get_tick() - start;
        },
        [&](host_link::Link& link) {
            ASSERT_TRUE(link.sync());
            kernel_task_delay(1000);
        });
    EXPECT_EQ(sent, 0u);
    // The 500 ms timeout is used in full, with at most 2 ms over.
    EXPECT_GE(elapsed, 500u);
    EXPECT_LE(elapsed, 502u);
}

TEST_F(IntercomTest, EarlyAndRepeatedReadyMarkersKeepTheChannelReady) {
    size_t sent = 0;
    // Starts above the bound so a tx that never ran fails the check.
    uint32_t elapsed = 1000;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            // The host's markers are in before the channel opens.
            while(intercom_get_status(intercom) != IntercomStatusOk) vexo_delay_ms(10);
            vexo_delay_ms(200);
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
            uint32_t start = vexo_get_tick();
            // A 100 ms timeout, while the check below allows at most 2 ms: the marker that arrived
            // before the open must already count.
            sent = intercom_tx(channel, "abc", 3, 100);
            elapsed = vexo_get_tick() - start;
        },
        [&](host_link::Link& link) {
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.declare_ready(host_link::IntercomChannelIdMatter));
            // A repeated marker for the same channel must not change its state.
            ASSERT_TRUE(link.declare_ready(host_link::IntercomChannelIdMatter));
            std::vector<uint8_t> got;
            EXPECT_EQ(link.receive(host_link::IntercomChannelIdMatter, 3, got, 2000), host_link::RxStatus::Ok);
        });
    EXPECT_EQ(sent, 3u);
    EXPECT_LE(elapsed, 2u);
}

TEST_F(IntercomTest, ProtocolErrorsOfTheHostAreDroppedWithAWarning) {
    Received received;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            intercom_channel_open(intercom, IntercomChannelIdCli, record_frame, &received);
        },
        [&](host_link::Link& link) {
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.await_peer_ready(CLI, 1000));
            struct Frame {
                uint8_t channel;
                std::vector<uint8_t> payload;
            };
            // Each frame has a valid checksum, so each is checked at the protocol level, and each
            // must be dropped without taking the link down.
            const Frame frames[] = {
                {12, {1, 2, 3}},                    // no such channel
                {255, {}},                          // no such channel
                {host_link::IntercomChannelIdDebug, {9}}, // nobody listens
                {host_link::IntercomChannelIdInput, {9}}, // send-only
                {11, {0, 11}},                      // ready marker for the meta channel
                {11, {0, 200}},                     // ready marker beyond the table
                {11, {1, 4}},                       // type Max
                {11, {0, 4, 0}},                    // too long
                {11, {0}},                          // too short
                {11, {}},                           // empty
                {11, {7, 4}},                       // a later protocol's type: ignored quietly
            };
            for(const Frame& f : frames) {
                ASSERT_TRUE(link.send_frame(f.channel, f.payload.data(), f.payload.size()));
            }
            // The link is still up and the channel still works.
            ASSERT_TRUE(link.declare_ready(CLI));
            EXPECT_EQ(link.send(CLI, reinterpret_cast<const uint8_t*>("ok"), 2, 1000), 2u);
            EXPECT_TRUE(intercom_testing_wait_until([&] { return received.frames.size() == 1; }, 1000));
        });
    EXPECT_TRUE(log->contains("Frame for unknown channel 12 dropped"));
    EXPECT_TRUE(log->contains("Frame for unknown channel 255 dropped"));
    // Counts every occurrence; contains alone would accept a single one. The expected 2 are the
    // Debug and Input frames, for which no receive callback is registered here.
    size_t no_callback = 0;
    for(size_t at = log->text().find("rx_callback==NULL, other side sent data"); at != std::string::npos;
        at = log->text().find("rx_callback==NULL, other side sent data", at + 1)) {
        no_callback++;
    }
    EXPECT_EQ(no_callback, 2u);
    EXPECT_TRUE(log->contains("Ready marker for channel 11 dropped"));
    EXPECT_TRUE(log->contains("Ready marker for channel 200 dropped"));
    // The 2-byte frame of type Max is malformed; the 2-byte frame with type 7 must not log this
    // line.
    EXPECT_TRUE(log->contains("Malformed meta frame dropped (2 bytes)"));
    EXPECT_TRUE(log->contains("Malformed meta frame dropped (3 bytes)"));
    EXPECT_TRUE(log->contains("Malformed meta frame dropped (1 bytes)"));
    EXPECT_TRUE(log->contains("Malformed meta frame dropped (0 bytes)"));
    EXPECT_FALSE(log->contains("OTHER side ready: Debug"));
    // Only the "ok" frame reached the Cli callback; none of the bad frames did.
    ASSERT_EQ(received.frames.size(), 1u);
    // All these frames had valid checksums, so none may take the corrupt-frame path.
    EXPECT_FALSE(log->contains("Corrupt frame"));
}

// What the tap saw: the synchronisation bytes and the frames, each direction on its own.
struct TapLog {
    // Indexed by IntercomTapDirection. Each list holds one direction's sync bytes or its frame
    // records, each recorded as the channel id and the tap's verdict joined by a colon.
    std::vector<uint8_t> sync[2];
    std::vector<std::string> frames[2]; // "channel:verdict"
};

// The tap is static, so the returned pointer stays valid while it is installed. Each call points
// it at a new TapLog, which must outlive the install. The lambdas capture nothing and convert to
// the tap's function pointers.
const IntercomTap* recording_tap(TapLog& tap_log) {
    static IntercomTap tap;
    tap.context = &tap_log;
    tap.sync_byte = [](IntercomTapDirection direction, uint8_t byte, void* context) {
        static_cast<TapLog*>(context)->sync[direction].push_back(byte);
    };
    tap.frame = [](IntercomTapDirection direction, const IntercomFrame* frame, IntercomTapVerdict verdict,
                   void* context) {
        static_cast<TapLog*>(context)->frames[direction].push_back(std::to_string(frame->channel_id) + ":" +
                                                                   std::to_string(verdict));
    };
    return &tap;
}

TEST_F(IntercomTest, TheTapSeesSyncAndEveryFrameWithWhatBecameOfIt) {
    TapLog tap_log;
    // Installed before run, so the tap sees the very first sync bytes.
    intercom_tap_install(recording_tap(tap_log));
    Received received;
    run(
        [&] {
            auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, record_frame, &received);
            EXPECT_EQ(intercom_tx(channel, "hello", 5, 5000), 5u);
        },
        [&](host_link::Link& link) {
            ASSERT_TRUE(link.sync());
            ASSERT_TRUE(link.await_peer_ready(CLI, 1000));
            ASSERT_TRUE(link.declare_ready(CLI));
            std::vector<uint8_t> message;
            ASSERT_EQ(link.receive(CLI, 5, message, 1000), host_link::RxStatus::Ok);
            const uint8_t byte = 1;
            // Three raw frames: data on Cli, one on Debug, which has no callback, and one on
            // channel 12, which does not exist.
            ASSERT_TRUE(link.send_frame(CLI, &byte, 1));
            ASSERT_TRUE(link.send_frame(host_link::IntercomChannelIdDebug, &byte, 1));
            ASSERT_TRUE(link.send_frame(12, &byte, 1));
            // Four frames from the host: its ready marker and the three above.
            EXPECT_TRUE(intercom_testing_wait_until(
                [&] { return tap_log.frames[IntercomTapDirectionFromHost].size() == 4; }, 1000));
        });
    // Uninstalled before tap_log goes out of scope.
    intercom_tap_install(nullptr);
    // Each end sends 0x55 until it hears one, then a single 0xAA, the last byte before frames.
    for(const auto& bytes : tap_log.sync) {
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.front(), 0x55);
        EXPECT_EQ(bytes.back(), 0xAA);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xAA), 1);
    }
    EXPECT_EQ(tap_log.frames[IntercomTapDirectionToHost], (std::vector<std::string>{"11:0", "4:0"}));
    // As the test pairs them, verdict 0 is for delivered frames, 3 for Debug without a callback
    // and 2 for the unknown channel 12.
    EXPECT_EQ(tap_log.frames[IntercomTapDirectionFromHost], (std::vector<std::string>{"11:0", "4:0", "10:3", "12:2"}));
    EXPECT_EQ(received.frames.size(), 1u);
}

// A frame whose check does not match.
std::vector<uint8_t> corrupt_frame() {
    // A valid Cli frame carrying "abc", then one bit of the check flipped. intercom_le16 makes it
    // the same bit on the wire whatever the host's byte order.
    host_link::IntercomFrame frame{};
    host_link::intercom_build_frame(frame, CLI, reinterpret_cast<const uint8_t*>("abc"), 3);
    frame.check ^= intercom_le16(0x0001);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    // All 1024 bytes as raw bytes, written past the link so its own framing cannot recompute the
    // check.
    return std::vector<uint8_t>(bytes, bytes + sizeof frame);
}

using IntercomDeathTest = IntercomTest;

TEST_F(IntercomDeathTest, CorruptFrameStopsTheSystemThroughTheWatchdog) {
    // The watchdog ends the process, so the scenario runs in a death-test child and must exit with
    // code 86.
    EXPECT_EXIT(
        {
            tamber_test_run_party(
                [&] {
                    log.emplace(true);
                    peer = intercom_testing_boot();
                },
                [&] {
                    PeerTransport transport(peer);
                    host_link::Link link(transport);
                    // If sync fails, the child returns normally instead of exiting with 86, and
                    // the test fails.
                    if(!link.sync()) return;
                    std::vector<uint8_t> bad = corrupt_frame();
                    transport.write(bad.data(), bad.size(), 1000);
                    // Keeps the host party alive past the watchdog's 900 ms window.
                    kernel_task_delay(5000);
                });
        },
        testing::ExitedWithCode(86),
        // The frame arrived at once; the watchdog armed then expires 900 ms later.
        "(^|\n)0 [^\n]*Corrupt frame received.*chan : 4\r\nsize : 3\r\ndata : \r\n61 62 63 .*Unrecoverable error encountered.*"
        "\n90[0-9] [^\n]*\\[E\\]\\[IntercomWatchdog\\] .*Stop condition reached.*chan : 4.*\\[CRASH\\]\\[IntercomWatchdogSrv\\] "
        "Stop condition reached");
}

TEST_F(IntercomDeathTest, SlowChannelCallbackTripsTheWatchdog) {
    EXPECT_EXIT(
        {
            tamber_test_run_party(
                [&] {
                    log.emplace(true);
                    peer = intercom_testing_boot();
                    intercom_testing_start_thread("App", [] {
                        auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
                        intercom_channel_open(
                            intercom, IntercomChannelIdCli,
                            [](const void*, size_t, void*) { vexo_delay_ms(1000); }, nullptr);
                    });
                },
                [&] {
                    PeerTransport transport(peer);
                    host_link::Link link(transport);
                    if(!link.sync() || !link.await_peer_ready(CLI, 1000)) return;
                    // Three frames' worth, so the firmware is still receiving while the slow
                    // callback blocks.
                    std::vector<uint8_t> message = pattern(3000);
                    link.send(CLI, message.data(), message.size(), 5000);
                    kernel_task_delay(5000);
                });
        },
        testing::ExitedWithCode(86), "Stop condition reached.*\\[CRASH\\]\\[IntercomWatchdogSrv\\] Stop condition reached");
}

TEST_F(IntercomDeathTest, InvalidStatusValueStopsTheSystem) {
    EXPECT_EXIT(
        {
            tamber_test_run_party(
                [&] {
                    peer = intercom_testing_boot();
                    intercom_testing_start_thread("App", [] {
                        auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
                        while(intercom_get_status(intercom) != IntercomStatusOk) vexo_delay_ms(10);
                        // 7 is not an IntercomStatus value; the link is already up when it is set.
                        intercom_set_status(intercom, IntercomStatus(7));
                    });
                },
                [&] {
                    PeerTransport transport(peer);
                    host_link::Link link(transport);
                    if(link.sync()) kernel_task_delay(5000);
                });
        },
        testing::ExitedWithCode(86), "Invalid IntercomStatus value");
}

TEST_F(IntercomDeathTest, OpeningTheMetaChannelStopsTheSystem) {
    EXPECT_EXIT(
        {
            tamber_test_run_party(
                [&] {
                    peer = intercom_testing_boot();
                    intercom_testing_start_thread("App", [] {
                        auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
                        // The meta channel carries only the intercom's own ready markers, so
                        // opening it fails a check and stops the process.
                        intercom_channel_open(intercom, IntercomChannelIdMeta, nullptr, nullptr);
                    });
                },
                [&] { kernel_task_delay(5000); });
        },
        testing::ExitedWithCode(86), "vexo_check failed");
}

} // namespace
