// The simulated network processor's radio test side: a test session started by sl_wifi_init
// with the radio test configuration, the PER engine and the direct test modes. Counters follow
// the kernel's clock: a transmitter in burst mode finishes one packet per packet interval, a
// receiver hears the air's test transmitter when channel and PHY match, its CRC failures
// growing as the signal nears the PHY's sensitivity.
#include "nwp/ble_radio_test.h"

#include <cstring>
#include <map>

#include "nwp/ble_controller.h"
#include "nwp/nwp_host.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr uint32_t COMMAND_TIMEOUT_MS = 100;
constexpr int8_t RSSI_NONE = -127; // no packet heard

struct Transmitter {
    uint8_t channel = 0;
    NwpRadioTestPhy phy = NwpRadioTestPhy::None;
    int8_t rssi = RSSI_NONE;
    uint32_t interval_us = 625;
};

struct Engine {
    NwpRadioTestState state;
    uint64_t started_ms = 0; // when the running test started
    Transmitter air;
    std::map<std::string, uint32_t> failures;
};

Engine& engine() {
    static Engine e;
    return e;
}

uint32_t failure(const char* operation) {
    auto it = engine().failures.find(operation);
    return it == engine().failures.end() ? 0 : it->second;
}

// What every operation checks first: the NWP answers, and a session runs.
int32_t session_check(const char* operation) {
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return int32_t(SL_STATUS_TIMEOUT);
    }
    if(uint32_t s = failure(operation)) return int32_t(s);
    if(!engine().state.session) return int32_t(SL_STATUS_NOT_INITIALIZED);
    return NWP_STATUS_OK;
}

bool test_running() {
    const NwpRadioTestState& s = engine().state;
    return s.per_tx || s.per_rx || s.dtm != NwpRadioTestState::Dtm::Off;
}

// A new test needs the radio to itself: no other test, and the peripheral neither advertising
// nor connected.
int32_t radio_free() {
    const BleControllerState& peripheral = ble_controller_state();
    if(test_running() || peripheral.advertising || peripheral.connected) return NWP_BLE_STATUS_BUSY;
    return NWP_STATUS_OK;
}

NwpRadioTestPhy per_phy(uint8_t value) {
    switch(value) {
    case NWP_BLE_PER_PHY_1M: return NwpRadioTestPhy::Le1M;
    case NWP_BLE_PER_PHY_2M: return NwpRadioTestPhy::Le2M;
    case NWP_BLE_PER_PHY_CODED_S8: return NwpRadioTestPhy::Coded125k;
    case NWP_BLE_PER_PHY_CODED_S2: return NwpRadioTestPhy::Coded500k;
    default: return NwpRadioTestPhy::None;
    }
}

NwpRadioTestPhy dtm_phy(uint8_t value) {
    switch(value) {
    case NWP_BLE_TEST_PHY_1M: return NwpRadioTestPhy::Le1M;
    case NWP_BLE_TEST_PHY_2M: return NwpRadioTestPhy::Le2M;
    case NWP_BLE_TEST_PHY_CODED_S8: return NwpRadioTestPhy::Coded125k;
    case NWP_BLE_TEST_PHY_CODED_S2: return NwpRadioTestPhy::Coded500k;
    default: return NwpRadioTestPhy::None;
    }
}

// Time on air of a test packet with `length` payload bytes, in microseconds.
uint32_t airtime_us(NwpRadioTestPhy phy, uint8_t length) {
    const uint32_t pdu_bits = (2u + length + 3u) * 8u; // header, payload, CRC
    switch(phy) {
    case NwpRadioTestPhy::Le1M: return 40 + pdu_bits;          // preamble and access address: 5 bytes
    case NwpRadioTestPhy::Le2M: return 24 + pdu_bits / 2;      // 2-byte preamble at 2 Mbit/s
    case NwpRadioTestPhy::Coded125k: return 376 + pdu_bits * 8; // preamble 80 us, access address to TERM1 296 us
    case NwpRadioTestPhy::Coded500k: return 376 + pdu_bits * 2;
    default: return 0;
    }
}

// Packets start every packet interval, a whole number of 625 us slots (the direct test
// mode's rule); the PER engine's inter-packet gap adds milliseconds.
uint32_t packet_interval_us(NwpRadioTestPhy phy, uint8_t length, uint8_t gap_ms) {
    const uint32_t slots = (airtime_us(phy, length) + 249 + 624) / 625;
    return slots * 625 + uint32_t(gap_ms) * 1000;
}

uint64_t elapsed_us() { return (kernel_time() - engine().started_ms) * 1000; }

// The weakest signal each PHY still decodes (dBm).
int sensitivity(NwpRadioTestPhy phy) {
    switch(phy) {
    case NwpRadioTestPhy::Le2M: return -93;
    case NwpRadioTestPhy::Coded500k: return -101;
    case NwpRadioTestPhy::Coded125k: return -106;
    default: return -97;
    }
}

