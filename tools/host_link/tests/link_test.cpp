// Link: synchronisation, framing, ready markers, sending in pieces, reassembly, failures.
#include "host_link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "scripted_transport.h"

namespace host_link {
namespace {

using fake::ScriptedTransport;

// A peer that answers the host's 0xAA with `answer` (sent `delay` ms later).
void answer_leader2(ScriptedTransport& t, std::vector<uint8_t> answer, uint64_t delay = 1) {
  // The hook captures `t` by reference, so the transport must outlive it. It runs only on writes
  // the transport accepted, and sees only the accepted bytes. If those bytes contain 0xAA, the
  // answer is scheduled `delay` ms after the current fake time. An empty answer means the peer
  // never replies.
  t.on_write = [&t, answer = std::move(answer), delay](const uint8_t* p, size_t n) {
    if (std::find(p, p + n, 0xAA) != p + n && !answer.empty()) t.arrive(t.now + delay, answer);
  };
}

// A synchronised link with nothing written yet.
void synced(ScriptedTransport& t, Link& link) {
  // The peer's 0x55 is readable from time 0, so sync finds a peer already waiting, and the hook
  // answers the host's 0xAA.
  t.arrive(0, {0x55});
  answer_leader2(t, {0xAA});
  ASSERT_TRUE(link.sync(1000));
  // Dropping the hook and clearing `written` keeps the sync bytes out of later checks. Without
  // this, written_frames would read the leaders as the start of a frame.
  t.on_write = nullptr;
  t.written.clear();
}

// Filler data where byte i is seed + 7*i, cut to 8 bits. With seed 1 it runs 1, 8, 15, … and wraps
// at i = 37, where 1 + 259 = 260 becomes 4. Another seed gives different content of the same size.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

TEST(LinkSync, Cases) {
  struct Case {
    const char* name;
    uint64_t peer_starts_at;          // when the peer's first bytes arrive
    std::vector<uint8_t> first;       // the peer's bytes before it sees our 0xAA
    std::vector<uint8_t> answer;      // the peer's bytes after our 0xAA
    bool ok;
  };
  const Case cases[] = {
      {"peer already waiting", 0, {0x55}, {0xAA}, true},
      {"late peer", 400, {0x55, 0x55, 0x55}, {0xAA}, true},
      {"noise before the first leader", 0, {0x12, 0xAA, 0x55}, {0x55, 0x55, 0x99, 0xAA}, true},
      {"silent peer", ScriptedTransport::kNever, {}, {}, false},
      {"peer never sends 0xAA", 0, {0x55}, {0x55, 0x55}, false},
      {"0xAA without a 0x55 first", 0, {0xAA}, {0xAA}, false},
      {"peer appears after the time-out", 1200, {0x55}, {0xAA}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    // With an empty `first` nothing is scheduled, so each read waits out its time-out and the peer
    // stays silent.
    if (!c.first.empty()) t.arrive(c.peer_starts_at, c.first);
    answer_leader2(t, c.answer);
    Link link(t);
    EXPECT_EQ(link.sync(1000), c.ok);
    EXPECT_EQ(link.status(), c.ok ? LinkStatus::Ok : LinkStatus::SyncFailed);

    // Only 0x55 and 0xAA may appear in `written`, so these two counts together must cover every
    // byte the host sent.
    const auto leaders2 = std::count(t.written.begin(), t.written.end(), 0xAA);
    const auto leaders1 = std::count(t.written.begin(), t.written.end(), 0x55);
    EXPECT_EQ(size_t(leaders1 + leaders2), t.written.size()) << "only sync bytes are sent";
    EXPECT_LE(leaders2, 1) << "one 0xAA at most";
    if (c.ok) {
      EXPECT_EQ(t.written.back(), 0xAA) << "0x55 stops once the peer's leader arrived";
      EXPECT_GE(t.now, c.peer_starts_at);
    } else {
      // A failed sync must use its whole 1000 ms budget, yet end within one resend period (plus 50
      // ms slack) after it.
      EXPECT_GE(t.now, 1000u);
      EXPECT_LT(t.now, 1000u + kSyncResendMs + 50);
    }
    if (c.first.empty()) {
      // Repeated, but paced: not a flood.
      EXPECT_GE(leaders1, 10);
      // This bound is the number of leaders that fit in 1000 ms: one at the start, then one per
      // kSyncResendMs.
      EXPECT_LE(leaders1, 1000 / kSyncResendMs + 1);
    }
    EXPECT_EQ(link.sync(1000), c.ok) << "sync runs once";
  }
}

// Flow control holds our first writes back while the peer's 0x55 is already there: our 0x55
// still goes out before our 0xAA.
TEST(LinkSync, AHeldBackLeaderIsSentBeforeTheAnswer) {
  // The fake write either fails once its time-out falls short of blocked_until, or jumps the clock
  // to blocked_until. Each span therefore forces the held-back 0x55 to be retried, and that retry
  // must come within 50 ms of the block ending.
  for (const uint64_t blocked_until : {30u, 120u, 400u}) {
    SCOPED_TRACE(blocked_until);
    ScriptedTransport t;
    t.write_blocked_until = blocked_until;
    t.arrive(0, {0x55});
    answer_leader2(t, {0xAA});
    Link link(t);
    ASSERT_TRUE(link.sync(1000));
    ASSERT_FALSE(t.written.empty());
    EXPECT_EQ(t.written.front(), 0x55);
    EXPECT_EQ(t.written.back(), 0xAA);
    EXPECT_EQ(std::count(t.written.begin(), t.written.end(), 0xAA), 1);
    EXPECT_LT(t.now, blocked_until + 50) << "the 0x55 is tried again at once, not a resend period later";
  }
}

// The frame follows the peer's 0xAA in the same arrival. Sync must stop reading right after the
// leader, or the frame bytes would be lost and receive_frame would time out.
TEST(LinkSync, BytesAfterThePeersLeaderAreTheFirstFrame) {
  ScriptedTransport t;
  t.arrive(0, {0x55});
  std::vector<uint8_t> answer = {0x55, 0xAA};
  const auto frame = ScriptedTransport::frame_bytes(IntercomChannelIdWifiControl, {1, 2, 3});
  answer.insert(answer.end(), frame.begin(), frame.end());
  answer_leader2(t, answer);
  Link link(t);
  ASSERT_TRUE(link.sync(1000));
  std::vector<uint8_t> payload;
  ASSERT_EQ(link.receive_frame(IntercomChannelIdWifiControl, payload, 100), RxStatus::Ok);
  EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));
}

// With no arrivals, reads wait until close_at = 300, when the fake marks itself closed. The clock
// stops at 300, not at the 1000 ms limit, and the status is Closed rather than SyncFailed.
TEST(LinkSync, PeerGoneIsClosed) {
  ScriptedTransport t;
  t.close_at = 300;
  Link link(t);
  EXPECT_FALSE(link.sync(1000));
  EXPECT_EQ(link.status(), LinkStatus::Closed);
  EXPECT_EQ(t.now, 300u);
}

TEST(LinkFrames, FrameTricklingInIsReassembled) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  const auto bytes = ScriptedTransport::frame_bytes(IntercomChannelIdBle, {9, 8, 7});
  // The frame comes in three pieces, at 10, 20 and 30 ms, cut after byte 1 and byte 700.
  t.arrive(10, {bytes.begin(), bytes.begin() + 1});
  t.arrive(20, {bytes.begin() + 1, bytes.begin() + 700});
  t.arrive(30, {bytes.begin() + 700, bytes.end()});
  std::vector<uint8_t> payload;
  // This 25 ms wait ends before the last piece at 30 ms. The bytes read so far must stay buffered,
  // so the next call can finish the frame.
  EXPECT_EQ(link.receive_frame(IntercomChannelIdBle, payload, 25), RxStatus::Timeout);
  ASSERT_EQ(link.receive_frame(IntercomChannelIdBle, payload, 100), RxStatus::Ok);
  EXPECT_EQ(payload, (std::vector<uint8_t>{9, 8, 7}));
  // The clock stops at the last piece's arrival, so receive returns as soon as the frame is
  // complete instead of waiting out its 100 ms.
  EXPECT_EQ(t.now, 30u);
}

