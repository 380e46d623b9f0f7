// "ble_per_test" and "ble_test" through the remote shell as a factory engineer types them, on the
// simulated network processor's PER engine and direct test modes, on the virtual clock.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ble_per_test/ble_per_test_config.h"
#include "firmware_testing.h"
#include "nwp/ble_controller.h"
#include "nwp/ble_radio_test.h"
#include "nwp/nwp_host.h"

namespace {

const char* PROMPT = "\r\n917>: ";
const char* TEST_PROMPT = "ble_per>: ";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

struct TestShell {
    explicit TestShell(RemoteShell& shell) : shell(shell) {}

    // Opens the command's shell and returns what it printed up to its prompt and the start's
    // last notification (`last_line`).
    std::string open(const std::string& command, const std::string& last_line) {
        EXPECT_TRUE(shell.read_until(PROMPT));
        const size_t mark = shell.output.size();
        EXPECT_TRUE(shell.type(command + "\r"));
        EXPECT_TRUE(shell.read_until(last_line, 5000, mark)) << shell.output.substr(mark);
        EXPECT_TRUE(shell.read_until(TEST_PROMPT, 5000, mark));
        shell.read_for(50);
        return shell.output.substr(mark);
    }

    // Types a line and returns what it printed up to the next prompt.
    std::string run(const std::string& line) {
        const size_t mark = shell.output.size();
        EXPECT_TRUE(shell.type(line + "\r"));
        EXPECT_TRUE(shell.read_until(std::string("\r\n") + TEST_PROMPT, 5000, mark + 1)) << line;
        return shell.output.substr(mark);
    }

    // What arrived in `ms` of waiting.
    std::string wait(uint32_t ms) {
        const size_t mark = shell.output.size();
        shell.read_for(ms);
        return shell.output.substr(mark);
    }

    void exit() {
        const size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("exit\r"));
        ASSERT_TRUE(shell.read_until(PROMPT, 5000, mark));
    }

    RemoteShell& shell;
};

// A notification line as the shell prints it.
std::string notification(const std::string& text) { return "\033[96m[ble_per]\033[0m " + text + "\033[0m\033[0K\r\n"; }

std::vector<int> numbers_after(const std::string& text, const std::string& label) {
    std::vector<int> values;
    const std::regex pattern(label + ": (-?[0-9]+)");
    for(auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        values.push_back(std::stoi((*it)[1]));
    }
    return values;
}

void boot(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host) {
    ble_controller_reset();
    nwp_radio_test_reset();
    firmware_test_run(firmware, host);
}

const std::string OUT_OF_BOUNDS_CHANNEL = "\033[31margument out of bounds; expected >= 0, <= 39\r\n\033[0m"
                                          "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
const std::string TX_POWER_USAGE = "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, "
                                   "127: Max Power Supported by Country region";

