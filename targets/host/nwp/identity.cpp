// The simulated network processor's identity: addresses derived from the device identity, its
// firmware version record, and whether it answers at all.
#include "nwp/nwp_host.h"

#include "vexo/kernel/kernel.h"

namespace {

struct Identity {
    std::string name = "tamber-device";
    bool responsive = true;
};

Identity& identity() {
    static Identity state;
    return state;
}

// FNV-1a, 64 bits: a stable spread of the identity over the address bits.
uint64_t digest(const std::string& text, uint64_t salt) {
    uint64_t h = 14695981039346656037ull ^ salt;
    for(unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Unanswered commands cost the caller the NWP's command time-out.
constexpr uint32_t COMMAND_TIMEOUT_MS = 100;

} // namespace

void nwp_host_set_identity(const std::string& name) { identity().name = name; }
const std::string& nwp_host_identity(void) { return identity().name; }
void nwp_host_set_responsive(bool responsive) { identity().responsive = responsive; }
bool nwp_host_responsive(void) { return identity().responsive; }

sl_mac_address_t nwp_host_wifi_mac(void) {
    uint64_t h = digest(identity().name, 0x5749);
    // Locally administered, unicast.
    return sl_mac_address_t{{0x02, uint8_t(h >> 32), uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)}};
}

void nwp_host_ble_address(uint8_t address[6]) {
    uint64_t h = digest(identity().name, 0x424c45);
    // A static random address (two top bits set), sent least significant byte first.
    uint8_t msb_first[6] = {uint8_t(0xC0 | ((h >> 40) & 0x3F)), uint8_t(h >> 32), uint8_t(h >> 24),
                            uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    for(int i = 0; i < 6; i++) address[i] = msb_first[5 - i];
}

sl_wifi_firmware_version_t nwp_host_firmware_version(void) {
    return sl_wifi_firmware_version_t{0x0B, 0x00, 2, 12, 5, 3, 0, 4};
}

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if(!version) return SL_STATUS_INVALID_PARAMETER;
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return SL_STATUS_TIMEOUT;
    }
    *version = nwp_host_firmware_version();
    return SL_STATUS_OK;
}
