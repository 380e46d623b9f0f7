// The host's TAP interface, inside a network namespace of its own (a child process's, so
// nothing is left behind). Needs root and /dev/net/tun, else skipped.
#include <gtest/gtest.h>

#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host_link/tap_device.h"
#include "host_link/wifi_data.h"

namespace host_link {
namespace {

bool get(const char* name, unsigned long request, ifreq& ifr) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const bool ok = s >= 0 && ioctl(s, request, &ifr) == 0;
  if (s >= 0) close(s);
  return ok;
}

// Runs in the child; each failed check is one bit of the exit status.
int check_in_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return 0x80;
  const std::array<uint8_t, 6> mac{0x02, 0x9f, 0x67, 0xee, 0x50, 0xa8};
  TapDevice tap;
  std::string error;
  if (!tap.open("tamber-t0", mac, kWifiDataMtu, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 0x40;
  }
  int failed = 0;
  ifreq ifr;
  if (!get("tamber-t0", SIOCGIFHWADDR, ifr) || std::memcmp(ifr.ifr_hwaddr.sa_data, mac.data(), 6) != 0) failed |= 1;
  if (!get("tamber-t0", SIOCGIFMTU, ifr) || ifr.ifr_mtu != 1005) failed |= 2;
  // Up, and not running until the carrier comes. Linux applies a carrier change a moment later
  // (its link watch runs within a second).
  auto flags_become = [&](short mask, short want) {
    for (int i = 0; i < 300; ++i) {
      if (get("tamber-t0", SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & mask) == want) return true;
      usleep(10000);
    }
    return false;
  };
  if (!flags_become(IFF_UP | IFF_RUNNING, IFF_UP)) failed |= 4;
  if (!tap.set_carrier(true, &error) || !flags_become(IFF_UP | IFF_RUNNING, IFF_UP | IFF_RUNNING)) failed |= 8;
  // A second program cannot take the same interface.
  TapDevice again;
  if (again.open("tamber-t0", mac, kWifiDataMtu, &error) || error.find("held by another program") == std::string::npos) {
    failed |= 16;
  }
  return failed;
}

TEST(TapDevice, TakesTheDevicesMacAnMtuOfOnePayloadAndTheCarrierOnRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a TAP interface";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(check_in_namespace());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits: MAC 1, MTU 2, up 4, carrier 8, exclusive 16; "
                                       "no namespace 0x80, no interface 0x40";
}

TEST(TapDevice, RefusesNamesThatAreNotInterfaceNames) {
  std::string error;
  for (const char* name : {"", "a/b", "with space", "sixteen-chars-xx"}) {
    TapDevice tap;
    EXPECT_FALSE(tap.open(name, {}, kWifiDataMtu, &error)) << name;
    EXPECT_NE(error.find("1 to 15 characters"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace host_link
