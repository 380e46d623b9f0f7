// Command-line session over a scripted peer: opening, input in messages, the peer's messages.
#include "host_link/cli_session.h"

#include <gtest/gtest.h>

#include "cli_intercom/wire.h"
#include "scripted_transport.h"

namespace host_link {
namespace {

using fake::ScriptedTransport;

// SetUp syncs the link against a peer that echoes a lone 0xAA. It then clears the written bytes
// and collects only warnings.
class CliSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.arrive(0, {0x55});
    t.on_write = [this](const uint8_t* p, size_t n) {
      // Only a single-byte write of 0xAA gets an answer.
      if (n == 1 && p[0] == 0xAA) t.arrive(t.now + 1, {0xAA});
    };
    ASSERT_TRUE(link.sync(1000));
    t.on_write = nullptr;
    // Cleared so each test sees only its own writes.
    t.written.clear();
    link.set_log([this](LinkLogLevel level, std::string_view text) {
      if (level == LinkLogLevel::Warning) warnings.emplace_back(text);
    });
  }
  // The peer's ready marker for the CLI channel, arriving at time `at`.
  void peer_ready_at(uint64_t at) {
    t.arrive_frame(at, IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdCli});
  }

  ScriptedTransport t;
  // Members are built in declaration order: t before link, and link before session, which each
  // take the one before.
  Link link{t};
  CliSession session{link};
  std::vector<std::string> warnings;
};

TEST_F(CliSessionTest, OpenDeclaresWaitsAndSpawns) {
  peer_ready_at(50);
  std::string error;
  ASSERT_TRUE(session.open(1000, &error)) << error;
  // Our ready marker on Meta naming the CLI channel, then a one-byte message 0x00, which the
  // malformed list in PeerMessages calls a Spawn.
  const auto frames = t.written_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channel_id, IntercomChannelIdMeta);
  EXPECT_EQ(frames[0].data[1], IntercomChannelIdCli);
  EXPECT_EQ(frames[1].channel_id, IntercomChannelIdCli);
  ASSERT_EQ(intercom_frame_data_size(frames[1]), 1);
  EXPECT_EQ(frames[1].data[0], 0x00);
}

TEST_F(CliSessionTest, OpenFailsWhenThePeerNeverOpensTheChannel) {
  std::string error;
  EXPECT_FALSE(session.open(300, &error));
  EXPECT_NE(error.find("did not open its command-line channel within 300 ms"), std::string::npos) << error;
  EXPECT_EQ(t.written_frames().size(), 1u) << "only our marker, no Spawn";
}

TEST_F(CliSessionTest, InputGoesOutIn63ByteMessages) {
  peer_ready_at(1);
  ASSERT_TRUE(session.open(1000, nullptr));
  t.written.clear();
  // 100 bytes go out as 63 + 37. Each frame's first byte is 0x80 | count, so the first frame holds
  // 64 bytes.
  std::vector<uint8_t> input(100);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i);
  input[5] = 0x03;  // Ctrl-C is just a byte
  ASSERT_TRUE(session.send_input(input.data(), input.size()));
  ASSERT_TRUE(session.send_disconnect());
  const auto frames = t.written_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(intercom_frame_data_size(frames[0]), 64);
  EXPECT_EQ(frames[0].data[0], 0x80 | 63);
  // 100 - 63 = 37 bytes plus the status byte makes 38.
  EXPECT_EQ(intercom_frame_data_size(frames[1]), 38);
  EXPECT_EQ(frames[1].data[0], 0x80 | 37);
  std::vector<uint8_t> sent(frames[0].data + 1, frames[0].data + 64);
  sent.insert(sent.end(), frames[1].data + 1, frames[1].data + 38);
  EXPECT_EQ(sent, input);
  EXPECT_EQ(intercom_frame_data_size(frames[2]), 1);
  // A bare 0x40 is the Disconnect message.
  EXPECT_EQ(frames[2].data[0], 0x40);
}

TEST_F(CliSessionTest, PeerMessages) {
  peer_ready_at(1);
  ASSERT_TRUE(session.open(1000, nullptr));
  // Each malformed message costs exactly one warning and adds nothing to the output.
  const std::vector<std::vector<uint8_t>> malformed = {
      {},                    // no status byte
      {0x80 | 3, 'a'},       // length says more than the frame holds
      {0x80 | 1, 'a', 'b'},  // and less
      {0x80},                // Data without bytes
      {0xC0},                // type 3
      {0x00},                // Spawn from the co-processor
      {0x41, 'x'},           // Disconnect with a length
  };
  t.arrive_frame(2, IntercomChannelIdCli, {0x80 | 2, 'h', 'i'});
  for (const auto& m : malformed) t.arrive_frame(3, IntercomChannelIdCli, m);
  t.arrive_frame(4, IntercomChannelIdCli, {0x80 | 1, '!'});
  // Pumps until a pass handles nothing more.
  while (link.pump(10) > 0) {
  }
  std::string output;
  session.take_messages(output);
  // "hi" and "!" are joined with nothing from the malformed messages in between.
  EXPECT_EQ(output, "hi!");
  EXPECT_EQ(warnings.size(), malformed.size());
  EXPECT_FALSE(session.peer_disconnected());

  // A bare 0x40 from the peer marks the session disconnected.
  t.arrive_frame(t.now, IntercomChannelIdCli, {0x40});
  link.pump(10);
  session.take_messages(output);
  EXPECT_TRUE(session.peer_disconnected());
}

}  // namespace
}  // namespace host_link
