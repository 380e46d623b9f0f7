// Intercom frame checksum, construction, validation and dump.
#include "host_link/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host_link {

namespace {

constexpr std::array<const char*, IntercomChannelIdMax> kChannelNames = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble",
    "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug", "Meta",
};

uint16_t checksum_update(uint16_t c, uint8_t b) {
  const uint8_t a = uint8_t(b ^ (c >> 8));
  return uint16_t(a ^ (a << 1) ^ (a << 2) ^ (c << 8));
}

}  // namespace

const char* intercom_channel_id_name(unsigned channel_id) {
  return channel_id < kChannelNames.size() ? kChannelNames[channel_id] : "Unknown";
}

uint16_t intercom_frame_get_checksum(const IntercomFrame& frame) {
  const size_t used = std::min<size_t>(intercom_frame_data_size(frame), kFramePayloadMax);
  uint16_t c = 0;
  c = checksum_update(c, frame.channel_id);
  c = checksum_update(c, frame.data_size_le[0]);
  c = checksum_update(c, frame.data_size_le[1]);
  for (size_t i = 0; i < used; ++i) c = checksum_update(c, frame.data[i]);
  return c;
}

size_t intercom_build_frame(IntercomFrame& frame, uint8_t channel_id, const uint8_t* data, size_t data_size) {
  const size_t n = std::min(data_size, kFramePayloadMax);
  frame.channel_id = channel_id;
  store_le16(frame.data_size_le, uint16_t(n));
  if (n > 0) std::memcpy(frame.data, data, n);
  store_le16(frame.check_le, intercom_frame_get_checksum(frame));
  return n;
}

bool intercom_frame_is_valid(const IntercomFrame& frame) {
  if (intercom_frame_data_size(frame) > kFramePayloadMax) return false;
  return intercom_frame_check(frame) == intercom_frame_get_checksum(frame);
}

std::string intercom_dump_frame(const IntercomFrame& frame) {
  std::string out;
  out.reserve(64 + kFramePayloadMax * 3 + 2 * (kFramePayloadMax / 32) + 32);
  char buf[64];
  std::snprintf(buf, sizeof buf, "chan : %u\r\nsize : %u\r\ndata : \r\n", unsigned(frame.channel_id),
                unsigned(intercom_frame_data_size(frame)));
  out += buf;
  for (size_t i = 0; i < kFramePayloadMax; ++i) {
    if (i != 0 && i % 32 == 0) out += "\r\n";
    std::snprintf(buf, sizeof buf, "%02X ", unsigned(frame.data[i]));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "\r\ncheck: 0x%04X\r\n", unsigned(intercom_frame_check(frame)));
  out += buf;
  return out;
}

}  // namespace host_link
