// A second host program on a shared link: it synchronises with the share, learns the
// co-processor's ready channels, and exchanges frames on the channels it claims, while the
// link's owner keeps its own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_coprocessor.h"
#include "host_link/link.h"
#include "host_link/link_share.h"
#include "host_link/transport.h"
#include "temp_dir.h"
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

}  // namespace
}  // namespace host_link
