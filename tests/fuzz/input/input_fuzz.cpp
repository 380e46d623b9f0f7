// The input channel's decoder in the host tools against any frame a co-processor may send:
// it never reads past the frame, and what it accepts prints and folds into the host's state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host_link/input_client.h"
#include "input/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* frame = static_cast<uint8_t*>(malloc(size ? size : 1));
    if(size) memcpy(frame, data, size);
    host_link::InputState state;
    // The frame as one event, and as a run of 4-byte events.
    InputCommonEvent event{};
    if(input_wire_decode(frame, size, &event) == InputWireOk) {
        if(size != INPUT_EVENT_SIZE || event.device >= InputDeviceMAX) abort();
        uint8_t bytes[INPUT_EVENT_SIZE];
        input_wire_encode(event, bytes);
        if(memcmp(bytes + 2, frame + 2, 2) != 0 && event.device != InputDeviceSwitch) abort();
    }
    for(size_t at = 0; at + INPUT_EVENT_SIZE <= size; at += INPUT_EVENT_SIZE) {
        if(input_wire_decode(frame + at, INPUT_EVENT_SIZE, &event) != InputWireOk) continue;
        state.apply(event);
        if(host_link::input_event_text(event).find('?') != std::string::npos) abort();
    }
    if(state.buttons & ~0x7u) abort();
    (void)host_link::input_state_text(state);
    free(frame);
    return 0;
}
