// Channel 2's frames: the size a frame declares, and rejoining the co-processor's split frames.
#include "host_link/wifi_data.h"

#include <algorithm>

namespace host_link {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// The size counts from the start of the frame. An IPv4 total length of 1486 gives 14 + 1486 =
// 1500. For IPv6 the 40-byte fixed header is added to the payload length.
size_t ethernet_declared_size(const uint8_t* frame, size_t size) {
  if (size < kEthernetHeaderSize) return 0;
  size_t offset = 12;
  uint16_t type = be16(frame + offset);
  // With an 802.1Q tag the EtherType moves four bytes later, to offset 16, so the header ends at
  // 18.
  if (type == 0x8100) {
    if (size < 18) return 0;
    offset = 16;
    type = be16(frame + offset);
  }
  const size_t ip = offset + 2;
  if (type == 0x0800 && size >= ip + 4) return ip + be16(frame + ip + 2);
  if (type == 0x86DD && size >= ip + 6) return ip + 40 + be16(frame + ip + 4);
  return 0;
}

void WifiDataJoiner::emit(const uint8_t* data, size_t size) {
  stats_.frames++;
  sink_(data, size);
}

void WifiDataJoiner::push(const uint8_t* data, size_t size) {
  if (!pending_.empty()) {
    // Any second part that keeps the total within 1500 is joined, even when the total differs from
    // the expected size. Such a join is counted as mismatched.
    if (pending_.size() + size <= kWifiDataFromDeviceMax) {
      pending_.insert(pending_.end(), data, data + size);
      if (pending_.size() != expected_) stats_.mismatched++;
      stats_.joined++;
      emit(pending_.data(), pending_.size());
      pending_.clear();
      return;
    }
    // Too long to be the rest: the first part stood alone after all.
    stats_.mismatched++;
    emit(pending_.data(), pending_.size());
    pending_.clear();
  }
  if (size < kEthernetHeaderSize) {
    stats_.runts++;
    return;
  }
  const size_t declared = ethernet_declared_size(data, size);
  // Only a payload of exactly 1019 bytes that declares more is held. An IPv4 frame declaring 1500
  // arrives as 1019 bytes, then 481, and is joined to 1500. Every other frame is handed on at
  // once.
  if (size == kFramePayloadMax && declared > kFramePayloadMax) {
    pending_.assign(data, data + size);
    // A declared size above 1500 is capped, because the co-processor cuts longer frames to 1500.
    expected_ = std::min(declared, kWifiDataFromDeviceMax);
    return;
  }
  emit(data, size);
}

}  // namespace host_link
