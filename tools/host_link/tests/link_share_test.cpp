// A second host program on a shared link: it synchronises with the share, learns the
// co-processor's ready channels, and exchanges frames on the channels it claims, while the
// link's owner keeps its own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "ble/service/wire.h"
#include "crypto_backup/wire.h"
#include "fake_coprocessor.h"
#include "host_link/ble_client.h"
#include "host_link/link.h"
#include "host_link/link_share.h"
#include "host_link/transport.h"
#include "scripted_transport.h"
#include "temp_dir.h"
#include "tls_crypto/wire.h"
#include "wifi/wire.h"

namespace host_link {
namespace {

TEST(LinkShare, AClientSynchronisesClaimsAChannelAndExchangesFrames) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fake::FakeCoprocessorConfig config;
  config.ready_channels = {IntercomChannelIdCli, IntercomChannelIdWifiControl};
  fake::FakeLog log;
  std::thread coprocessor([&, fd = fds[1]] { fake::fake_coprocessor_run(fd, config, &log); });

  FdTransport transport(fds[0]);
  Link link(transport);
  ASSERT_TRUE(link.sync(5000));
  ASSERT_TRUE(link.await_peer_ready(IntercomChannelIdWifiControl, 5000));
  test::TempDir dir;
  const std::string path = dir / "link.sock";
  std::string error;
  {
    LinkShare share(link, {IntercomChannelIdCli});
    ASSERT_TRUE(share.listen(path, &error)) << error;

    std::atomic<bool> done{false};
    bool synced = false, wifi_ready = false, cli_ready = false, echoed = false, cli_echoed = false;
    std::thread client([&] {
      auto t = open_transport(path, &error);
      if (t) {
        Link c(*t);
        synced = c.sync(5000);
        wifi_ready = synced && c.await_peer_ready(IntercomChannelIdWifiControl, 5000);
        cli_ready = c.peer_ready(IntercomChannelIdCli);  // the owner's, not offered
        if (wifi_ready && c.declare_ready(IntercomChannelIdWifiControl) && c.declare_ready(IntercomChannelIdCli)) {
          const uint8_t hello[] = {'h', 'i'};
          (void)c.send_frame(IntercomChannelIdCli, hello, 2);  // not the client's to use
          (void)c.send_frame(IntercomChannelIdWifiControl, hello, 2);
          std::vector<uint8_t> payload;
          echoed = c.receive_frame(IntercomChannelIdWifiControl, payload, 5000) == RxStatus::Ok &&
                   payload == std::vector<uint8_t>{'h', 'i'};
          cli_echoed = c.receive_frame(IntercomChannelIdCli, payload, 300) == RxStatus::Ok;
        }
      }
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      link.pump(10);
      share.service();
    }
    client.join();
    EXPECT_TRUE(synced);
    EXPECT_TRUE(wifi_ready);
    EXPECT_FALSE(cli_ready);
    EXPECT_TRUE(echoed);
    EXPECT_FALSE(cli_echoed);
    EXPECT_EQ(link.queued(IntercomChannelIdWifiControl), 0u) << "the owner's link keeps none of the client's frames";
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket goes with the share";
  ::shutdown(fds[0], SHUT_RDWR);
  coprocessor.join();
  // The co-processor heard of the client's channel once, and never of the owner's from it.
  EXPECT_EQ(std::count(log.host_ready.begin(), log.host_ready.end(), IntercomChannelIdWifiControl), 1);
  EXPECT_EQ(std::count(log.host_ready.begin(), log.host_ready.end(), IntercomChannelIdCli), 0);
}

// Two clients claim the Wi-Fi channel: the newest gets its answers, and the older one gets the
// channel back when the newest leaves; link reports reach both all along.
TEST(LinkShare, AnOlderClaimComesBackAndLinkReportsReachEveryClaimant) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fake::FakeCoprocessorConfig config;
  config.ready_channels = {IntercomChannelIdCli, IntercomChannelIdWifiControl};
  std::thread coprocessor([&, fd = fds[1]] { fake::fake_coprocessor_run(fd, config, nullptr); });
  FdTransport transport(fds[0]);
  Link link(transport);
  ASSERT_TRUE(link.sync(5000));
  test::TempDir dir;
  const std::string path = dir / "link.sock";
  std::string error;
  LinkShare share(link, {IntercomChannelIdCli});
  ASSERT_TRUE(share.listen(path, &error)) << error;

  // The fake co-processor echoes every frame: a link report is one echoed back.
  WifiResponse report{};
  report.type = WifiRequestTypeBackendInfo;
  const auto* report_bytes = reinterpret_cast<const uint8_t*>(&report);
  auto is_report = [](const std::vector<uint8_t>& p) {
    return p.size() == sizeof(WifiResponse) && p[0] == WifiRequestTypeBackendInfo;
  };
  std::atomic<int> step{0};  // 1: older claimed; 2: newer claimed; 3: newer gone
  std::atomic<bool> done{false};
  bool older_saw_report = false, older_saw_newer_echo = false, older_echo_after = false;
  bool newer_echo = false, newer_report = false;
  auto wait_for = [&](int s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (step < s && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread older([&] {
    auto t = open_transport(path, &error);
    Link c(*t);
    if (c.sync(5000) && c.declare_ready(IntercomChannelIdWifiControl)) {
      (void)c.pump(100);  // the claim reaches the share
      step = 1;
      wait_for(3);
      std::vector<uint8_t> p;
      while (c.receive_frame(IntercomChannelIdWifiControl, p, 300) == RxStatus::Ok) {
        if (is_report(p)) older_saw_report = true;
        if (p == std::vector<uint8_t>{'n'}) older_saw_newer_echo = true;
      }
      const uint8_t mine[] = {'o'};
      (void)c.send_frame(IntercomChannelIdWifiControl, mine, 1);
      older_echo_after = c.receive_frame(IntercomChannelIdWifiControl, p, 5000) == RxStatus::Ok &&
                         p == std::vector<uint8_t>{'o'};
    }
    done = true;
  });
  std::thread newer([&] {
    wait_for(1);
    auto t = open_transport(path, &error);
    {
      Link c(*t);
      if (c.sync(5000) && c.declare_ready(IntercomChannelIdWifiControl)) {
        (void)c.pump(100);
        const uint8_t mine[] = {'n'};
        std::vector<uint8_t> p;
        (void)c.send_frame(IntercomChannelIdWifiControl, mine, 1);
        newer_echo = c.receive_frame(IntercomChannelIdWifiControl, p, 5000) == RxStatus::Ok && p == std::vector<uint8_t>{'n'};
        (void)c.send_frame(IntercomChannelIdWifiControl, report_bytes, sizeof report);
        newer_report = c.receive_frame(IntercomChannelIdWifiControl, p, 5000) == RxStatus::Ok && is_report(p);
      }
    }
    t.reset();
    step = 2;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    link.pump(5);
    share.service();
    if (step == 2 && share.clients() == 1) step = 3;
  }
  newer.join();
  older.join();
  EXPECT_TRUE(newer_echo);
  EXPECT_TRUE(newer_report);
  EXPECT_TRUE(older_saw_report);
  EXPECT_FALSE(older_saw_newer_echo);
  EXPECT_TRUE(older_echo_after);
  ::shutdown(fds[0], SHUT_RDWR);
  coprocessor.join();
}

// ---- Who gets what on a shared channel, step by step on one thread ----

using Frames = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

template <typename T>
std::vector<uint8_t> bytes_of(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// The link's owner on a scripted co-processor, sharing the link; clients are driven by hand
// over their sockets: each step writes a client's bytes and lets the share serve them.
class SharedLink {
 public:
  explicit SharedLink(ChannelRules rules = default_channel_rules())
      : link_(transport_), share_(make_share(std::move(rules))) {}

  class Client {
   public:
    Client(SharedLink& shared) : shared_(shared) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", shared.path_.c_str());
      EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      write_bytes({0x55});
      write_bytes({0xAA});
    }
    ~Client() { leave(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void claim(uint8_t channel) { send(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, channel}); }
    void send(uint8_t channel, const std::vector<uint8_t>& payload) {
      IntercomFrame frame{};
      intercom_build_frame(frame, channel, payload.data(), payload.size());
      const auto* p = reinterpret_cast<const uint8_t*>(&frame);
      write_bytes({p, p + sizeof frame});
    }
    void leave() {
      if (fd_ < 0) return;
      close(fd_);
      fd_ = -1;
      shared_.share_->service();
    }
    // The data frames received since the last call (ready markers left out).
    Frames frames() {
      uint8_t buf[8192];
      ssize_t n;
      while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) rx_.insert(rx_.end(), buf, buf + n);
      // The share's 0x55 and 0xAA come first.
      if (!synced_ && rx_.size() >= 2) {
        EXPECT_EQ(rx_[0], 0x55);
        EXPECT_EQ(rx_[1], 0xAA);
        rx_.erase(rx_.begin(), rx_.begin() + 2);
        synced_ = true;
      }
      Frames out;
      while (synced_ && rx_.size() >= kFrameSize) {
        IntercomFrame frame;
        std::memcpy(&frame, rx_.data(), kFrameSize);
        rx_.erase(rx_.begin(), rx_.begin() + kFrameSize);
        EXPECT_TRUE(intercom_frame_is_valid(frame));
        if (frame.channel_id == IntercomChannelIdMeta) continue;
        out.emplace_back(frame.channel_id,
                         std::vector<uint8_t>(frame.data, frame.data + intercom_frame_data_size(frame)));
      }
      return out;
    }

   private:
    void write_bytes(const std::vector<uint8_t>& bytes) {
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
      shared_.share_->service();
    }
    SharedLink& shared_;
    int fd_ = -1;
    bool synced_ = false;
    std::vector<uint8_t> rx_;
  };

  // A message from the co-processor, handled at once.
  void coprocessor_sends(uint8_t channel, const std::vector<uint8_t>& payload) {
    transport_.arrive_frame(transport_.now, channel, payload);
    ASSERT_EQ(link_.pump(0), 1u);
    share_->service();
  }
  // The data frames that went on to the co-processor since the last call.
  Frames coprocessor_got() {
    Frames out;
    for (const IntercomFrame& f : transport_.written_frames()) {
      if (f.channel_id != IntercomChannelIdMeta) {
        out.emplace_back(f.channel_id, std::vector<uint8_t>(f.data, f.data + intercom_frame_data_size(f)));
      }
    }
    transport_.written.clear();
    return out;
  }
  Link& link() { return link_; }

 private:
  std::unique_ptr<LinkShare> make_share(ChannelRules rules) {
    transport_.arrive(0, {0x55});
    transport_.on_write = [this](const uint8_t* p, size_t n) {
      if (std::find(p, p + n, 0xAA) != p + n) transport_.arrive(transport_.now, {0xAA});
    };
    EXPECT_TRUE(link_.sync(1000));
    transport_.on_write = nullptr;
    transport_.written.clear();
    auto share = std::make_unique<LinkShare>(link_, std::vector<uint8_t>{IntercomChannelIdCli}, std::move(rules));
    std::string error;
    EXPECT_TRUE(share->listen(path_, &error)) << error;
    return share;
  }

  fake::ScriptedTransport transport_;
  test::TempDir dir_;
  std::string path_ = dir_ / "link.sock";
  Link link_;
  std::unique_ptr<LinkShare> share_;
};

std::vector<uint8_t> wifi_request(WifiRequestType type) {
  WifiRequest r{};
  r.type = type;
  return bytes_of(r);
}

std::vector<uint8_t> wifi_response(uint8_t type) {
  WifiResponse r{};
  r.type = type;
  return bytes_of(r);
}

// Service Updates carry a pack of one value.
std::vector<uint8_t> ble_frame(uint8_t source, uint8_t type, uint8_t command, uint16_t index = 0) {
  const bool update = command == BleServiceCommandUpdate && source == BleIntercomFrameSourceService;
  return ble_encode(BleFrame{source, type, command, index, true, update ? std::vector<uint8_t>{1, 0, 1, 'x'}
                                                                         : std::vector<uint8_t>{}});
}

std::vector<uint8_t> tls_message(TlsCryptoCmd type) { return bytes_of(tls_crypto_header(type, 0, 0)); }

std::vector<uint8_t> backup_event(CryptoBackupCmd cmd, uint32_t address = 0) {
  return bytes_of(crypto_backup_event(cmd, address, nullptr, 0));
}

// The issue seen first with `wifi connect` beside `wifi watch`: one claimant asks and then
// another claims the channel after it. The asker still sends, its answers are its own (also
// when both ask the same), and reports reach both.
TEST(LinkShareRouting, AnswersReachTheirRequesterAndReportsEveryClaimant) {
  struct Case {
    const char* name;
    uint8_t channel;
    std::vector<uint8_t> request, answer, report;
  } cases[] = {
      {"Wi-Fi scan", IntercomChannelIdWifiControl, wifi_request(WifiRequestTypeScan),
       wifi_response(WifiRequestTypeScan), wifi_response(WifiRequestTypeBackendInfo)},
      {"BLE status", IntercomChannelIdBle,
       ble_frame(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, BleCommandGetStatus),
       ble_frame(BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, BleCommandGetStatus),
       ble_frame(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, BleCommandSetStatus)},
      {"BLE update", IntercomChannelIdBle,
       ble_frame(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, 3),
       ble_frame(BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, 3),
       ble_frame(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, 3)},
      {"TLS certificate", IntercomChannelIdTlsCrypto, tls_message(TlsCryptoCertRequest),
       tls_message(TlsCryptoCertResponse), {}},
      {"TLS refusal", IntercomChannelIdTlsCrypto, tls_message(TlsCryptoSignRequest), tls_message(TlsCryptoError), {}},
      {"key area wipe", IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdUserDataWipe),
       backup_event(CryptoBackupCmdAsk), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLink shared;
    SharedLink::Client asker(shared), watcher(shared);
    asker.claim(c.channel);
    asker.send(c.channel, c.request);
    watcher.claim(c.channel);
    EXPECT_EQ(shared.coprocessor_got(), (Frames{{c.channel, c.request}}));

    if (!c.report.empty()) shared.coprocessor_sends(c.channel, c.report);
    shared.coprocessor_sends(c.channel, c.answer);
    Frames asker_gets{{c.channel, c.answer}}, watcher_gets;
    if (!c.report.empty()) {
      asker_gets.insert(asker_gets.begin(), {c.channel, c.report});
      watcher_gets.push_back({c.channel, c.report});
    }
    EXPECT_EQ(asker.frames(), asker_gets);
    EXPECT_EQ(watcher.frames(), watcher_gets);

    // Both ask; the co-processor answers in turn.
    asker.send(c.channel, c.request);
    watcher.send(c.channel, c.request);
    EXPECT_EQ(shared.coprocessor_got().size(), 2u);
    shared.coprocessor_sends(c.channel, c.answer);
    EXPECT_EQ(asker.frames(), (Frames{{c.channel, c.answer}}));
    EXPECT_EQ(watcher.frames(), Frames{});
    shared.coprocessor_sends(c.channel, c.answer);
    EXPECT_EQ(watcher.frames(), (Frames{{c.channel, c.answer}}));
    EXPECT_EQ(asker.frames(), Frames{});
  }
}

// A backup's 41 answers (an acknowledgement, then the area in blocks) go to the reader; a wipe
// asked meanwhile by another client is acknowledged to that client.
TEST(LinkShareRouting, ARequestAnsweredByManyMessagesKeepsThemAll) {
  SharedLink shared;
  SharedLink::Client reader(shared), wiper(shared);
  reader.claim(IntercomChannelIdCryptoBackup);
  wiper.claim(IntercomChannelIdCryptoBackup);
  reader.send(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdRead));
  wiper.send(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdUserDataWipe));
  shared.coprocessor_sends(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdAsk));
  for (uint32_t block = 0; block < CRYPTO_BACKUP_BLOCKS; ++block) {
    shared.coprocessor_sends(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdRead));
  }
  shared.coprocessor_sends(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdAsk));
  EXPECT_EQ(reader.frames().size(), 1 + CRYPTO_BACKUP_BLOCKS);
  EXPECT_EQ(wiper.frames(), (Frames{{IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdAsk)}}));

  // A refusal ends a read at once: the next acknowledgement is the wipe's.
  reader.send(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdRead));
  wiper.send(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdUserDataWipe));
  shared.coprocessor_sends(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdNack));
  shared.coprocessor_sends(IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdAsk));
  EXPECT_EQ(reader.frames(), (Frames{{IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdNack)}}));
  EXPECT_EQ(wiper.frames(), (Frames{{IntercomChannelIdCryptoBackup, backup_event(CryptoBackupCmdAsk)}}));
}

