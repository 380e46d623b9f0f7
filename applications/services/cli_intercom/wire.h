// The remote shell's messages on the intercom's command-line channel, one definition for
// both ends: a status byte (type in bits 7..6, payload length in bits 5..0) and up to 63
// terminal bytes, one message per frame.
//
// Built into the firmware and into the host tools alike: standard headers only, no
// allocation, no output. Each side logs and drops what does not decode.
#pragma once

#include <cstddef>
#include <cstdint>

// Named, not a typedef of an unnamed enum, so the host tools can bring it into their namespace.
enum CliIntercomMessageType : uint8_t {
    CliIntercomMessageTypeSpawn = 0,      // host to co-processor: open a shell
    CliIntercomMessageTypeDisconnect = 1, // either way: the session ends
    CliIntercomMessageTypeData = 2,       // terminal bytes
    CliIntercomMessageTypeMAX = 3,
};

constexpr size_t CLI_INTERCOM_PAYLOAD_MAX = 63;
constexpr size_t CLI_INTERCOM_MESSAGE_MAX = 1 + CLI_INTERCOM_PAYLOAD_MAX;

constexpr uint8_t cli_intercom_wire_status(CliIntercomMessageType type, size_t length) {
    return uint8_t((unsigned(type) << 6) | (length & CLI_INTERCOM_PAYLOAD_MAX));
}
constexpr CliIntercomMessageType cli_intercom_wire_type(uint8_t status) { return CliIntercomMessageType(status >> 6); }
constexpr size_t cli_intercom_wire_length(uint8_t status) { return status & CLI_INTERCOM_PAYLOAD_MAX; }

static_assert(cli_intercom_wire_status(CliIntercomMessageTypeSpawn, 0) == 0x00);
static_assert(cli_intercom_wire_status(CliIntercomMessageTypeDisconnect, 0) == 0x40);
static_assert(cli_intercom_wire_status(CliIntercomMessageTypeData, 63) == 0xBF);

// Writes a message (the payload is cut at 63 bytes) into `out`; returns its size.
constexpr size_t cli_intercom_wire_encode(CliIntercomMessageType type, const uint8_t* payload, size_t length,
                                          uint8_t (&out)[CLI_INTERCOM_MESSAGE_MAX]) {
    if(length > CLI_INTERCOM_PAYLOAD_MAX) length = CLI_INTERCOM_PAYLOAD_MAX;
    out[0] = cli_intercom_wire_status(type, length);
    for(size_t i = 0; i < length; i++) out[1 + i] = payload[i];
    return 1 + length;
}

enum CliIntercomWireResult : uint8_t {
    CliIntercomWireOk = 0,
    CliIntercomWireEmpty = 1,              // no status byte
    CliIntercomWireLengthMismatch = 2,     // the status byte claims another length
    CliIntercomWireControlWithPayload = 3, // spawn or disconnect carrying bytes
    CliIntercomWireUnknownType = 4,
};

struct CliIntercomWireMessage {
    CliIntercomMessageType type;
    const uint8_t* payload; // inside the decoded bytes
    size_t length;
};

// Checks a received message in this order: not empty, the length the status byte claims,
// a known type, no payload on a control message. Fills `out` as far as it got.
constexpr CliIntercomWireResult cli_intercom_wire_decode(const uint8_t* data, size_t size,
                                                         CliIntercomWireMessage* out) {
    *out = CliIntercomWireMessage{CliIntercomMessageTypeMAX, nullptr, 0};
    if(size == 0) return CliIntercomWireEmpty;
    out->type = cli_intercom_wire_type(data[0]);
    out->length = cli_intercom_wire_length(data[0]);
    out->payload = data + 1;
    if(size != 1 + out->length) return CliIntercomWireLengthMismatch;
    switch(out->type) {
    case CliIntercomMessageTypeSpawn:
    case CliIntercomMessageTypeDisconnect:
        return out->length == 0 ? CliIntercomWireOk : CliIntercomWireControlWithPayload;
    case CliIntercomMessageTypeData:
        return CliIntercomWireOk;
    default:
        return CliIntercomWireUnknownType;
    }
}
