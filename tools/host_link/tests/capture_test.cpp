// Capture: the file as libpcap reads it back, the link's records, the passphrase that never
// reaches the file, and a full disk that ends the capture but not the link.
#include "host_link/capture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_link/link.h"
#include "scripted_transport.h"
#include "temp_dir.h"

namespace host_link {
namespace {

using fake::ScriptedTransport;

// One pcap packet read back: its timestamp in nanoseconds and its captured bytes, which start with
// a CaptureHeader.
struct Record {
  uint64_t ns;
  std::vector<uint8_t> bytes;
  CaptureHeader header() const {
    CaptureHeader h{};
    // Copied out with memcpy because the vector's bytes carry no alignment for CaptureHeader.
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // The body is everything after the kCaptureHeaderSize-byte header.
  std::vector<uint8_t> body() const { return {bytes.begin() + kCaptureHeaderSize, bytes.end()}; }
};

std::vector<Record> read_capture(const std::string& path, int* link_type = nullptr) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value. A
  // failed open yields an empty list.
  EXPECT_NE(p, nullptr) << error;
  std::vector<Record> records;
  if (p == nullptr) return records;
  if (link_type) *link_type = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  // pcap_next_ex returns 1 per packet. End of file or an error stops the loop.
  while (pcap_next_ex(p, &h, &data) == 1) {
    records.push_back({uint64_t(h->ts.tv_sec) * 1000000000ull + uint64_t(h->ts.tv_usec), {data, data + h->caplen}});
  }
  pcap_close(p);
  return records;
}

// Built through intercom_build_frame, so the frame's check is correct unless a test spoils it.
IntercomFrame frame_of(uint8_t channel, std::vector<uint8_t> payload) {
  IntercomFrame f{};
  intercom_build_frame(f, channel, payload.data(), payload.size());
  return f;
}

// Lays out a 100-byte payload: byte 0 is 2, the ssid starts at 1 (up to 33 bytes), the passphrase
// at 35 (up to 64 bytes) and security at 99. Longer strings are cut.
std::vector<uint8_t> wifi_connect(const std::string& ssid, const std::string& passphrase, uint8_t security = 2) {
  std::vector<uint8_t> r(100, 0);
  r[0] = 2;
  std::memcpy(&r[1], ssid.data(), std::min<size_t>(ssid.size(), 33));
  std::memcpy(&r[35], passphrase.data(), std::min<size_t>(passphrase.size(), 64));
  r[99] = security;
  return r;
}

TEST(Capture, RecordsFramesAndSyncRunsWithTheirHeaders) {
  test::TempDir dir;
  const std::string path = dir / "c.pcap";
  {
    std::string error;
    auto capture = Capture::open(path, CaptureRecorder::Coprocessor, &error);
    ASSERT_TRUE(capture) << error;
    // Each clock call yields the next nanosecond, so records[1] one tick after records[0] shows
    // the first run read the clock only once.
    uint64_t now = 1000000000123ull;
    capture->set_clock([&now] { return now++; });
    const uint8_t leaders[] = {0x55, 0x55, 0x55};
    capture->sync_bytes(CaptureDirection::ToHost, leaders, 3);
    const uint8_t noise[] = {0x12, 0x55};
    capture->sync_bytes(CaptureDirection::ToCoprocessor, noise, 2);  // the direction changes: a new record
    std::vector<uint8_t> many(kCaptureSyncRunMax + 1, 0x55);
    capture->sync_bytes(CaptureDirection::ToHost, many.data(), many.size());  // longer than one record
    capture->frame(CaptureDirection::ToCoprocessor, frame_of(IntercomChannelIdCli, {0x85, 'h', 'e', 'l', 'p', '\r'}));
    IntercomFrame bad = frame_of(IntercomChannelIdCli, {0x80});
    // Flipping one bit of the check makes the frame invalid. It is recorded as refused with
    // InvalidFrame.
    bad.check ^= 1;
    capture->frame(CaptureDirection::ToCoprocessor, bad, CaptureRefusal::InvalidFrame);
  }
  int link_type = 0;
  const auto records = read_capture(path, &link_type);
  EXPECT_EQ(link_type, kCaptureLinkType);
  // Six records: the 3-byte run, the 2-byte run, the long run split into kCaptureSyncRunMax and 1,
  // and the two frames.
  ASSERT_EQ(records.size(), 6u);

  struct Expect {
    CaptureDirection direction;
    CaptureKind kind;
    uint8_t flags;
    CaptureRefusal refusal;
    size_t body_size;
  };
  const Expect expect[] = {
      {CaptureDirection::ToHost, CaptureKind::Sync, 0, CaptureRefusal::None, 3},
      {CaptureDirection::ToCoprocessor, CaptureKind::Sync, 0, CaptureRefusal::None, 2},
      {CaptureDirection::ToHost, CaptureKind::Sync, 0, CaptureRefusal::None, kCaptureSyncRunMax},
      {CaptureDirection::ToHost, CaptureKind::Sync, 0, CaptureRefusal::None, 1},
      {CaptureDirection::ToCoprocessor, CaptureKind::Frame, 0, CaptureRefusal::None, kFrameSize},
      {CaptureDirection::ToCoprocessor, CaptureKind::Frame, CaptureFlagRefused, CaptureRefusal::InvalidFrame,
       kFrameSize},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const CaptureHeader h = records[i].header();
    EXPECT_EQ(h.version, kCaptureVersion);
    EXPECT_EQ(h.recorder, uint8_t(CaptureRecorder::Coprocessor));
    EXPECT_EQ(h.direction, uint8_t(expect[i].direction));
    EXPECT_EQ(h.kind, uint8_t(expect[i].kind));
    EXPECT_EQ(h.flags, expect[i].flags);
    EXPECT_EQ(h.refusal, uint8_t(expect[i].refusal));
    EXPECT_EQ(records[i].body().size(), expect[i].body_size);
  }
  // A run is stamped with its first byte; the file keeps nanoseconds.
  EXPECT_EQ(records[0].ns, 1000000000123ull);
  EXPECT_EQ(records[1].ns, 1000000000124ull);
  EXPECT_EQ(records[1].body(), (std::vector<uint8_t>{0x12, 0x55}));
  // The frame is all 1024 bytes as on the line.
  IntercomFrame got;
  // A frame record's body is the full kFrameSize bytes, so copying it back must give a valid frame
  // with its payload intact.
  std::memcpy(&got, records[4].body().data(), sizeof got);
  EXPECT_TRUE(intercom_frame_is_valid(got));
  EXPECT_EQ(got.data[0], 0x85);
}

TEST(Capture, PassphraseNeverReachesTheFile) {
  struct Case {
    const char* name;
    uint8_t channel;
    std::vector<uint8_t> payload;
    CaptureDirection direction;
    bool spoil_check;
    size_t redacted;  // characters overwritten
  };
  // 64 characters fill the passphrase field exactly, leaving no terminating zero.
  const std::string p64(64, 'x');
  // resize also pads with zeros, so cut(request, 101) lengthens the payload by one zero byte.
  auto cut = [](std::vector<uint8_t> v, size_t size) {
    v.resize(size);
    return v;
  };
  const auto request = wifi_connect("net", "hunter22");
  // redacted is the number of passphrase bytes present. "hunter22" gives 8. A payload cut at 40
  // holds bytes 35 to 39, "hunte", so 5. A cut at 35, an empty passphrase, the other direction or
  // another channel give 0.
  const Case cases[] = {
      {"connect request", IntercomChannelIdWifiControl, request, CaptureDirection::ToCoprocessor, false, 8},
      {"a passphrase filling all 64 bytes", IntercomChannelIdWifiControl, wifi_connect("net", p64),
       CaptureDirection::ToCoprocessor, false, 64},
      {"a corrupt connect request stays corrupt", IntercomChannelIdWifiControl, request,
       CaptureDirection::ToCoprocessor, true, 8},
      {"a request of 99 bytes", IntercomChannelIdWifiControl, cut(request, 99), CaptureDirection::ToCoprocessor, false,
       8},
      {"a request cut inside the passphrase", IntercomChannelIdWifiControl, cut(request, 40),
       CaptureDirection::ToCoprocessor, false, 5},
      {"a request of 101 bytes", IntercomChannelIdWifiControl, cut(request, 101), CaptureDirection::ToCoprocessor,
       false, 8},
      {"a request that ends before the passphrase", IntercomChannelIdWifiControl, cut(request, 35),
       CaptureDirection::ToCoprocessor, false, 0},
      {"open network, empty passphrase", IntercomChannelIdWifiControl, wifi_connect("net", "", 0),
       CaptureDirection::ToCoprocessor, false, 0},
      {"scan request", IntercomChannelIdWifiControl, std::vector<uint8_t>(100, 1), CaptureDirection::ToCoprocessor,
       false, 0},
      {"the co-processor's direction", IntercomChannelIdWifiControl, request, CaptureDirection::ToHost, false, 0},
      {"another channel", IntercomChannelIdDebug, request, CaptureDirection::ToCoprocessor, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntercomFrame f = frame_of(c.channel, c.payload);
    if (c.spoil_check) f.check ^= 1;
    // The untouched frame is kept to build the expected result from.
    const IntercomFrame before = f;
    // capture_redact returns whether it changed anything.
    EXPECT_EQ(capture_redact(f, c.direction), c.redacted > 0);
    IntercomFrame expected = before;
    // The expected frame has '*' over exactly the passphrase bytes, starting at offset 35.
    std::memset(expected.data + 35, '*', c.redacted);
    // The check is recomputed only when it was right before. A spoiled frame keeps its bad check,
    // so it stays recognisably corrupt.
    if (c.redacted > 0 && !c.spoil_check) expected.check = intercom_le16(intercom_frame_get_checksum(expected));
    // Only the passphrase's characters change (and the check, when it was right).
    EXPECT_EQ(std::memcmp(&f, &expected, sizeof f), 0);
    EXPECT_EQ(intercom_frame_is_valid(f), !c.spoil_check);
  }
}

TEST(Capture, KeyAreaBytesOfBackupEventsNeverReachTheFile) {
  // A 524-byte event: per the message below, the first 12 bytes stay and the 512 after them must
  // all become '*'.
  std::vector<uint8_t> event(524, 0x5A);
  for (CaptureDirection direction : {CaptureDirection::ToCoprocessor, CaptureDirection::ToHost}) {
    IntercomFrame f = frame_of(IntercomChannelIdCryptoBackup, event);
    EXPECT_TRUE(capture_redact(f, direction));
    EXPECT_EQ(std::memcmp(f.data, event.data(), 12), 0) << "command, address and size stay";
    EXPECT_EQ(std::count(f.data + 12, f.data + 524, '*'), 512);
    // The redacted frame still validates, so its check was recomputed.
    EXPECT_TRUE(intercom_frame_is_valid(f));
  }
  // Only the 12 leading bytes and no data, so redaction changes nothing and returns false.
  IntercomFrame bare = frame_of(IntercomChannelIdCryptoBackup, std::vector<uint8_t>(12, 5));
  EXPECT_FALSE(capture_redact(bare, CaptureDirection::ToHost)) << "no data, nothing to hide";
}

TEST(Capture, TheLinkRecordsSyncAndFramesBothWays) {
  test::TempDir dir;
  const std::string path = dir / "link.pcap";
  {
    auto capture = Capture::open(path, CaptureRecorder::Host, nullptr);
    ASSERT_TRUE(capture);
    ScriptedTransport t;
    Link link(t);
    link.set_capture(capture.get());
    // The peer's 0x12 and 0x55 are already waiting at time 0, before sync starts.
    t.arrive(0, {0x12, 0x55});
    // When the host writes a buffer containing 0xAA, the scripted peer answers with its own 0xAA
    // followed directly by a ready-marker frame.
    t.on_write = [&t](const uint8_t* p, size_t n) {
      if (std::find(p, p + n, 0xAA) != p + n) {
        // The peer's 0xAA and, behind it, a ready marker: frame bytes, not sync bytes.
        IntercomFrame marker{};
        const uint8_t meta[] = {IntercomMetaTypeChannelReady, IntercomChannelIdCli};
        intercom_build_frame(marker, IntercomChannelIdMeta, meta, sizeof meta);
        std::vector<uint8_t> bytes{0xAA};
        const auto* m = reinterpret_cast<const uint8_t*>(&marker);
        bytes.insert(bytes.end(), m, m + sizeof marker);
        t.arrive(t.now + 1, bytes);
      }
    };
    ASSERT_TRUE(link.sync(1000));
    t.on_write = nullptr;
    EXPECT_TRUE(link.await_peer_ready(IntercomChannelIdCli, 100));
    const uint8_t spawn = 0x00;
    ASSERT_TRUE(link.send_frame(IntercomChannelIdCli, &spawn, 1));
    IntercomFrame bad = frame_of(IntercomChannelIdCli, {0x80});
    // The size field is changed after building, so the frame no longer validates. The link should
    // refuse it and turn Corrupt.
    bad.data_size = intercom_le16(1020);
    t.arrive(t.now, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&bad),
                                         reinterpret_cast<const uint8_t*>(&bad) + sizeof bad));
    link.pump(10);
    EXPECT_EQ(link.status(), LinkStatus::Corrupt);
  }
  const auto records = read_capture(path);
  std::vector<std::string> seen;
  for (const auto& r : records) {
    const CaptureHeader h = r.header();
    std::string s = h.direction == uint8_t(CaptureDirection::ToHost) ? "in " : "out ";
    if (h.kind == uint8_t(CaptureKind::Sync)) {
      s += "sync";
      for (uint8_t b : r.body()) s += " " + std::to_string(b);
    } else {
      // Frame records are labelled by the first byte of their body, and refused ones also by their
      // refusal value.
      s += "frame " + std::to_string(r.body()[0]);
      if (h.flags & CaptureFlagRefused) s += " refused " + std::to_string(h.refusal);
    }
    seen.push_back(s);
  }
  // The host's 0x55 goes out until the peer's arrives; the peer's bytes up to its 0xAA are sync bytes.
  ASSERT_GE(seen.size(), 5u);
  // 85 is 0x55, 170 is 0xAA and 18 is 0x12 in the labels.
  EXPECT_EQ(seen.front(), "out sync 85");
  const std::vector<std::string> tail(seen.end() - 5, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"out sync 170", "in sync 170", "in frame 11", "out frame 4",
                                            "in frame 4 refused 1"}))
      << testing::PrintToString(seen);
  // The peer's bytes before sync, 0x12 and 0x55, form one incoming run.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "in sync 18 85"), seen.end()) << testing::PrintToString(seen);
}

