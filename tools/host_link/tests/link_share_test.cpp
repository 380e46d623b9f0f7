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

}  // namespace
}  // namespace host_link