TEST(LinkFrames, SendSplitsAndReceiveReassembles) {
  for (const size_t size : {size_t(1019), size_t(1020), size_t(2500)}) {
    SCOPED_TRACE(size);
    ScriptedTransport out;
    Link sender(out);
    synced(out, sender);
    // The sender waits for the peer's ready marker on a channel (see LinkReady), so the Matter
    // marker is scheduled first.
    out.arrive_frame(out.now, IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdMatter});
    const auto message = pattern(size);
    ASSERT_EQ(sender.send(IntercomChannelIdMatter, message.data(), message.size(), 1000), size);

    const auto frames = out.written_frames();
    // `written` holds whole frames only. The sync bytes were cleared, and no partial frame is left
    // over.
    ASSERT_EQ(out.written.size(), frames.size() * kFrameSize);
    // The expected frame count is size divided by kFramePayloadMax, rounded up by adding
    // kFramePayloadMax − 1 first.
    ASSERT_EQ(frames.size(), (size + kFramePayloadMax - 1) / kFramePayloadMax);
    size_t total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(intercom_frame_is_valid(frames[i]));
      EXPECT_EQ(frames[i].channel_id, IntercomChannelIdMatter);
      // Each frame carries the smaller of kFramePayloadMax and the bytes still left. Every frame
      // but the last is therefore full, and the last holds the remainder.
      const size_t expected = std::min(kFramePayloadMax, size - total);
      EXPECT_EQ(intercom_frame_data_size(frames[i]), expected) << "frame " << i;
      total += expected;
    }

    // The same bytes, received by another link.
    ScriptedTransport in;
    Link receiver(in);
    synced(in, receiver);
    // Each read returns at most 300 bytes, so every frame is rebuilt from several reads.
    in.max_read = 300;  // and in small reads
    in.arrive(in.now + 5, out.written);
    std::vector<uint8_t> got;
    ASSERT_EQ(receiver.receive(IntercomChannelIdMatter, size, got, 100), RxStatus::Ok);
    EXPECT_EQ(got, message);
    // A queued count of 0 shows that all frames of the message were used and none was left behind.
    EXPECT_EQ(receiver.queued(IntercomChannelIdMatter), 0u);
  }
}