// A client that gave up waiting and left: its late answer is dropped, not taken for the answer
// of the next client that asks the same.
TEST(LinkShareRouting, AnAnswerForAClientThatLeftIsDropped) {
  SharedLink shared;
  auto first = std::make_unique<SharedLink::Client>(shared);
  first->claim(IntercomChannelIdWifiControl);
  first->send(IntercomChannelIdWifiControl, wifi_request(WifiRequestTypeConnect));
  first.reset();
  SharedLink::Client second(shared);
  second.claim(IntercomChannelIdWifiControl);
  second.send(IntercomChannelIdWifiControl, wifi_request(WifiRequestTypeConnect));
  WifiResponse late{};
  late.type = WifiRequestTypeConnect;
  late.status = WifiStatusTimeout;
  shared.coprocessor_sends(IntercomChannelIdWifiControl, bytes_of(late));
  EXPECT_EQ(second.frames(), Frames{});
  shared.coprocessor_sends(IntercomChannelIdWifiControl, wifi_response(WifiRequestTypeConnect));
  EXPECT_EQ(second.frames(), (Frames{{IntercomChannelIdWifiControl, wifi_response(WifiRequestTypeConnect)}}));
  // An answer nobody asked for reaches nobody.
  shared.coprocessor_sends(IntercomChannelIdWifiControl, wifi_response(WifiRequestTypeScan));
  EXPECT_EQ(second.frames(), Frames{});
}