TEST(BlePerTestShell, StartsTheRadioSessionAndGuardsEveryParameter) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        TestShell per(remote);
        const std::string start = per.open("ble_per_test", "start_app: 1");
        EXPECT_TRUE(has(start, "+---------------------------+\r\n| Welcome to BLE PER shell! |\r\n"
                               "+---------------------------+\r\nTests the BLE PER peripheral role.\r\n"
                               "Works as the chip maker's example of the same name (ble_per): " TAMBER_BLE_PER_TEST_DOCS
                               "\r\n"))
            << start;
        for(const char* line : {"Wireless Initialization Success", "Set Region Success", "Disable WLAN radio success",
                                "Firmware version is: b0.2.12.5.3.0.4", "Local name set to: BLE_PERIPHERAL",
                                "start_app: 1"}) {
            EXPECT_TRUE(has(start, notification(line))) << line << "\n" << start;
        }
        char address[18];
        uint8_t raw[6];
        nwp_host_ble_address(raw);
        snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", raw[5], raw[4], raw[3], raw[2], raw[1],
                 raw[0]);
        EXPECT_TRUE(has(start, notification(std::string("Local device address : ") + address))) << start;
        const NwpRadioTestState& radio = nwp_radio_test_state();
        EXPECT_TRUE(radio.session);
        EXPECT_TRUE(radio.wlan_radio_off);
        EXPECT_EQ(radio.region, SL_SI91X_US);

        EXPECT_TRUE(has(per.run("channel 40"), OUT_OF_BOUNDS_CHANNEL));
        EXPECT_TRUE(has(per.run("channel -1"), OUT_OF_BOUNDS_CHANNEL));
        EXPECT_TRUE(has(per.run("channel ten"), "\033[31mexpected numeric argument\r\n\033[0mUsage: channel <0..39>"));
        EXPECT_TRUE(has(per.run("channel"), "\033[31mexpected numeric argument\r\n\033[0m"));
        const std::string power11 = per.run("tx_power 11");
        EXPECT_TRUE(has(power11, TX_POWER_USAGE)) << power11;
        EXPECT_FALSE(has(power11, "out of bounds")) << "11 passes the guard";
        EXPECT_TRUE(has(per.run("tx_power 128"), "expected >= 1, <= 127\r\n\033[0m" + TX_POWER_USAGE));
        EXPECT_TRUE(has(per.run("tx_power 0"), "expected >= 1, <= 127"));
        EXPECT_TRUE(has(per.run("tx_power 127"), "Tx power set to 127"));
        EXPECT_TRUE(has(per.run("tx_power 4"), "Tx power set to 4"));
        EXPECT_TRUE(has(per.run("payload_len 256"), "expected >= 1, <= 255\r\n\033[0mUsage: payload_len <1..255>\r\n  Payload length"));
        EXPECT_TRUE(has(per.run("payload_len 255"), "Payload length set to 255"));
        EXPECT_TRUE(has(per.run("payload_type 8"), "expected >= 0, <= 7\r\n\033[0mUsage: payload_type <0..7>\r\n  Payload type\r\n"
                                                   "  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, 4: 11111111, "
                                                   "5: 00000000, 6: 00001111, 7: 01010101"));
        EXPECT_TRUE(has(per.run("payload_type 3"), "Payload type set to 3"));
        EXPECT_TRUE(has(per.run("phy_rate 4"), "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps"));
        EXPECT_TRUE(has(per.run("phy_rate 3"), "PHY rate set to 3"));
        EXPECT_TRUE(has(per.run("hopping 3"), "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, "
                                              "1: Fixed Hopping, 2: Random Hopping"));
        EXPECT_TRUE(has(per.run("hopping 1"), "Hopping set to 1\r\n"));
        EXPECT_TRUE(has(per.run("mode 3"), "Usage: mode <0..2>"));
        EXPECT_TRUE(has(per.run("channel 39"), "BLE channel set to 39"));

        const std::string stop = per.run("stop");
        EXPECT_TRUE(has(stop, "stop\r\nInvalid state\r")) << stop;
        EXPECT_FALSE(radio.per_tx || radio.per_rx);

        // The request carries every value set, in the tables' encoding; the refused ones changed nothing.
        const std::string tx = per.run("tx");
        EXPECT_TRUE(has(tx, "BLE PER test Tx started\r\ncommand_id: 19\r\nenable: 1\r\naccess_address: 0x71764129\r\n"
                            "packet_length: 255\r\nphy_rate: 8\r\nrx_channel: 39\r\ntx_channel: 39\r\n"
                            "scrambler_seed: 0\r\npayload_type: 3\r\nchannel_type: 1\r\ntx_power: 4\r\n"
                            "transmit_mode: 0\r\nhopping: 1\r\nantenna: 2\r\ninter_packet_gap: 0\r\npll_mode: 0\r\n"
                            "rf_type: 1\r\nrf_chain: 2"))
            << tx;
        EXPECT_TRUE(radio.per_tx);
        EXPECT_EQ(radio.transmit.phy_rate, NWP_BLE_PER_PHY_CODED_S2);
        EXPECT_TRUE(has(per.run("channel 5"), "\033[31minvalid state 1; expected to be in state 0\r\n\033[0m"
                                              "Usage: channel <0..39>"));
        EXPECT_TRUE(has(per.run("tx"), "\033[31mInvalid state\r\n\033[0m"));
        EXPECT_TRUE(has(per.run("rx"), "\033[31mInvalid state\r\n\033[0m"));
        EXPECT_TRUE(has(per.run("stop"), "BLE PER test Tx stopped\r"));
        EXPECT_FALSE(radio.per_tx);

        per.exit();
        EXPECT_FALSE(radio.session) << "the shell's end ends the session";
        EXPECT_TRUE(has(fw.log, "[BLEPerTestApp] \033[0mStarting")) << fw.log;
        EXPECT_TRUE(has(fw.log, "[BLEPerTestApp] \033[0mStopping"));
        EXPECT_TRUE(has(fw.log, "Wi-Fi deinit status: 0x00000000"));
    });
}

