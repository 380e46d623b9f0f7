// The intercom's tap: one observer, installed by the board before the link starts.
#include "intercom/intercom_i.h"

namespace {
const IntercomTap* installed_tap = nullptr;
} // namespace

void intercom_tap_install(const IntercomTap* tap) { installed_tap = tap; }

void intercom_tap_sync_byte(IntercomTapDirection direction, uint8_t byte) {
    if(installed_tap && installed_tap->sync_byte) installed_tap->sync_byte(direction, byte, installed_tap->context);
}

void intercom_tap_frame(IntercomTapDirection direction, const IntercomFrame* frame, IntercomTapVerdict verdict) {
    if(installed_tap && installed_tap->frame) installed_tap->frame(direction, frame, verdict, installed_tap->context);
}