// The same session with and without a capture: the same bytes on the line at the same times,
// the same frames received.
TEST(Capture, TheLinkBehavesTheSameWithACapture) {
  struct Outcome {
    std::vector<uint8_t> written;
    uint64_t end_ms;
    std::vector<std::vector<uint8_t>> received;
    LinkStatus status;
  };
  // Run twice, identically, once with a capture and once without, so any difference comes from the
  // capture.
  auto session = [](Capture* capture) {
    ScriptedTransport t;
    Link link(t);
    link.set_capture(capture);
    t.arrive(3, {0x00, 0x55});
    t.on_write = [&t](const uint8_t* p, size_t n) {
      if (std::find(p, p + n, 0xAA) != p + n) {
        t.arrive(t.now + 2, {0xAA});
        const uint8_t marker[] = {IntercomMetaTypeChannelReady, IntercomChannelIdCli};
        t.arrive_frame(t.now + 5, IntercomChannelIdMeta, {marker, marker + 2});
        // A 1019-byte CLI payload followed by a 2-byte one. Both must be received.
        t.arrive_frame(t.now + 9, IntercomChannelIdCli, std::vector<uint8_t>(1019, 0x81));
        t.arrive_frame(t.now + 9, IntercomChannelIdCli, {0x81, 'x'});
      }
    };
    Outcome o;
    EXPECT_TRUE(link.sync(1000));
    t.on_write = nullptr;
    EXPECT_TRUE(link.declare_ready(IntercomChannelIdCli));
    const std::vector<uint8_t> big(2500, 0x42);
    EXPECT_EQ(link.send(IntercomChannelIdCli, big.data(), big.size(), 1000), big.size());
    std::vector<uint8_t> frame;
    while (link.receive_frame(IntercomChannelIdCli, frame, 50) == RxStatus::Ok) o.received.push_back(frame);
    o.written = t.written;
    o.end_ms = t.now;
    o.status = link.status();
    return o;
  };
  test::TempDir dir;
  auto capture = Capture::open(dir / "same.pcap", CaptureRecorder::Host, nullptr);
  ASSERT_TRUE(capture);
  const Outcome with = session(capture.get());
  const Outcome without = session(nullptr);
  // The same bytes and the same end time show the capture added no writes and no delay on the
  // scripted clock.
  EXPECT_EQ(with.written, without.written);
  EXPECT_EQ(with.end_ms, without.end_ms);
  EXPECT_EQ(with.received, without.received);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.received.size(), 2u);
  EXPECT_GT(capture->records(), 8u);  // sync runs, the marker, three frames out, two in
}