TEST(BlePerTestShell, BurstStatisticsEvery500msUntilStopAndNoneInContinuousMode) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        TestShell per(remote);
        per.open("ble_per_test", "start_app: 1");
        const NwpRadioTestState& radio = nwp_radio_test_state();

        per.run("tx");
        std::string stats = per.wait(2100);
        std::vector<int> dones = numbers_after(stats, "tx_dones");
        ASSERT_EQ(dones.size(), 4u) << stats;
        EXPECT_TRUE(has(stats, notification("Tx Stats") + notification("tx_dones: " + std::to_string(dones[0]))));
        // 2 Mbit/s, 32 bytes: one packet every 625 us, 800 in each half second.
        for(size_t i = 1; i < dones.size(); i++) EXPECT_NEAR(dones[i] - dones[i - 1], 800, 2) << stats;
        EXPECT_TRUE(has(per.run("stop"), "BLE PER test Tx stopped\r"));
        const uint32_t reads = radio.stats_reads;
        EXPECT_TRUE(numbers_after(per.wait(1500), "tx_dones").empty());
        EXPECT_EQ(radio.stats_reads, reads);

        EXPECT_TRUE(has(per.run("mode 1"), "Transmit mode set to 1"));
        EXPECT_TRUE(has(per.run("tx"), "transmit_mode: 1\r\n"));
        EXPECT_TRUE(radio.per_tx);
        EXPECT_TRUE(per.wait(1500).find("Tx Stats") == std::string::npos) << "continuous mode starts no status thread";
        EXPECT_EQ(radio.stats_reads, reads);
        EXPECT_TRUE(has(per.run("stop"), "BLE PER test Tx stopped\r"));

        // Leaving with a test running ends the status thread and the session.
        EXPECT_TRUE(has(per.run("mode 0"), "Transmit mode set to 0"));
        per.run("tx");
        per.wait(600);
        per.exit();
        EXPECT_FALSE(radio.session);
        EXPECT_FALSE(radio.per_tx);
        const uint32_t final_reads = radio.stats_reads;
        remote.read_for(1500);
        EXPECT_EQ(radio.stats_reads, final_reads);
        EXPECT_FALSE(has(remote.output.substr(remote.output.rfind(PROMPT)), "Tx Stats"));
    });
}

