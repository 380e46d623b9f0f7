// A Linux TAP interface for the host's side of channel 2.
#include "host_link/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host_link {

namespace {

// Stores the message and returns false, so callers can write `return fail(...)`. error must not be
// null.
bool fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// An interface request for NAME through a plain socket (flags, MTU).
bool interface_ioctl(const std::string& name, unsigned long request, ifreq& ifr) {
  // Interface requests by name go through an ordinary datagram socket. It is closed on every path.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // open has already limited the name to fewer than IFNAMSIZ bytes, so the zeroed ifreq keeps its
  // terminating zero.
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  const bool ok = ioctl(s, request, &ifr) == 0;
  // errno is kept across close() so the caller's strerror(errno) reports the ioctl's failure.
  const int saved = errno;
  close(s);
  errno = saved;
  return ok;
}

}  // namespace

TapDevice::~TapDevice() {
  // fd_ is -1 until /dev/net/tun opens. A later failure inside open leaves the descriptor open
  // until this destructor runs.
  if (fd_ >= 0) close(fd_);
}

bool TapDevice::open(const std::string& name, const std::array<uint8_t, 6>& mac, unsigned mtu, std::string* error) {
  // IFNAMSIZ counts the terminating zero, so a name may have at most IFNAMSIZ - 1 characters.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t\n:") != std::string::npos) {
    return fail(error, "a TAP interface's name is 1 to 15 characters, without '/', ':' or spaces");
  }
  // O_NONBLOCK makes read() fail with EAGAIN when no frame waits, which read maps to 0.
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    // These errors mean the device node or driver is missing, as opposed to the permission errors
    // handled below.
    if (e == ENOENT || e == ENXIO || e == ENODEV) {
      return fail(error, std::string("cannot open /dev/net/tun (") + std::strerror(e) +
                             "): this machine has no TUN/TAP driver (modprobe tun, or give the container the device)");
    }
    return fail(error, std::string("cannot open /dev/net/tun: ") + std::strerror(e) +
                           (e == EACCES || e == EPERM ? " (it needs root or CAP_NET_ADMIN)" : ""));
  }
  ifreq ifr{};
  // IFF_NO_PI drops the packet-information prefix, so each read or write carries a bare Ethernet
  // frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd_, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    std::string text = "cannot attach TAP interface " + name + ": " + std::strerror(e);
    if (e == EPERM || e == EACCES) {
      text += " (creating one needs CAP_NET_ADMIN; or make it first: sudo ip tuntap add " + name +
              " mode tap user $USER)";
    } else if (e == EINVAL || e == EBUSY) {
      text += " (is it a TUN interface, or a TAP held by another program?)";
    }
    return fail(error, text);
  }
  // Set before set_carrier so that call's error message can name the interface.
  name_ = name;
  // The carrier stays off until the co-processor reports a Wi-Fi link.
  std::string carrier_error;
  (void)set_carrier(false, &carrier_error);
  ifreq hw{};
  hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(hw.ifr_hwaddr.sa_data, mac.data(), mac.size());
  std::memcpy(hw.ifr_name, name.c_str(), name.size());
  if (ioctl(fd_, SIOCSIFHWADDR, &hw) < 0) {
    return fail(error, "cannot give " + name + " the device's MAC: " + std::strerror(errno));
  }
  // An interface made beforehand for a user may already have what it needs: no privilege then.
  ifreq m{};
  if (!interface_ioctl(name, SIOCGIFMTU, m) || m.ifr_mtu != int(mtu)) {
    // Cleared so the set request carries only the name and the new MTU.
    m = ifreq{};
    m.ifr_mtu = int(mtu);
    if (!interface_ioctl(name, SIOCSIFMTU, m)) {
      return fail(error, "cannot set the MTU of " + name + " to " + std::to_string(mtu) + ": " + std::strerror(errno) +
                             " (or set it first: sudo ip link set " + name + " mtu " + std::to_string(mtu) + ")");
    }
  }
  ifreq flags{};
  if (!interface_ioctl(name, SIOCGIFFLAGS, flags)) {
    return fail(error, "cannot read the flags of " + name + ": " + std::strerror(errno));
  }
  // The flags are written only when the interface is down. An interface already up needs no
  // further request here.
  if (!(flags.ifr_flags & IFF_UP)) {
    // OR keeps every other flag just read back.
    flags.ifr_flags |= IFF_UP;
    if (!interface_ioctl(name, SIOCSIFFLAGS, flags)) {
      return fail(error, "cannot bring " + name + " up: " + std::strerror(errno) + " (or bring it up first: sudo ip link set " +
                             name + " up)");
    }
  }
  return true;
}

bool TapDevice::set_carrier(bool on, std::string* error) {
  int value = on ? 1 : 0;
  if (ioctl(fd_, TUNSETCARRIER, &value) < 0) {
    return fail(error, "cannot set the carrier of " + name_ + ": " + std::strerror(errno));
  }
  return true;
}

ssize_t TapDevice::read(uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    // A signal interrupting the read retries it. EAGAIN, meaning no frame is waiting, gives 0, and
    // any other error gives -1.
    return errno == EAGAIN ? 0 : -1;
  }
}

bool TapDevice::write(const uint8_t* frame, size_t size) {
  for (;;) {
    const ssize_t put = ::write(fd_, frame, size);
    // A write succeeds only when the whole frame is taken in one call. A short write returns false
    // and is not resumed.
    if (put == ssize_t(size)) return true;
    if (put < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace host_link
