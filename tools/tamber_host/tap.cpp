// tamber-host tap: the co-processor's Wi-Fi data channel as a Linux TAP interface, so that the
// host's IP stack (Linux's here) sends and receives through the co-processor's radio exactly as
// the device's host microcontroller would.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "host_link/tap_device.h"
#include "host_link/wifi_client.h"
#include "host_link/wifi_data.h"

using namespace host_link;

namespace tamber_host {

namespace {

constexpr uint32_t kOpenTimeoutMs = 5000;
// Frames taken from Linux per turn of the loop, so that the link is read in between.
constexpr int kTapBurst = 16;
// How often the drop counts are printed while frames keep being dropped.
constexpr int kDropReportMs = 5000;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

// Ends the loop on SIGINT and SIGTERM (with a summary); restores the handlers after.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

std::string clock_text() {
  const time_t now = time(nullptr);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", localtime(&now));
  return text;
}

void say(const std::string& line) {
  std::printf("%s  %s\n", clock_text().c_str(), line.c_str());
  std::fflush(stdout);
}

struct Counts {
  uint64_t to_device = 0;
  uint64_t from_device = 0;
  uint64_t too_long = 0;      // from Linux: more than one payload
  uint64_t not_taken = 0;     // to Linux: the interface refused it
  uint64_t link_refused = 0;  // to the co-processor: not sent within the time-out
};

std::string summary(const Counts& c, const WifiDataJoinStats& j) {
  return "frames to the co-processor " + std::to_string(c.to_device) + ", from it " + std::to_string(c.from_device) +
         " (" + std::to_string(j.joined) + " rejoined from two parts); dropped: " + std::to_string(c.too_long) +
         " too long for one payload, " + std::to_string(c.link_refused) + " not taken by the link, " +
         std::to_string(c.not_taken) + " not taken by the interface, " + std::to_string(j.runts) +
         " shorter than an Ethernet header";
}

}  // namespace

int tap_command(Link& link, const std::vector<std::string>& args, const CommandIo& io) {
  if (args.size() != 1 || args[0].rfind("-", 0) == 0) return io.usage_error("tap needs the interface's name");
  const std::string name = args[0];

  // The device's Wi-Fi MAC: the host's frames carry it, so the interface takes it too.
  WifiClient wifi(link);
  std::string error;
  if (!wifi.open(kOpenTimeoutMs, &error)) {
    io.note(error);
    return 1;
  }
  WifiResponse init;
  if (!wifi.request(wifi_plain_request(WifiRequestTypeInit), &init, kWifiRequestTimeoutMs, &error)) {
    io.note(error);
    return 1;
  }
  if (init.status != WifiStatusOk) {
    io.note(std::string("the co-processor gave no Wi-Fi MAC: ") + wifi_wire_status_name(init.status));
    return 1;
  }
  std::array<uint8_t, 6> mac;
  std::copy_n(init.hw_address, 6, mac.begin());
  if (!link.declare_ready(IntercomChannelIdWifiData)) {
    io.note(std::string("link: ") + link_status_name(link.status()));
    return 1;
  }

  TapDevice tap;
  if (!tap.open(name, mac, kWifiDataMtu, &error)) {
    io.note(error);
    return 1;
  }
  say("tap " + name + ": MAC " + wifi_mac_text(mac.data()) + ", MTU " + std::to_string(kWifiDataMtu) +
      " (a frame to the co-processor is at most one intercom payload); no carrier until the co-processor "
      "reports its Wi-Fi link");

  Counts counts;
  WifiDataJoiner joiner([&](const uint8_t* frame, size_t size) {
    if (tap.write(frame, size)) {
      counts.from_device++;
    } else {
      counts.not_taken++;
    }
  });
  StopSignals signals;
  g_stop = 0;
  int carrier = -1;  // unknown
  uint64_t reported_drops = 0;
  uint64_t last_drop_report = 0;
  std::vector<uint8_t> buffer(65536);
  int status = 0;
  while (!g_stop) {
    const int link_fd = link.transport().poll_fd();
    std::array<pollfd, 2> fds{{{tap.fd(), POLLIN, 0}, {link_fd, POLLIN, 0}}};
    const int ready = poll(fds.data(), link_fd >= 0 ? 2 : 1, link_fd >= 0 ? 1000 : 5);
    if (ready < 0 && errno != EINTR) break;
    link.pump(0);
    if (link.status() != LinkStatus::Ok) {
      io.note(std::string("link: ") + link_status_name(link.status()));
      status = 1;
      break;
    }
    std::vector<uint8_t> payload;
    while (link.receive_frame(IntercomChannelIdWifiData, payload, 0) == RxStatus::Ok) {
      joiner.push(payload.data(), payload.size());
    }
    WifiResponse report;
    while (wifi.next(&report, 0) == RxStatus::Ok) {
      if (report.type != WifiRequestTypeBackendInfo) continue;
      const int up = report.backend_info.state == WifiBackendStateConnected ? 1 : 0;
      if (up == carrier) continue;
      carrier = up;
      if (!tap.set_carrier(up != 0, &error)) io.note(error);
      say(std::string("link ") + (up ? "up" : "down") + ": " + wifi_describe(report));
    }
    for (int i = 0; i < kTapBurst; ++i) {
      const ssize_t got = tap.read(buffer.data(), buffer.size());
      if (got < 0) {
        io.note("the interface " + name + " failed");
        g_stop = 1;
        status = 1;
        break;
      }
      if (got == 0) break;
      if (size_t(got) > kWifiDataToDeviceMax) {
        counts.too_long++;
        continue;
      }
      if (link.send_frame(IntercomChannelIdWifiData, buffer.data(), size_t(got))) {
        counts.to_device++;
      } else {
        counts.link_refused++;
      }
    }
    const uint64_t drops = counts.too_long + counts.link_refused + counts.not_taken + joiner.stats().runts;
    const uint64_t now = link.transport().now_ms();
    if (drops != reported_drops && (reported_drops == 0 || now - last_drop_report >= kDropReportMs)) {
      say("dropped frames so far: " + std::to_string(counts.too_long) + " too long for one payload (at most " +
          std::to_string(kWifiDataToDeviceMax) + " bytes), " + std::to_string(counts.link_refused) +
          " not taken by the link, " + std::to_string(counts.not_taken) + " not taken by " + name + ", " +
          std::to_string(joiner.stats().runts) + " shorter than an Ethernet header");
      reported_drops = drops;
      last_drop_report = now;
    }
  }
  say(summary(counts, joiner.stats()));
  return status;
}

}  // namespace tamber_host