TEST(BlePerTestShell, ReceiverCountsWhatTheAirCarriesOnItsChannelAndPhy) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        TestShell per(remote);
        per.open("ble_per_test", "start_app: 1");

        // A tester 3 dB above the 2 Mbit/s PHY's sensitivity on the default channel 10.
        nwp_radio_test_air_transmitter(10, NwpRadioTestPhy::Le2M, -90);
        const std::string rx = per.run("rx");
        EXPECT_TRUE(has(rx, "BLE PER test Rx started\r\ncommand_id: 20\r\nenable: 1\r\naccess_address: 0x71764129\r\n"
                            "ext_data_len_indication: 1\r\nphy_rate: 2\r\nrx_channel: 10\r\ntx_channel: 10\r\n"))
            << rx;
        const std::string stats = per.wait(1100);
        EXPECT_TRUE(has(stats, notification("Rx Stats"))) << stats;
        const std::vector<int> fail = numbers_after(stats, "crc_fail_cnt");
        const std::vector<int> pass = numbers_after(stats, "crc_pass_cnt");
        const std::vector<int> rssi = numbers_after(stats, "rssi");
        ASSERT_EQ(pass.size(), 2u) << stats;
        EXPECT_GT(pass[1], pass[0]);
        EXPECT_GT(fail[1], 0);
        EXPECT_NEAR(double(fail[1]) / (fail[1] + pass[1]), 0.21, 0.01) << "7 dB short of a clean signal";
        EXPECT_EQ(rssi[1], -90);
        EXPECT_TRUE(has(per.run("stop"), "BLE PER test Rx stopped\r"));

        // Another channel hears nothing.
        per.run("channel 11");
        per.run("rx");
        const std::string quiet = per.wait(600);
        EXPECT_EQ(numbers_after(quiet, "crc_pass_cnt"), std::vector<int>{0}) << quiet;
        EXPECT_EQ(numbers_after(quiet, "rssi"), std::vector<int>{-127});
        per.run("stop");
        per.exit();
    });
}

TEST(BlePerTestShell, AFailedStartLeavesAShellWhoseCommandsRefuse) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        const char* line;
        bool session_started;
    };
    const std::vector<Case> cases = {
        {"init", [] { nwp_radio_test_fail("init", 0x21); }, "Wireless initialization failed, error code: 0x00000021",
         false},
        {"region", [] { nwp_radio_test_fail("region", 0x7); }, "Failed to set region, error code: 0x00000007", true},
        {"address", [] { ble_controller_fail("local_address", 0x4E01); },
         "Failed to get local device address, error code: 0x00004E01", true},
        {"name", [] { nwp_radio_test_fail("get_local_name", 0x4E02); },
         "Failed to get local name, error code: 0x00004E02", true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            RemoteShell remote(fw);
            ASSERT_TRUE(remote.open());
            c.fail();
            TestShell per(remote);
            const std::string start = per.open("ble_per_test", "Failed to start BLE PER test");
            EXPECT_TRUE(has(start, notification(c.line))) << start;
            EXPECT_FALSE(has(start, "start_app: 1"));
            for(const char* command : {"tx", "rx", "stop", "channel 5", "tx_power 127"}) {
                EXPECT_TRUE(has(per.run(command), "\033[31mThe test did not start (see above); type exit to leave"))
                    << command;
            }
            EXPECT_FALSE(nwp_radio_test_state().per_tx);
            EXPECT_FALSE(nwp_radio_test_state().session) << "a session started is ended at once";
            // Only a session the shell started is ended: never the NWP the services run.
            EXPECT_EQ(has(fw.log, "Wi-Fi deinit status: 0x00000000"), c.session_started) << fw.log;
            per.exit();
            EXPECT_EQ(nwp_radio_test_state().sessions, c.session_started ? 1u : 0u);
        });
    }
}

TEST(BlePerTestShell, TheNetworkProcessorsRefusalIsShownAndTheStateStaysIdle) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        TestShell per(remote);
        per.open("ble_per_test", "start_app: 1");
        nwp_radio_test_fail("per_transmit", NWP_BLE_STATUS_BUSY);
        EXPECT_TRUE(has(per.run("tx"), "\033[31mFailed to start BLE PER TX test, error code: 0x00004E0D\033[0m"));
        EXPECT_TRUE(has(per.run("channel 3"), "BLE channel set to 3")) << "still idle";
        nwp_radio_test_fail("per_transmit", 0);
        per.run("tx");
        nwp_radio_test_fail("per_transmit", 0x4E01);
        EXPECT_TRUE(has(per.run("stop"), "\033[31mFailed to stop BLE PER TX test, error code: 0x00004E01\033[0m"));
        EXPECT_TRUE(has(per.run("channel 4"), "BLE channel set to 4")) << "idle after a failed stop too";
        nwp_radio_test_fail("per_receive", 0x4E0D);
        EXPECT_TRUE(has(per.run("rx"), "\033[31mFailed to start BLE PER RX test, error code: 0x00004E0D\033[0m"));
        per.exit();
    });
}

