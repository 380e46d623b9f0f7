// Channel 2, the Wi-Fi data channel, as the host sees it: one Ethernet II frame per message,
// without a header of its own.
//
// To the co-processor a frame is at most one intercom payload (1019 bytes, the 14-byte Ethernet
// header included), so an interface that feeds it needs an MTU of at most 1005. From the
// co-processor a frame is at most 1500 bytes (it cuts longer ones to that), and one longer than a
// payload arrives as two consecutive frames of the channel, 1019 bytes and the rest, with no
// marker: the frame's own IPv4 or IPv6 length says that a second part follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "host_link/frame.h"

namespace host_link {

inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kWifiDataToDeviceMax = kFramePayloadMax;                     // 1019
inline constexpr size_t kWifiDataFromDeviceMax = 1500;
inline constexpr unsigned kWifiDataMtu = unsigned(kWifiDataToDeviceMax - kEthernetHeaderSize);  // 1005

// The size an Ethernet frame declares through its IPv4 total length or IPv6 payload length
// (behind one 802.1Q tag, if any); 0 when it cannot be told (other EtherTypes, too short).
size_t ethernet_declared_size(const uint8_t* frame, size_t size);

struct WifiDataJoinStats {
  uint64_t frames = 0;      // whole frames handed on
  uint64_t joined = 0;      // of which rejoined from two parts
  uint64_t mismatched = 0;  // parts that did not add up to the size the frame declared (handed on as they came)
  uint64_t runts = 0;       // payloads shorter than an Ethernet header (dropped)
};

// Rejoins the frames of channel 2 that the co-processor split over two payloads.
class WifiDataJoiner {
 public:
  using Sink = std::function<void(const uint8_t* frame, size_t size)>;
  explicit WifiDataJoiner(Sink sink) : sink_(std::move(sink)) {}

  // One payload of channel 2, in the order received.
  void push(const uint8_t* data, size_t size);
  bool holding() const { return !pending_.empty(); }
  const WifiDataJoinStats& stats() const { return stats_; }

 private:
  void emit(const uint8_t* data, size_t size);
  Sink sink_;
  std::vector<uint8_t> pending_;  // a first part of 1019 bytes
  size_t expected_ = 0;           // the whole frame's size as it will arrive (at most 1500)
  WifiDataJoinStats stats_;
};

}  // namespace host_link
