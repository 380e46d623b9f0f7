// A tap on the intercom for capture tools: the synchronisation bytes and every frame, both
// ways, with what the receive side made of each frame it received. At most one tap; a board
// that wants one installs it before the intercom starts and never removes it. The tap runs
// in the threads of the link (the service thread, the receive thread, the synchronisation),
// so it must return quickly and never call back into the intercom.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/wire.h"

typedef enum : uint8_t {
    IntercomTapDirectionFromHost = 0,
    IntercomTapDirectionToHost = 1,
} IntercomTapDirection;

// What became of a received frame.
typedef enum : uint8_t {
    IntercomTapVerdictTaken = 0,          // handed to its channel (sent frames are always Taken)
    IntercomTapVerdictInvalid = 1,        // wrong size or check: the link fails
    IntercomTapVerdictUnknownChannel = 2, // no such channel: dropped
    IntercomTapVerdictNoReceiver = 3,     // the channel has no receive callback: dropped
} IntercomTapVerdict;

typedef struct {
    void (*sync_byte)(IntercomTapDirection direction, uint8_t byte, void* context);
    void (*frame)(IntercomTapDirection direction, const IntercomFrame* frame, IntercomTapVerdict verdict,
                  void* context);
    void* context;
} IntercomTap;

// Null removes nothing in flight: call before the firmware boots.
void intercom_tap_install(const IntercomTap* tap);