TEST(LinkFrames, IncompleteMessageStaysQueued) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  const auto message = pattern(1020);
  t.arrive_frame(10, IntercomChannelIdMatter, {message.begin(), message.begin() + 1019});
  t.arrive_frame(500, IntercomChannelIdMatter, {message.begin() + 1019, message.end()});
  std::vector<uint8_t> got;
  // The second piece arrives at 500 ms, after this 100 ms wait. The first frame stays queued so
  // the next call can join the two.
  EXPECT_EQ(link.receive(IntercomChannelIdMatter, 1020, got, 100), RxStatus::Timeout);
  EXPECT_EQ(link.queued(IntercomChannelIdMatter), 1u);
  ASSERT_EQ(link.receive(IntercomChannelIdMatter, 1020, got, 1000), RxStatus::Ok);
  EXPECT_EQ(got, message);
}

TEST(LinkFrames, FrameThatDoesNotFitIsDroppedWithTheMessage) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  t.arrive_frame(1, IntercomChannelIdMatter, pattern(1019));
  t.arrive_frame(2, IntercomChannelIdMatter, pattern(5));   // the message needs 1 more byte
  t.arrive_frame(3, IntercomChannelIdMatter, pattern(100)); // not a 1020-byte message's first piece
  t.arrive_frame(4, IntercomChannelIdMatter, pattern(1019, 3));
  t.arrive_frame(5, IntercomChannelIdMatter, {42});
  std::vector<uint8_t> got;
  // 1019 + 5 bytes overshoot 1020, so the whole gathered message is returned with SizeMismatch.
  EXPECT_EQ(link.receive(IntercomChannelIdMatter, 1020, got, 10), RxStatus::SizeMismatch);
  EXPECT_EQ(got.size(), 1019u + 5u);
  // A 100-byte frame cannot begin a 1020-byte message, so it is rejected on its own.
  EXPECT_EQ(link.receive(IntercomChannelIdMatter, 1020, got, 10), RxStatus::SizeMismatch);
  EXPECT_EQ(got.size(), 100u);
  // 1019 + 1 bytes make exactly 1020, and the last byte comes from the {42} frame.
  ASSERT_EQ(link.receive(IntercomChannelIdMatter, 1020, got, 10), RxStatus::Ok);
  EXPECT_EQ(got.back(), 42);
}