// A channel declared the way a new client declares its rule: 538-byte messages with a u16 type,
// request 262 answered by 263, reports 258 and 259. What the rule does not know (here a message
// of another size) goes to the newest claimant; on a channel without a rule, only the newest
// claimant's frames go on.
TEST(LinkShareRouting, ARuleDeclaredByTypeRoutesANewChannel) {
  ChannelRules rules;
  rules[IntercomChannelIdMatter] = channel_rule_by_type({.type_width = 2,
                                                         .request_size = 538,
                                                         .arrival_size = 538,
                                                         .requests = {{262}},
                                                         .answers = {{263, {262}}},
                                                         .reports = {258, 259}});
  auto message = [](uint16_t type, size_t size = 538) {
    std::vector<uint8_t> m(size);
    m[0] = uint8_t(type);
    m[1] = uint8_t(type >> 8);
    return m;
  };
  SharedLink shared(std::move(rules));
  SharedLink::Client commissioner(shared), display(shared);
  commissioner.claim(IntercomChannelIdMatter);
  commissioner.send(IntercomChannelIdMatter, message(262));
  display.claim(IntercomChannelIdMatter);
  shared.coprocessor_sends(IntercomChannelIdMatter, message(259));
  shared.coprocessor_sends(IntercomChannelIdMatter, message(263));
  shared.coprocessor_sends(IntercomChannelIdMatter, message(263, 20));
  EXPECT_EQ(commissioner.frames(),
            (Frames{{IntercomChannelIdMatter, message(259)}, {IntercomChannelIdMatter, message(263)}}));
  EXPECT_EQ(display.frames(),
            (Frames{{IntercomChannelIdMatter, message(259)}, {IntercomChannelIdMatter, message(263, 20)}}));

  commissioner.claim(IntercomChannelIdWifiData);
  display.claim(IntercomChannelIdWifiData);
  commissioner.send(IntercomChannelIdWifiData, {1, 2, 3});
  display.send(IntercomChannelIdWifiData, {4, 5, 6});
  EXPECT_EQ(shared.coprocessor_got(),
            (Frames{{IntercomChannelIdMatter, message(262)}, {IntercomChannelIdWifiData, {4, 5, 6}}}));
}

}  // namespace
}  // namespace host_link
