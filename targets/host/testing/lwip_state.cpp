// The local IP stack's state put back between boots of the firmware in one process.
#include "testing/lwip_state.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
// Bounds of the sections, from the linker.
extern uint8_t __start_lwip_data[];
extern uint8_t __stop_lwip_data[];
extern uint8_t __start_lwip_bss[];
extern uint8_t __stop_lwip_bss[];
}

namespace {

// Byte by byte through volatile pointers: the sections hold AddressSanitizer's redzones between
// variables, which the sanitizer's own memcpy would refuse to touch.
__attribute__((no_sanitize("address"))) void copy(volatile uint8_t* to, const volatile uint8_t* from, size_t size) {
    for(size_t i = 0; i < size; i++) to[i] = from[i];
}

__attribute__((no_sanitize("address"))) void zero(volatile uint8_t* to, size_t size) {
    for(size_t i = 0; i < size; i++) to[i] = 0;
}

} // namespace

void lwip_state_reset(void) {
    static std::vector<uint8_t> initial;
    static bool saved = false;
    size_t data_size = size_t(__stop_lwip_data - __start_lwip_data);
    if(!saved) {
        initial.resize(data_size);
        copy(initial.data(), __start_lwip_data, data_size);
        saved = true;
        return;
    }
    copy(__start_lwip_data, initial.data(), data_size);
    zero(__start_lwip_bss, size_t(__stop_lwip_bss - __start_lwip_bss));
}
