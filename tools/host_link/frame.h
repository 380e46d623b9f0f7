// Intercom wire format as the host sees it: the 1024-byte frame, its checksum, channel ids
// and the ready markers of the meta channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace host_link {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kFramePayloadMax = 1019;

enum IntercomChannelId : uint8_t {
  IntercomChannelIdInput = 0,
  IntercomChannelIdWifiControl = 1,
  IntercomChannelIdWifiData = 2,
  IntercomChannelIdStatusLights = 3,
  IntercomChannelIdCli = 4,
  IntercomChannelIdBle = 5,
  IntercomChannelIdCryptoBackup = 6,
  IntercomChannelIdTlsCrypto = 7,
  IntercomChannelIdMatter = 8,
  IntercomChannelIdSlInfo = 9,
  IntercomChannelIdDebug = 10,
  IntercomChannelIdMeta = 11,
  IntercomChannelIdMax = 12,
};

// Channels a service can open and send on; the meta channel carries only ready markers.
inline constexpr bool intercom_channel_is_data(unsigned channel_id) {
  return channel_id < IntercomChannelIdMeta;
}

// The name logs print for a channel; "Unknown" for ids the table does not have.
const char* intercom_channel_id_name(unsigned channel_id);

// Every field is a byte array, so the layout needs no packing and the 16-bit fields are
// little-endian whatever the host's byte order.
struct IntercomFrame {
  uint8_t channel_id;
  uint8_t data_size_le[2];
  uint8_t data[kFramePayloadMax];
  uint8_t check_le[2];
};
static_assert(sizeof(IntercomFrame) == kFrameSize);
static_assert(offsetof(IntercomFrame, channel_id) == 0);
static_assert(offsetof(IntercomFrame, data_size_le) == 1);
static_assert(offsetof(IntercomFrame, data) == 3);
static_assert(offsetof(IntercomFrame, check_le) == 1022);

inline uint16_t load_le16(const uint8_t b[2]) { return uint16_t(b[0] | (b[1] << 8)); }
inline void store_le16(uint8_t b[2], uint16_t v) {
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}

inline uint16_t intercom_frame_data_size(const IntercomFrame& frame) { return load_le16(frame.data_size_le); }
inline uint16_t intercom_frame_check(const IntercomFrame& frame) { return load_le16(frame.check_le); }

// Checksum over channel id, size and the used payload. A size beyond the payload is clamped
// so the sum never reads outside the frame; such a frame is invalid anyway.
uint16_t intercom_frame_get_checksum(const IntercomFrame& frame);

// Fills channel, size (min(data_size, 1019)), payload and check; bytes behind the payload stay as
// they were. Returns the number of payload bytes taken.
size_t intercom_build_frame(IntercomFrame& frame, uint8_t channel_id, const uint8_t* data, size_t data_size);

// False for a size of 1020 or more, else whether the check matches.
bool intercom_frame_is_valid(const IntercomFrame& frame);

// Post-mortem text of a frame: header, all 1019 payload bytes in rows of 32, check.
std::string intercom_dump_frame(const IntercomFrame& frame);

enum IntercomMetaType : uint8_t {
  IntercomMetaTypeChannelReady = 0,
  IntercomMetaTypeMax = 1,
};

// Payload of every meta frame.
struct IntercomMetaFrame {
  uint8_t type;
  uint8_t channel_id;
};
static_assert(sizeof(IntercomMetaFrame) == 2);
static_assert(offsetof(IntercomMetaFrame, type) == 0);
static_assert(offsetof(IntercomMetaFrame, channel_id) == 1);

}  // namespace host_link