TEST(LinkFrames, ObserverSeesEveryValidFrame) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  std::vector<std::pair<uint8_t, size_t>> seen;
  link.set_frame_observer([&](uint8_t ch, const uint8_t*, size_t size) { seen.emplace_back(ch, size); });
  t.arrive_frame(1, IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdCli});
  t.arrive_frame(2, IntercomChannelIdCli, {0x40});
  t.arrive_frame(3, 200, {});
  while (link.pump(10) > 0) {
  }
  // The observer sees frames in arrival order, as (channel, payload size). The expected ids show
  // the meta channel is 11 and the command-line channel is 4. The frame on channel 200 is seen
  // too, even though it is then dropped.
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, size_t>>{{11, 2}, {4, 1}, {200, 0}}));
  EXPECT_EQ(link.stats().frames_unknown_channel, 1u);
  EXPECT_EQ(link.status(), LinkStatus::Ok) << "a frame on an unknown channel is dropped, not fatal";
  EXPECT_EQ(link.queued(IntercomChannelIdCli), 1u);
}

TEST(LinkFrames, FullQueueDropsTheOldest) {
  ScriptedTransport t;
  // With the limit LinkConfig{2}, the third frame on the input channel pushes out {0}. {1} is then
  // the first frame received.
  Link link(t, LinkConfig{2});
  synced(t, link);
  for (uint8_t i = 0; i < 3; ++i) t.arrive_frame(i, IntercomChannelIdInput, {i});
  while (link.pump(10) > 0) {
  }
  EXPECT_EQ(link.stats().frames_dropped, 1u);
  std::vector<uint8_t> got;
  ASSERT_EQ(link.receive_frame(IntercomChannelIdInput, got, 0), RxStatus::Ok);
  EXPECT_EQ(got, std::vector<uint8_t>{1});
}

TEST(LinkFrames, CorruptFrameStopsTheLink) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  t.arrive_frame(1, IntercomChannelIdBle, {1});
  auto bad = ScriptedTransport::frame_bytes(IntercomChannelIdBle, {2});
  // Inverting byte 3 makes the second frame invalid, while the frames before and after it stay
  // valid.
  bad[3] ^= 0xFF;
  t.arrive(2, bad);
  t.arrive_frame(3, IntercomChannelIdBle, {3});
  std::vector<uint8_t> got;
  // Before any pump the frames are still unread, so a receive that may not wait finds nothing.
  ASSERT_EQ(link.receive_frame(IntercomChannelIdBle, got, 0), RxStatus::Timeout);
  link.pump(10);
  link.pump(10);
  EXPECT_EQ(link.status(), LinkStatus::Corrupt);
  // The link keeps the rejected bytes exactly as they arrived.
  EXPECT_EQ(std::memcmp(&link.last_invalid_frame(), bad.data(), kFrameSize), 0);
  ASSERT_EQ(link.receive_frame(IntercomChannelIdBle, got, 100), RxStatus::Ok) << "what came before is kept";
  EXPECT_EQ(got, std::vector<uint8_t>{1});
  // The frame after the corrupt one is never taken in, and further receives report the link as
  // down.
  EXPECT_EQ(link.receive_frame(IntercomChannelIdBle, got, 100), RxStatus::LinkDown) << "nothing after it";
  EXPECT_FALSE(link.send_frame(IntercomChannelIdBle, got.data(), got.size()));
}

