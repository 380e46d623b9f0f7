// Messages of the command-line channel: a status byte (type in bits 7..6, length in 5..0)
// followed by up to 63 terminal bytes, one message per frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_link {

enum CliIntercomMessageType : uint8_t {
  CliIntercomMessageTypeSpawn = 0,
  CliIntercomMessageTypeDisconnect = 1,
  CliIntercomMessageTypeData = 2,
  CliIntercomMessageTypeMAX = 3,
};

inline constexpr size_t kCliMessagePayloadMax = 63;

constexpr uint8_t cli_intercom_construct_status(CliIntercomMessageType msg_type, size_t length) {
  return uint8_t((unsigned(msg_type) << 6) | (length & kCliMessagePayloadMax));
}

constexpr void cli_intercom_parse_status(uint8_t status, CliIntercomMessageType& msg_type, size_t& length) {
  msg_type = CliIntercomMessageType(status >> 6);
  length = status & kCliMessagePayloadMax;
}

static_assert(cli_intercom_construct_status(CliIntercomMessageTypeSpawn, 0) == 0x00);
static_assert(cli_intercom_construct_status(CliIntercomMessageTypeDisconnect, 0) == 0x40);
static_assert(cli_intercom_construct_status(CliIntercomMessageTypeData, 63) == 0xBF);

}  // namespace host_link
