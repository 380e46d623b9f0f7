// Host-only controls of the simulated network processor's radio test side (the operations of
// vexo_hal/nwp_radio_test.h): what tests read back, a test transmitter in the air for the
// receiver to hear, and failures on demand.
#pragma once

#include <cstdint>
#include <string>

#include "vexo_hal/nwp_radio_test.h"

// The radio's physical layer, whichever table the request used.
enum class NwpRadioTestPhy : uint8_t { None, Le1M, Le2M, Coded125k, Coded500k };

struct NwpRadioTestState {
    bool session = false;       // sl_wifi_init for a radio test, until sl_wifi_deinit
    uint32_t sessions = 0;      // sessions started since reset
    bool wlan_radio_off = false;
    int region = -1;            // sl_si91x_region_code_t once set
    bool per_tx = false, per_rx = false;
    NwpBlePerTransmit transmit{};
    NwpBlePerReceive receive{};
    enum class Dtm : uint8_t { Off, Tx, Rx } dtm = Dtm::Off;
    uint8_t dtm_channel = 0;
    NwpRadioTestPhy dtm_phy = NwpRadioTestPhy::None;
    uint8_t dtm_length = 0;
    uint8_t dtm_payload_type = 0;
    uint32_t stats_reads = 0;   // rsi_bt_per_stats calls that answered
};

// Back to power-on: no session, no test, no transmitter, no failures.
void nwp_radio_test_reset(void);
const NwpRadioTestState& nwp_radio_test_state(void);

// A test transmitter in the air (a tester's signal generator): from now on it sends Bluetooth
// test packets (the test access address) on RF channel `channel` (0 to 39) with `phy`, one
// every `interval_us`, heard at `rssi_dbm`. `phy` None takes it off the air.
void nwp_radio_test_air_transmitter(uint8_t channel, NwpRadioTestPhy phy, int8_t rssi_dbm,
                                    uint32_t interval_us = 625);

// Makes the next calls of this operation fail with `status` (0 clears). Names: "init",
// "region", "disable_radio", "get_local_name", "per_transmit", "per_receive", "per_stats",
// "tx_test", "rx_test", "end_test".
void nwp_radio_test_fail(const std::string& operation, uint32_t status);

// The routing of the NWP's start: sl_wifi_init with a radio test configuration starts a
// session (an error when one runs), sl_wifi_deinit ends it. Called by the Wi-Fi side.
bool nwp_radio_test_is_session_config(const sl_wifi_device_configuration_t* configuration);
sl_status_t nwp_radio_test_session_start(void);
bool nwp_radio_test_session_active(void);
sl_status_t nwp_radio_test_session_end(void);
