// The network processor's radio test operations, as the factory test shells call them: the
// radio's start for a test session (region, WLAN radio off), the BLE packet-error-rate (PER)
// engine with its statistics, and the Bluetooth direct test modes.
//
// Status words as in vexo_hal/nwp.h and vexo_hal/nwp_ble.h: 0 success, anything else an error.
#pragma once

#include <cstdint>

#include "vexo_hal/nwp.h"
#include "vexo_hal/nwp_ble.h"

// --- The session --------------------------------------------------------------------------------

// sl_wifi_device_configuration_t.coex_mode of a radio test session: the NWP serves the test
// and leaves what the running services set up alone. sl_wifi_deinit ends the session.
constexpr uint8_t SL_WIFI_COEX_MODE_BLE_RADIO_TEST = 2;

constexpr sl_status_t SL_STATUS_ALREADY_INITIALIZED = 0x12;
constexpr sl_status_t SL_STATUS_BUSY = 0x4;
// A stop, a statistics read or an end of test with no such test running.
constexpr int32_t NWP_BLE_STATUS_NO_TEST_RUNNING = 0x4E11;

typedef enum : uint8_t {
    SL_SI91X_CLIENT_MODE = 0,
} sl_si91x_operating_mode_t;

typedef enum : uint8_t {
    SL_SI91X_WIFI_BAND_2_4GHZ = 0,
} sl_si91x_band_mode_t;

typedef enum : uint8_t {
    SL_SI91X_DEFAULT_REGION = 0,
    SL_SI91X_US = 1,
    SL_SI91X_EU = 2,
    SL_SI91X_JP = 3,
    SL_SI91X_WORLD_DOMAIN = 4,
    SL_SI91X_REGION_COUNT = 5,
} sl_si91x_region_code_t;

// The regulatory region the radio transmits under (its maximum power among others).
sl_status_t sl_si91x_set_device_region(sl_si91x_operating_mode_t mode, sl_si91x_band_mode_t band,
                                       sl_si91x_region_code_t region);
// Switches the WLAN radio off for the rest of the session.
sl_status_t sl_si91x_disable_radio(void);

// The local name as the radio holds it.
constexpr size_t NWP_BLE_LOCAL_NAME_MAX = 16;
struct NwpBleLocalName {
    uint8_t name_len;
    char name[NWP_BLE_LOCAL_NAME_MAX + 1]; // NUL-terminated
};
int32_t rsi_bt_get_local_name(NwpBleLocalName* out);

// --- The PER engine -------------------------------------------------------------------------------

constexpr uint8_t NWP_BLE_PER_TRANSMIT_COMMAND = 19;
constexpr uint8_t NWP_BLE_PER_RECEIVE_COMMAND = 20;
constexpr uint8_t NWP_BLE_PER_STATS_COMMAND = 8;
constexpr uint32_t NWP_BLE_TEST_ACCESS_ADDRESS = 0x71764129; // the Bluetooth test packets' access address
constexpr uint8_t NWP_BLE_CHANNEL_MAX = 39;
constexpr uint8_t NWP_BLE_TX_POWER_REGION_MAX = 127; // the highest power the region allows

// phy_rate of the PER requests.
constexpr uint8_t NWP_BLE_PER_PHY_1M = 1;
constexpr uint8_t NWP_BLE_PER_PHY_2M = 2;
constexpr uint8_t NWP_BLE_PER_PHY_CODED_S8 = 4; // 125 kbps
constexpr uint8_t NWP_BLE_PER_PHY_CODED_S2 = 8; // 500 kbps

// transmit_mode of the transmit request.
constexpr uint8_t NWP_BLE_PER_MODE_BURST = 0;
constexpr uint8_t NWP_BLE_PER_MODE_CONTINUOUS = 1;
constexpr uint8_t NWP_BLE_PER_MODE_CW = 2; // an unmodulated carrier

// Starts (enable 1) or stops (enable 0) the PER transmitter.
struct NwpBlePerTransmit {
    uint8_t command_id; // NWP_BLE_PER_TRANSMIT_COMMAND
    uint8_t enable;
    uint32_t access_address;
    uint8_t packet_length; // payload bytes, 1 to 255
    uint8_t phy_rate;
    uint8_t rx_channel;
    uint8_t tx_channel;
    uint8_t scrambler_seed;
    uint8_t payload_type; // 0 to 7
    uint8_t channel_type; // 1: data channel
    uint8_t tx_power;     // dBm, 1 to 10, or NWP_BLE_TX_POWER_REGION_MAX
    uint8_t transmit_mode;
    uint8_t hopping;
    uint8_t antenna;
    uint8_t inter_packet_gap;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
};

// Starts (enable 1) or stops (enable 0) the PER receiver.
struct NwpBlePerReceive {
    uint8_t command_id; // NWP_BLE_PER_RECEIVE_COMMAND
    uint8_t enable;
    uint32_t access_address;
    uint8_t ext_data_len_indication;
    uint8_t phy_rate;
    uint8_t rx_channel;
    uint8_t tx_channel;
    uint8_t scrambler_seed;
    uint8_t channel_type;
    uint8_t loop_back;
    uint8_t hopping;
    uint8_t antenna;
    uint8_t duty_cycling;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
};

// Counters since the running test started.
struct NwpBlePerStats {
    uint16_t crc_fail_count;
    uint16_t crc_pass_count;
    uint16_t tx_aborts;
    uint16_t rx_drops;
    uint16_t tx_dones;
    int8_t rssi; // dBm of the last packet received
};

int32_t rsi_ble_per_transmit(const NwpBlePerTransmit* request);
int32_t rsi_ble_per_receive(const NwpBlePerReceive* request);
// command: NWP_BLE_PER_STATS_COMMAND.
int32_t rsi_bt_per_stats(uint8_t command, NwpBlePerStats* out);

// --- Direct test modes ------------------------------------------------------------------------------

// phy of the direct test modes.
constexpr uint8_t NWP_BLE_TEST_PHY_1M = 1;
constexpr uint8_t NWP_BLE_TEST_PHY_2M = 2;
constexpr uint8_t NWP_BLE_TEST_PHY_CODED_S8 = 3;
constexpr uint8_t NWP_BLE_TEST_PHY_CODED_S2 = 4;
constexpr uint8_t NWP_BLE_TEST_LENGTH_MAX = 251;
constexpr uint8_t NWP_BLE_TEST_PAYLOAD_TYPE_MAX = 7;

int32_t rsi_ble_tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type);
// modulation: 0 standard modulation index.
int32_t rsi_ble_rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation);
// Ends the running test; `packets` gets the number of packets received (0 after a transmitter test).
int32_t rsi_ble_end_test_mode(uint16_t* packets);