TEST(LinkFrames, OversizedFrameIsCorruptEvenWithAMatchingCheck) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  IntercomFrame frame{};
  // The check is computed over the frame as built. A payload size above the maximum is therefore
  // corrupt on its own, whatever the check says.
  frame.data_size = intercom_le16(1020);
  frame.check = intercom_le16(intercom_frame_get_checksum(frame));
  const auto* p = reinterpret_cast<const uint8_t*>(&frame);
  t.arrive(1, {p, p + kFrameSize});
  link.pump(10);
  EXPECT_EQ(link.status(), LinkStatus::Corrupt);
}

TEST(LinkFrames, PeerGoneIsClosed) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  // The peer leaves 50 ms in, well inside the 1000 ms receive, which must end early with LinkDown.
  t.close_at = 50;
  std::vector<uint8_t> got;
  EXPECT_EQ(link.receive_frame(IntercomChannelIdBle, got, 1000), RxStatus::LinkDown);
  EXPECT_EQ(link.status(), LinkStatus::Closed);
}

TEST(LinkReady, SendWaitsForThePeersMarker) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  const auto message = pattern(10);
  const uint64_t start = t.now;
  // With no marker yet, the send gives up after its whole 200 ms, returns 0 and writes nothing.
  EXPECT_EQ(link.send(IntercomChannelIdWifiControl, message.data(), message.size(), 200), 0u);
  EXPECT_TRUE(t.written.empty()) << "nothing goes out before the marker";
  EXPECT_EQ(t.now, start + 200);

  t.arrive_frame(300, IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdWifiControl});
  t.arrive_frame(301, IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdWifiControl});
  // Two markers are scheduled, but the send consumes only the first. The repeat is still unread,
  // which is why pump(10) below returns 1.
  ASSERT_EQ(link.send(IntercomChannelIdWifiControl, message.data(), message.size(), 1000), message.size());
  EXPECT_GE(t.now, 300u);
  EXPECT_TRUE(link.peer_ready(IntercomChannelIdWifiControl));
  // A repeated marker changes nothing; later sends do not wait.
  EXPECT_EQ(link.pump(10), 1u);
  EXPECT_TRUE(link.peer_ready(IntercomChannelIdWifiControl));
  const uint64_t before = t.now;
  ASSERT_EQ(link.send(IntercomChannelIdWifiControl, message.data(), message.size(), 1000), message.size());
  EXPECT_LE(t.now, before + 1);
  // Two frames: one for each 10-byte send that succeeded.
  EXPECT_EQ(t.written_frames().size(), 2u);
}

TEST(LinkReady, DeclareSendsAMarker) {
  ScriptedTransport t;
  Link link(t);
  synced(t, link);
  // The marker is a 2-byte meta frame: the ChannelReady type, then the channel id.
  ASSERT_TRUE(link.declare_ready(IntercomChannelIdCli));
  const auto frames = t.written_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channel_id, IntercomChannelIdMeta);
  ASSERT_EQ(intercom_frame_data_size(frames[0]), 2);
  EXPECT_EQ(frames[0].data[0], IntercomMetaTypeChannelReady);
  EXPECT_EQ(frames[0].data[1], IntercomChannelIdCli);
  // Ready markers cannot be declared for the meta channel itself, or for ids beyond it.
  EXPECT_FALSE(link.declare_ready(IntercomChannelIdMeta));
  EXPECT_FALSE(link.declare_ready(12));
}