TEST(BleTestShell, DirectTestModesWithTheirParametersAndPacketCount) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        TestShell dtm(remote);
        uint8_t raw[6];
        nwp_host_ble_address(raw);
        char address[18];
        snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", raw[5], raw[4], raw[3], raw[2], raw[1],
                 raw[0]);
        const std::string start = dtm.open("ble_test", std::string("Local device address ") + address);
        EXPECT_TRUE(has(start, "+----------------------------+\r\n| Welcome to BLE Test shell! |\r\n"
                               "+----------------------------+\r\nTests the BLE GAP peripheral role.\r\n"))
            << start;
        EXPECT_TRUE(has(start, notification("Wi-Fi initialization is successful")));
        EXPECT_TRUE(has(start, notification("Firmware version is: b0.2.12.5.3.0.4")));
        EXPECT_TRUE(nwp_radio_test_state().session);

        EXPECT_TRUE(has(dtm.run("stop"), "stop\r\n\033[31mInvalid state\033[0m"));
        EXPECT_TRUE(has(dtm.run("tx"), "Tx test mode started. Channel:2434Mhz, Phy:1Mbps, Payload_len:32, "
                                       "Payload_type:PRBS9"));
        EXPECT_EQ(nwp_radio_test_state().dtm_length, 32);
        EXPECT_TRUE(has(dtm.run("rx"), "\033[31mInvalid state\033[0m"));
        EXPECT_TRUE(has(dtm.run("phy_rate 1"), "\033[31minvalid state 1; expected to be in state 0\r\n\033[0m"));
        EXPECT_TRUE(has(dtm.run("stop"), "Tx mode stopped"));

        EXPECT_TRUE(has(dtm.run("payload_len 252"), "\033[31margument out of bounds; expected >= 1, <= 251\r\n\033[0m"
                                                    "Usage: payload_len <1..251>\r\n  Payload length"));
        EXPECT_TRUE(has(dtm.run("channel 40"), OUT_OF_BOUNDS_CHANNEL));
        dtm.run("payload_len 251");
        dtm.run("payload_type 7");
        dtm.run("channel 0");
        EXPECT_TRUE(has(dtm.run("tx"), "Tx test mode started. Channel:2402Mhz, Phy:1Mbps, Payload_len:251, "
                                       "Payload_type:Alt Zero Alt One"));
        dtm.run("stop");

        // A tester on channel 0 with the 500 kbit/s coded PHY, well above sensitivity.
        nwp_radio_test_air_transmitter(0, NwpRadioTestPhy::Coded500k, -60, 1250);
        dtm.run("phy_rate 3");
        EXPECT_TRUE(has(dtm.run("rx"), "Rx test mode started. Channel:2402Mhz, Phy:500Kbps"));
        EXPECT_EQ(nwp_radio_test_state().dtm_phy, NwpRadioTestPhy::Coded500k);
        dtm.wait(1000);
        const std::string stop = dtm.run("stop");
        const std::vector<int> packets = numbers_after(stop, "number of packets");
        ASSERT_EQ(packets.size(), 1u) << stop;
        EXPECT_NEAR(packets[0], 800, 20) << "one packet every 1.25 ms for about a second";

        nwp_radio_test_fail("tx_test", NWP_BLE_STATUS_BUSY);
        EXPECT_TRUE(has(dtm.run("tx"), "\033[31mFailed to start Tx test mode\033[0m"));
        EXPECT_TRUE(has(dtm.run("channel 2"), "channel 2\r\n\r\n")) << "still idle";
        nwp_radio_test_fail("rx_test", NWP_BLE_STATUS_BUSY);
        EXPECT_TRUE(has(dtm.run("rx"), "\033[31mFailed to start Rx test mode\033[0m"));
        nwp_radio_test_fail("tx_test", 0);
        dtm.run("tx");
        nwp_radio_test_fail("end_test", 0x4E01);
        EXPECT_TRUE(has(dtm.run("stop"), "\033[31mFailed to stop test mode\033[0m"));
        EXPECT_TRUE(has(dtm.run("stop"), "\033[31mInvalid state\033[0m")) << "idle after a failed stop";

        dtm.exit();
        EXPECT_FALSE(nwp_radio_test_state().session);
        EXPECT_TRUE(has(fw.log, "[BLETestApp] \033[0mStopping"));
    });
}

