// Intercom wire format as the host sees it: the firmware's own definitions (intercom/wire.h)
// under host names, with reference arguments and text returned as a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "intercom/wire.h"

namespace host_link {

inline constexpr size_t kFrameSize = INTERCOM_FRAME_SIZE;
inline constexpr size_t kFramePayloadMax = INTERCOM_FRAME_DATA_SIZE;

using ::IntercomChannelId;
using enum ::IntercomChannelId;
using ::IntercomFrame;
using ::IntercomMetaFrame;
using ::IntercomMetaType;
using enum ::IntercomMetaType;

// Channels a service can open and send on; the meta channel carries only ready markers.
inline constexpr bool intercom_channel_is_data(unsigned channel_id) {
  return channel_id < IntercomChannelIdMeta;
}

// The name logs print for a channel; "Unknown" for ids the table does not have.
inline const char* intercom_channel_id_name(unsigned channel_id) { return intercom_wire_channel_name(channel_id); }

inline uint16_t intercom_frame_data_size(const IntercomFrame& frame) { return intercom_le16(frame.data_size); }
inline uint16_t intercom_frame_check(const IntercomFrame& frame) { return intercom_le16(frame.check); }

// Checksum over channel id, size and the used payload. A size beyond the payload is clamped
// so the sum never reads outside the frame; such a frame is invalid anyway.
inline uint16_t intercom_frame_get_checksum(const IntercomFrame& frame) { return intercom_wire_checksum(frame); }

// Fills channel, size (min(data_size, 1019)), payload and check; bytes behind the payload stay as
// they were. Returns the number of payload bytes taken.
inline size_t intercom_build_frame(IntercomFrame& frame, uint8_t channel_id, const uint8_t* data, size_t data_size) {
  return intercom_wire_build(frame, channel_id, data, data_size);
}

// False for a size of 1020 or more, else whether the check matches.
inline bool intercom_frame_is_valid(const IntercomFrame& frame) { return intercom_wire_is_valid(frame); }

// Post-mortem text of a frame: header, all 1019 payload bytes in rows of 32, check.
std::string intercom_dump_frame(const IntercomFrame& frame);

}  // namespace host_link