TEST(LinkReady, MalformedMarkersAreIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool counted;  // reported as malformed (types from 2 up are passed over quietly)
  };
  const Case cases[] = {
      {"three bytes", {0, 4, 0}, true},
      {"one byte", {0}, true},
      {"empty", {}, true},
      {"type Max", {1, 4}, true},
      {"meta channel", {0, 11}, true},
      {"channel beyond the table", {0, 200}, true},
      {"future type", {2, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    Link link(t);
    synced(t, link);
    t.arrive_frame(1, IntercomChannelIdMeta, c.payload);
    // One pump takes in the bad marker, and the link stays Ok. Only the meta_ignored count tells a
    // malformed marker apart.
    EXPECT_EQ(link.pump(10), 1u);
    EXPECT_EQ(link.status(), LinkStatus::Ok);
    EXPECT_EQ(link.stats().meta_ignored, c.counted ? 1u : 0u);
    for (uint8_t ch = 0; ch < IntercomChannelIdMeta; ++ch) EXPECT_FALSE(link.peer_ready(ch));
  }
}

TEST(LinkFlowControl, HeldBackWrite) {
  {
    SCOPED_TRACE("nothing written in time: the link stays usable");
    ScriptedTransport t;
    Link link(t);
    synced(t, link);
    t.write_blocked_until = 5000;
    // Nothing went out before the 100 ms time-out, so the stream is still in step and the link
    // stays Ok. A wait with no limit then lets the fake jump its clock to 5000.
    EXPECT_FALSE(link.send_frame(IntercomChannelIdDebug, nullptr, 0, 100));
    EXPECT_EQ(link.status(), LinkStatus::Ok);
    EXPECT_TRUE(link.send_frame(IntercomChannelIdDebug, nullptr, 0, kWaitForever));
    EXPECT_EQ(t.now, 5000u);
  }
  {
    SCOPED_TRACE("a frame started just before the time-out still gets its time to finish");
    ScriptedTransport t;
    Link link(t);
    synced(t, link);
    // 500 bytes go out, and the rest waits for the refill 300 ms later. That is past the 100 ms
    // budget, but the frame is given extra time to finish once it has started.
    t.write_capacity = 500;
    t.refill_at = t.now + 300;
    EXPECT_TRUE(link.send_frame(IntercomChannelIdDebug, nullptr, 0, 100));
    EXPECT_EQ(link.status(), LinkStatus::Ok);
    EXPECT_EQ(t.written.size(), kFrameSize);
  }
  {
    SCOPED_TRACE("half a frame written: the stream is out of step");
    ScriptedTransport t;
    Link link(t);
    synced(t, link);
    // There is no refill, so the frame stops after 500 bytes. The link turns TxTimeout only after
    // waiting at least kFrameWriteTimeoutMs.
    t.write_capacity = 500;
    const uint64_t start = t.now;
    EXPECT_FALSE(link.send_frame(IntercomChannelIdDebug, nullptr, 0, 100));
    EXPECT_EQ(link.status(), LinkStatus::TxTimeout);
    EXPECT_GE(t.now, start + kFrameWriteTimeoutMs);
  }
  {
    SCOPED_TRACE("frames arriving meanwhile are taken in");
    ScriptedTransport t;
    Link link(t);
    synced(t, link);
    t.write_blocked_until = 400;
    t.arrive_frame(5, IntercomChannelIdInput, {1});
    t.arrive_frame(6, IntercomChannelIdInput, {2});
    // While the write is held back until 400, the link keeps reading, so both input frames are
    // queued.
    EXPECT_TRUE(link.send_frame(IntercomChannelIdDebug, nullptr, 0, 1000));
    EXPECT_EQ(link.queued(IntercomChannelIdInput), 2u);
  }
}

TEST(LinkArguments, Rejected) {
  ScriptedTransport t;
  Link link(t);
  std::vector<uint8_t> got;
  // Before sync, every receive reports the link as down.
  EXPECT_EQ(link.receive_frame(IntercomChannelIdInput, got, 10), RxStatus::LinkDown) << "before sync";
  synced(t, link);
  EXPECT_EQ(link.receive_frame(IntercomChannelIdMeta, got, 10), RxStatus::BadArgument);
  // A requested size of 0 is refused as a bad argument.
  EXPECT_EQ(link.receive(IntercomChannelIdInput, 0, got, 10), RxStatus::BadArgument);
  EXPECT_EQ(link.send(IntercomChannelIdMeta, got.data(), 0, 10), 0u);
  const auto big = pattern(kFramePayloadMax + 1);
  // A payload one byte over kFramePayloadMax is refused before anything is written, as the empty
  // `written` below confirms.
  EXPECT_FALSE(link.send_frame(IntercomChannelIdInput, big.data(), big.size()));
  EXPECT_TRUE(t.written.empty());
}

}  // namespace
}  // namespace host_link