TEST(BleTestShell, AFailedAddressReadStopsTheApplication) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        RemoteShell remote(fw);
        ASSERT_TRUE(remote.open());
        ble_controller_fail("local_address", 0x4E01);
        TestShell dtm(remote);
        const std::string start = dtm.open("ble_test", "Get local device address failed = 4e01");
        EXPECT_TRUE(has(dtm.run("rx"), "The test did not start"));
        EXPECT_FALSE(nwp_radio_test_state().session);
        dtm.exit();
    });
}

TEST(BleRadioTests, ThePeripheralKeepsTheRadioWhileItAdvertises) {
    // The engine alone: a test start while the peripheral holds the radio is refused as busy.
    ble_controller_reset();
    nwp_radio_test_reset();
    sl_wifi_device_configuration_t config{};
    config.coex_mode = SL_WIFI_COEX_MODE_BLE_RADIO_TEST;
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    EXPECT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_ALREADY_INITIALIZED);
    NwpBleAdvertiseParams params{};
    params.status = 1;
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&params), NWP_STATUS_OK);
    EXPECT_EQ(rsi_ble_tx_test_mode(0, NWP_BLE_TEST_PHY_1M, 10, 0), NWP_BLE_STATUS_BUSY);
    ASSERT_EQ(rsi_ble_stop_advertising(), NWP_STATUS_OK);
    EXPECT_EQ(rsi_ble_tx_test_mode(40, NWP_BLE_TEST_PHY_1M, 10, 0), NWP_BLE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rsi_ble_tx_test_mode(0, 5, 10, 0), NWP_BLE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rsi_ble_tx_test_mode(0, NWP_BLE_TEST_PHY_1M, 252, 0), NWP_BLE_STATUS_INVALID_PARAMETER);
    uint16_t packets = 99;
    EXPECT_EQ(rsi_ble_end_test_mode(&packets), NWP_BLE_STATUS_NO_TEST_RUNNING);
    NwpBlePerTransmit tx{};
    tx.command_id = NWP_BLE_PER_TRANSMIT_COMMAND;
    tx.enable = 1;
    tx.packet_length = 32;
    tx.phy_rate = NWP_BLE_PER_PHY_1M;
    for(uint8_t power : {0, 11, 126}) {
        tx.tx_power = power;
        EXPECT_EQ(rsi_ble_per_transmit(&tx), NWP_BLE_STATUS_INVALID_PARAMETER) << int(power);
    }
    tx.tx_power = 127;
    EXPECT_EQ(rsi_ble_per_transmit(&tx), NWP_STATUS_OK);
    EXPECT_EQ(rsi_ble_per_transmit(&tx), NWP_BLE_STATUS_BUSY) << "one test at a time";
    NwpBlePerStats stats{};
    EXPECT_EQ(rsi_bt_per_stats(7, &stats), NWP_BLE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
    EXPECT_FALSE(nwp_radio_test_state().per_tx) << "the session's end resets the radio";
    EXPECT_EQ(rsi_bt_per_stats(NWP_BLE_PER_STATS_COMMAND, &stats), int32_t(SL_STATUS_NOT_INITIALIZED));
    EXPECT_EQ(sl_wifi_deinit(), SL_STATUS_NOT_SUPPORTED) << "nothing else is ever de-initialised";
}

} // namespace
