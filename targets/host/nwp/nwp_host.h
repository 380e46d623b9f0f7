// Host-only controls of the simulated network processor: its identity, whether it answers at
// all, and what tests read back. The firmware reaches it only through vexo_hal/nwp.h.
#pragma once

#include <cstdint>
#include <string>

#include "vexo_hal/nwp.h"

// The device's identity; its Wi-Fi MAC and BLE address derive from it, so that two firmware
// processes with different identities differ and one identity keeps its addresses.
void nwp_host_set_identity(const std::string& identity);
const std::string& nwp_host_identity(void);

// An NWP that never answers: every operation times out (for the firmware's failure paths).
void nwp_host_set_responsive(bool responsive);
bool nwp_host_responsive(void);

sl_mac_address_t nwp_host_wifi_mac(void);
// The BLE address as the radio reports it: least significant byte first.
void nwp_host_ble_address(uint8_t address[6]);

// The NWP's own firmware version record.
sl_wifi_firmware_version_t nwp_host_firmware_version(void);

// What the Wi-Fi side was last given (tests check what reached the NWP; never logged).
struct NwpHostWifiTrace {
    uint32_t credentials_set = 0;     // sl_net_set_credential calls
    std::string last_credential;      // the bytes of the last one
    sl_net_wifi_client_profile_t last_profile{};
    uint32_t joins = 0;               // sl_wifi_connect calls
    sl_wifi_client_configuration_t last_join{};
};
const NwpHostWifiTrace& nwp_host_wifi_trace(void);
NwpHostWifiTrace& nwp_host_wifi_trace_mutable(void);

// Replaces the security byte of every stored scan result (a radio reporting garbage).
void nwp_host_corrupt_scan_security(uint8_t value);

// Hands an event to the firmware's Wi-Fi callbacks as the radio would (tests; kernel context).
void nwp_host_post_wifi_event(sl_wifi_event_t event, const void* data, uint32_t length);

// Whether the station is associated (tests).
bool nwp_host_wifi_associated(void);

// Data frames: the longest Ethernet frame the radio carries (header included, no frame check).
constexpr size_t NWP_HOST_DATA_FRAME_MAX = 1514;
struct NwpHostDataCounters {
    uint64_t rx_frames = 0;  // frames from the air handed to the firmware's receive hook
    uint64_t rx_dropped = 0; // lost: not associated, too long, or no receive buffer free
    uint64_t tx_frames = 0;  // frames the firmware sent to the air
    uint64_t tx_refused = 0; // refused: not associated, or not an Ethernet frame
};
const NwpHostDataCounters& nwp_host_data_counters(void);
// A receive buffer exactly as given (descriptor included), as if the radio had filled it; the
// firmware's receive hook gets it on the receive thread. False when no buffer is free (tests).
bool nwp_host_receive_raw(const uint8_t* bytes, size_t size);

// --- Inside the NWP ---------------------------------------------------------------------------

// A new boot of the NWP: the station is down until sl_wifi_init brings it up again.
void nwp_wifi_station_reset(void);

// The key material stored under a credential id (sl_net_set_credential).
bool nwp_host_stored_credential(sl_net_credential_id_t id, std::string* credential);

// The platform's event thread ---------------------------------------------

typedef void (*NwpEventDispatch)(sl_wifi_event_t event, const uint8_t* data, uint32_t length);
// Starts the event thread (once per boot).
void nwp_events_start(void);
// From the NWP's party: queue an event for the event thread (waits for room).
void nwp_event_post(NwpEventDispatch dispatch, sl_wifi_event_t event, const void* data, uint32_t length);

// The receive path of data frames (once per boot, with the station's MAC).
void nwp_data_frames_start(const sl_mac_address_t& mac);
NwpHostDataCounters& nwp_data_counters(void);
