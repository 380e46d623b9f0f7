// The remote shell: a terminal connection from the host over the intercom's command-line
// channel, bridged to a shell through a pipe. One connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types, in the top two bits of a message's first byte; the low six bits carry
// the payload length (0 to 63).
typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

constexpr size_t CLI_INTERCOM_PAYLOAD_MAX = 63;

uint8_t cli_intercom_construct_status(CliIntercomMessageType msg_type, uint8_t length);
void cli_intercom_parse_status(uint8_t status, CliIntercomMessageType* msg_type, uint8_t* length);

// The service thread body.
int32_t cli_intercom_srv(void* context);