TEST(Capture, AFullDiskEndsTheCaptureWithOneMessageAndTheLinkCarriesOn) {
  // /dev/full opens successfully, but every write to it fails with ENOSPC.
  auto capture = Capture::open("/dev/full", CaptureRecorder::Host, nullptr);
  ASSERT_TRUE(capture);
  std::vector<std::string> messages;
  capture->set_report([&](const std::string& m) { messages.push_back(m); });

  ScriptedTransport t;
  Link link(t);
  link.set_capture(capture.get());
  t.arrive(0, {0x55});
  t.on_write = [&t](const uint8_t* p, size_t n) {
    if (std::find(p, p + n, 0xAA) != p + n) t.arrive(t.now + 1, {0xAA});
  };
  ASSERT_TRUE(link.sync(1000));
  t.on_write = nullptr;
  // Sending keeps succeeding after the capture's first failed write.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.send_frame(IntercomChannelIdDebug, nullptr, 0));
  EXPECT_EQ(link.status(), LinkStatus::Ok);
  EXPECT_EQ(link.stats().frames_sent, 3u);
  // The capture deactivates itself, keeps no records and reports once, not once per frame.
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(capture->records(), 0u);
  EXPECT_EQ(messages, (std::vector<std::string>{"capture to /dev/full stopped: No space left on device"}));
}

TEST(Capture, AnUnwritablePathIsRefusedAtOpen) {
  std::string error;
  // open returns null when the file cannot be created, and the message names the path.
  EXPECT_EQ(Capture::open("/nonexistent-dir/x.pcap", CaptureRecorder::Host, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos) << error;
}

}  // namespace
}  // namespace host_link