struct Heard {
    uint32_t pass = 0;
    uint32_t fail = 0;
    int8_t rssi = RSSI_NONE;
};

// What a receiver on `channel` with `phy` heard of the air's test transmitter since the test
// started: packets detected within 10 dB of sensitivity fail their CRC more and more often.
Heard heard(uint8_t channel, NwpRadioTestPhy phy) {
    Heard h;
    const Transmitter& air = engine().air;
    if(air.phy == NwpRadioTestPhy::None || air.phy != phy || air.channel != channel || air.interval_us == 0) return h;
    const int floor = sensitivity(phy);
    if(air.rssi < floor) return h;
    const uint64_t packets = elapsed_us() / air.interval_us;
    const int margin = air.rssi - floor; // 0 to 10 dB: 30% down to 0% failures
    const uint64_t failed = margin >= 10 ? 0 : packets * uint64_t(10 - margin) * 3 / 100;
    h.pass = uint32_t(packets - failed);
    h.fail = uint32_t(failed);
    if(packets > 0) h.rssi = air.rssi;
    return h;
}

bool tx_power_valid(uint8_t power) { return (power >= 1 && power <= 10) || power == NWP_BLE_TX_POWER_REGION_MAX; }

void stop_everything() {
    NwpRadioTestState& s = engine().state;
    s.per_tx = s.per_rx = false;
    s.dtm = NwpRadioTestState::Dtm::Off;
}

} // namespace

// --- Host controls -----------------------------------------------------------------------------

void nwp_radio_test_reset(void) { engine() = Engine{}; }
const NwpRadioTestState& nwp_radio_test_state(void) { return engine().state; }

void nwp_radio_test_air_transmitter(uint8_t channel, NwpRadioTestPhy phy, int8_t rssi_dbm, uint32_t interval_us) {
    engine().air = Transmitter{channel, phy, rssi_dbm, interval_us};
}

void nwp_radio_test_fail(const std::string& operation, uint32_t status) {
    if(status == 0) {
        engine().failures.erase(operation);
    } else {
        engine().failures[operation] = status;
    }
}

bool nwp_radio_test_is_session_config(const sl_wifi_device_configuration_t* configuration) {
    return configuration && configuration->coex_mode == SL_WIFI_COEX_MODE_BLE_RADIO_TEST;
}

sl_status_t nwp_radio_test_session_start(void) {
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return SL_STATUS_TIMEOUT;
    }
    if(uint32_t s = failure("init")) return s;
    NwpRadioTestState& state = engine().state;
    if(state.session) return SL_STATUS_ALREADY_INITIALIZED;
    stop_everything();
    state.session = true;
    state.sessions++;
    state.wlan_radio_off = false;
    state.region = -1;
    return SL_STATUS_OK;
}

bool nwp_radio_test_session_active(void) { return engine().state.session; }

// The end of the session resets the radio: a test still running stops with it.
sl_status_t nwp_radio_test_session_end(void) {
    NwpRadioTestState& state = engine().state;
    if(!state.session) return SL_STATUS_NOT_INITIALIZED;
    stop_everything();
    state.session = false;
    state.wlan_radio_off = false;
    return SL_STATUS_OK;
}

// --- The operations ------------------------------------------------------------------------------

