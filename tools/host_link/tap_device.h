// A Linux TAP interface for the host's side of channel 2: the host's IP stack sends and receives
// Ethernet frames through it. Needs /dev/net/tun and CAP_NET_ADMIN (or an interface made
// beforehand for this user with `ip tuntap add NAME mode tap user USER`).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace host_link {

class TapDevice {
 public:
  TapDevice() = default;
  ~TapDevice();
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;

  // Attaches the interface NAME (created when it does not exist), gives it `mac` and `mtu`,
  // brings it up with the carrier off. False with a message that says why when it cannot.
  [[nodiscard]] bool open(const std::string& name, const std::array<uint8_t, 6>& mac, unsigned mtu,
                          std::string* error);
  // The link state Linux shows (LOWER_UP / NO-CARRIER).
  [[nodiscard]] bool set_carrier(bool on, std::string* error);

  // The next frame Linux sends: its size, 0 when none is waiting, -1 when the interface failed.
  ssize_t read(uint8_t* buffer, size_t size);
  // One frame to Linux; false when it was not taken.
  bool write(const uint8_t* frame, size_t size);

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace host_link
