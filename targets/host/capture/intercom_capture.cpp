// The firmware's side of an intercom capture: the intercom's tap feeds the capture writer of
// the host tools, so both ends write the same format.
#include "capture/intercom_capture.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "host_link/capture.h"
#include "intercom/intercom_tap.h"
#include "vexo_hal/host_uart.h"

namespace {

// The one capture writer; the tap callbacks dereference it, so the tap is installed only after it
// is set and removed before it is reset.
std::unique_ptr<host_link::Capture> capture;

host_link::CaptureDirection direction_of(IntercomTapDirection direction) {
    return direction == IntercomTapDirectionToHost ? host_link::CaptureDirection::ToHost
                                                   : host_link::CaptureDirection::ToCoprocessor;
}

// A frame the intercom took maps to no refusal; each other verdict has its own refusal.
host_link::CaptureRefusal refusal_of(IntercomTapVerdict verdict) {
    switch(verdict) {
    case IntercomTapVerdictInvalid:
        return host_link::CaptureRefusal::InvalidFrame;
    case IntercomTapVerdictUnknownChannel:
        return host_link::CaptureRefusal::UnknownChannel;
    case IntercomTapVerdictNoReceiver:
        return host_link::CaptureRefusal::NoReceiver;
    case IntercomTapVerdictTaken:
        break;
    }
    return host_link::CaptureRefusal::None;
}

// Sync bytes reach the capture one octet at a time, as the tap delivers them.
void tap_sync_byte(IntercomTapDirection direction, uint8_t byte, void*) {
    capture->sync_bytes(direction_of(direction), &byte, 1);
}

void tap_frame(IntercomTapDirection direction, const IntercomFrame* frame, IntercomTapVerdict verdict, void*) {
    capture->frame(direction_of(direction), *frame, refusal_of(verdict));
}

// No context: the callbacks reach the writer through the global above.
const IntercomTap tap = {tap_sync_byte, tap_frame, nullptr};

uint64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

} // namespace

bool host_intercom_capture_open(const char* path) {
    std::string error;
    capture = host_link::Capture::open(path, host_link::CaptureRecorder::Coprocessor, &error);
    if(!capture) {
        fprintf(stderr, "tamber-firmware: %s\n", error.c_str());
        return false;
    }
    // Timestamps on the kernel's clock (virtual or real), from the wall-clock time of the start.
    const uint64_t epoch = wall_clock_ns() - host_uart::kernel_clock_ns();
    capture->set_clock([epoch] { return epoch + host_uart::kernel_clock_ns(); });
    capture->set_report([](const std::string& message) { fprintf(stderr, "tamber-firmware: %s\n", message.c_str()); });
    intercom_tap_install(&tap);
    return true;
}

void host_intercom_capture_close(void) {
    // Uninstalled first, so no callback can reach the writer after it is destroyed.
    intercom_tap_install(nullptr);
    capture.reset();
}