sl_status_t sl_si91x_set_device_region(sl_si91x_operating_mode_t mode, sl_si91x_band_mode_t band,
                                       sl_si91x_region_code_t region) {
    if(int32_t s = session_check("region")) return sl_status_t(s);
    if(mode != SL_SI91X_CLIENT_MODE || band != SL_SI91X_WIFI_BAND_2_4GHZ || region >= SL_SI91X_REGION_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    engine().state.region = region;
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_disable_radio(void) {
    if(int32_t s = session_check("disable_radio")) return sl_status_t(s);
    engine().state.wlan_radio_off = true;
    return SL_STATUS_OK;
}

int32_t rsi_bt_get_local_name(NwpBleLocalName* out) {
    if(!out) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(!nwp_host_responsive()) {
        kernel_task_delay(COMMAND_TIMEOUT_MS);
        return int32_t(SL_STATUS_TIMEOUT);
    }
    if(uint32_t s = failure("get_local_name")) return int32_t(s);
    const std::string& name = ble_controller_state().local_name;
    const size_t n = name.size() < NWP_BLE_LOCAL_NAME_MAX ? name.size() : NWP_BLE_LOCAL_NAME_MAX;
    *out = NwpBleLocalName{};
    memcpy(out->name, name.data(), n);
    out->name_len = uint8_t(n);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_per_transmit(const NwpBlePerTransmit* request) {
    if(!request) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = session_check("per_transmit")) return s;
    NwpRadioTestState& state = engine().state;
    if(request->command_id != NWP_BLE_PER_TRANSMIT_COMMAND || request->enable > 1) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(request->enable == 0) {
        if(!state.per_tx) return NWP_BLE_STATUS_NO_TEST_RUNNING;
        state.per_tx = false;
        return NWP_STATUS_OK;
    }
    if(request->rx_channel > NWP_BLE_CHANNEL_MAX || request->tx_channel > NWP_BLE_CHANNEL_MAX ||
       per_phy(request->phy_rate) == NwpRadioTestPhy::None || request->packet_length == 0 ||
       request->payload_type > NWP_BLE_TEST_PAYLOAD_TYPE_MAX || !tx_power_valid(request->tx_power) ||
       request->transmit_mode > NWP_BLE_PER_MODE_CW || request->hopping > 2) {
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    }
    if(int32_t s = radio_free()) return s;
    state.transmit = *request;
    state.per_tx = true;
    engine().started_ms = kernel_time();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_per_receive(const NwpBlePerReceive* request) {
    if(!request) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = session_check("per_receive")) return s;
    NwpRadioTestState& state = engine().state;
    if(request->command_id != NWP_BLE_PER_RECEIVE_COMMAND || request->enable > 1) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(request->enable == 0) {
        if(!state.per_rx) return NWP_BLE_STATUS_NO_TEST_RUNNING;
        state.per_rx = false;
        return NWP_STATUS_OK;
    }
    if(request->rx_channel > NWP_BLE_CHANNEL_MAX || request->tx_channel > NWP_BLE_CHANNEL_MAX ||
       per_phy(request->phy_rate) == NwpRadioTestPhy::None || request->hopping > 2) {
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    }
    if(int32_t s = radio_free()) return s;
    state.receive = *request;
    state.per_rx = true;
    engine().started_ms = kernel_time();
    return NWP_STATUS_OK;
}

int32_t rsi_bt_per_stats(uint8_t command, NwpBlePerStats* out) {
    if(!out) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = session_check("per_stats")) return s;
    if(command != NWP_BLE_PER_STATS_COMMAND) return NWP_BLE_STATUS_INVALID_PARAMETER;
    NwpRadioTestState& state = engine().state;
    if(!state.per_tx && !state.per_rx) return NWP_BLE_STATUS_NO_TEST_RUNNING;
    *out = NwpBlePerStats{};
    out->rssi = RSSI_NONE;
    if(state.per_tx) {
        const NwpBlePerTransmit& t = state.transmit;
        const NwpRadioTestPhy phy = per_phy(t.phy_rate);
        uint64_t done = 0;
        if(t.transmit_mode == NWP_BLE_PER_MODE_BURST) {
            done = elapsed_us() / packet_interval_us(phy, t.packet_length, t.inter_packet_gap);
        } else if(t.transmit_mode == NWP_BLE_PER_MODE_CONTINUOUS) {
            done = elapsed_us() / (airtime_us(phy, t.packet_length) + 150); // back to back
        }
        out->tx_dones = uint16_t(done); // the counters are 16 bits wide and wrap
    } else {
        const NwpBlePerReceive& r = state.receive;
        const Heard h = heard(r.rx_channel, per_phy(r.phy_rate));
        out->crc_pass_count = uint16_t(h.pass);
        out->crc_fail_count = uint16_t(h.fail);
        out->rssi = h.rssi;
    }
    state.stats_reads++;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type) {
    if(int32_t s = session_check("tx_test")) return s;
    if(channel > NWP_BLE_CHANNEL_MAX || dtm_phy(phy) == NwpRadioTestPhy::None || length == 0 ||
       length > NWP_BLE_TEST_LENGTH_MAX || payload_type > NWP_BLE_TEST_PAYLOAD_TYPE_MAX) {
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    }
    if(int32_t s = radio_free()) return s;
    NwpRadioTestState& state = engine().state;
    state.dtm = NwpRadioTestState::Dtm::Tx;
    state.dtm_channel = channel;
    state.dtm_phy = dtm_phy(phy);
    state.dtm_length = length;
    state.dtm_payload_type = payload_type;
    engine().started_ms = kernel_time();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation) {
    if(int32_t s = session_check("rx_test")) return s;
    if(channel > NWP_BLE_CHANNEL_MAX || dtm_phy(phy) == NwpRadioTestPhy::None || modulation > 1) {
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    }
    if(int32_t s = radio_free()) return s;
    NwpRadioTestState& state = engine().state;
    state.dtm = NwpRadioTestState::Dtm::Rx;
    state.dtm_channel = channel;
    state.dtm_phy = dtm_phy(phy);
    engine().started_ms = kernel_time();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_end_test_mode(uint16_t* packets) {
    if(!packets) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = session_check("end_test")) return s;
    NwpRadioTestState& state = engine().state;
    if(state.dtm == NwpRadioTestState::Dtm::Off) return NWP_BLE_STATUS_NO_TEST_RUNNING;
    // The direct test mode counts packets received with a good CRC; a transmitter test none.
    *packets = state.dtm == NwpRadioTestState::Dtm::Rx ? uint16_t(heard(state.dtm_channel, state.dtm_phy).pass) : 0;
    state.dtm = NwpRadioTestState::Dtm::Off;
    return NWP_STATUS_OK;
}
