// The BLE PER test shell.
#include "ble_per_test/ble_per_test.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble_per_test/ble_per_test_config.h"
#include "ble_test/ble_radio_shell.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo_hal/nwp.h"
#include "vexo_hal/nwp_ble.h"

const BlePerTestValue ble_per_test_phy_rate[4] = {
    {"1Mbps", NWP_BLE_PER_PHY_1M},
    {"2Mbps", NWP_BLE_PER_PHY_2M},
    {"125Kbps", NWP_BLE_PER_PHY_CODED_S8},
    {"500Kbps", NWP_BLE_PER_PHY_CODED_S2},
};
const BlePerTestValue ble_per_test_transmit_mode[3] = {
    {"burst", NWP_BLE_PER_MODE_BURST},
    {"continuous", NWP_BLE_PER_MODE_CONTINUOUS},
    {"cw", NWP_BLE_PER_MODE_CW},
};
const BlePerTestValue ble_per_test_hopping_mode[3] = {
    {"no_hopping", 0},
    {"fixed_hopping", 1},
    {"random_hopping", 2},
};

namespace {

constexpr const char* TAG = "BLEPerTestApp";
constexpr const char* LOCAL_NAME = "BLE_PERIPHERAL";
constexpr uint32_t STATUS_STACK_SIZE = 2048;
constexpr uint32_t STATUS_PERIOD_MS = 500;
constexpr uint32_t WAKE_EXIT = 1;

// What the sub-commands act on: the application, or null when it did not start.
struct PerShellContext {
    BLEPerTestApp* app;
};

void notify(BLEPerTestApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void notify(BLEPerTestApp* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vexo_string_vprintf(app->msg, format, args);
    va_end(args);
    cli_shell_notification_print(app->shell, vexo_string_get_cstr(app->msg));
}

unsigned long code(uint32_t status) { return static_cast<unsigned long>(status); }

// Reads the statistics every 500 ms and posts them to the shell. It never waits for the
// shell, which prints nothing while a command runs: "stop" waits for this thread to end.
int32_t show_status(void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    VexoString* text = vexo_string_alloc();
    while(!app->exit) {
        vexo_event_flag_wait(app->wake, WAKE_EXIT, VexoFlagWaitAny, STATUS_PERIOD_MS);
        if(app->exit) break;
        const int32_t status = rsi_bt_per_stats(NWP_BLE_PER_STATS_COMMAND, &app->per_stats);
        if(status != NWP_STATUS_OK) {
            VEXO_LOG_W(TAG, "Failed to read PER statistics, error code: 0x%08lX", code(uint32_t(status)));
            continue;
        }
        if(app->state == BLEPerTestStateTx) {
            vexo_string_printf(text, "Tx Stats\r\ntx_dones: %d", int(app->per_stats.tx_dones));
        } else {
            vexo_string_printf(text, "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: %d",
                               int(app->per_stats.crc_fail_count), int(app->per_stats.crc_pass_count),
                               int(app->per_stats.rssi));
        }
        cli_shell_notification_post(app->shell, vexo_string_get_cstr(text));
    }
    vexo_string_free(text);
    return 0;
}

void start_status_thread(BLEPerTestApp* app) {
    app->exit = false;
    vexo_event_flag_clear(app->wake, WAKE_EXIT);
    app->thread = vexo_thread_alloc_ex("BLEPerTestShowStatus", STATUS_STACK_SIZE, show_status, app);
    vexo_thread_start(app->thread);
}

void end_status_thread(BLEPerTestApp* app) {
    if(!app->thread) return;
    app->exit = true;
    vexo_event_flag_set(app->wake, WAKE_EXIT);
    vexo_thread_join(app->thread);
    vexo_thread_free(app->thread);
    app->thread = nullptr;
}

void set_defaults(BLEPerTestApp* app) {
    NwpBlePerTransmit& tx = app->rsi_ble_per_tx;
    tx.command_id = NWP_BLE_PER_TRANSMIT_COMMAND;
    tx.enable = 1;
    tx.access_address = NWP_BLE_TEST_ACCESS_ADDRESS;
    tx.packet_length = 32;
    tx.phy_rate = NWP_BLE_PER_PHY_2M;
    tx.rx_channel = 10;
    tx.tx_channel = 10;
    tx.scrambler_seed = 0;
    tx.payload_type = 0;
    tx.channel_type = 1;
    tx.tx_power = NWP_BLE_TX_POWER_REGION_MAX;
    tx.transmit_mode = NWP_BLE_PER_MODE_BURST;
    tx.hopping = 0;
    tx.antenna = 2;
    tx.inter_packet_gap = 0;
    tx.pll_mode = 0;
    tx.rf_type = 1;
    tx.rf_chain = 2;

    NwpBlePerReceive& rx = app->rsi_ble_per_rx;
    rx.command_id = NWP_BLE_PER_RECEIVE_COMMAND;
    rx.enable = 1;
    rx.access_address = NWP_BLE_TEST_ACCESS_ADDRESS;
    rx.ext_data_len_indication = 1;
    rx.phy_rate = NWP_BLE_PER_PHY_2M;
    rx.rx_channel = 10;
    rx.tx_channel = 10;
    rx.scrambler_seed = 0;
    rx.channel_type = 1;
    rx.loop_back = 0;
    rx.hopping = 0;
    rx.antenna = 2;
    rx.duty_cycling = 0;
    rx.pll_mode = 0;
    rx.rf_type = 1;
    rx.rf_chain = 2;
}

// The NWP's preparation, each step announced; false at the first that fails.
bool prepare_nwp(BLEPerTestApp* app) {
    sl_wifi_device_configuration_t device{};
    device.boot_option = 1;
    device.coex_mode = SL_WIFI_COEX_MODE_BLE_RADIO_TEST;
    sl_status_t status = sl_wifi_init(&device, nullptr, sl_wifi_default_event_handler);
    if(status != SL_STATUS_OK) {
        notify(app, "Wireless initialization failed, error code: 0x%08lX", code(status));
        return false;
    }
    app->nwp_initialised = true;
    notify(app, "Wireless Initialization Success");

    status = sl_si91x_set_device_region(SL_SI91X_CLIENT_MODE, SL_SI91X_WIFI_BAND_2_4GHZ, SL_SI91X_US);
    if(status != SL_STATUS_OK) {
        notify(app, "Failed to set region, error code: 0x%08lX", code(status));
        return false;
    }
    notify(app, "Set Region Success");

    status = sl_si91x_disable_radio();
    if(status != SL_STATUS_OK) {
        notify(app, "Failed to disable WLAN radio, error code: 0x%08lX", code(status));
        return false;
    }
    notify(app, "Disable WLAN radio success");

    sl_wifi_firmware_version_t version{};
    status = sl_wifi_get_firmware_version(&version);
    if(status != SL_STATUS_OK) {
        notify(app, "Failed to fetch firmware version, error code: 0x%08lX", code(status));
        return false;
    }
    notify(app, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", version.chip_id, version.rom_id, version.major,
           version.minor, version.security_version, version.patch_num, version.customer_id, version.build_num);

    uint8_t address[NWP_BLE_ADDRESS_SIZE] = {};
    int32_t ble_status = rsi_bt_get_local_device_address(address);
    if(ble_status != NWP_STATUS_OK) {
        notify(app, "Failed to get local device address, error code: 0x%08lX", code(uint32_t(ble_status)));
        return false;
    }
    ble_radio_test_address_text(address, app->device_address);
    notify(app, "Local device address : %s", app->device_address);

    ble_status = rsi_bt_set_local_name(LOCAL_NAME);
    if(ble_status != NWP_STATUS_OK) {
        notify(app, "Failed to set local name, error code: 0x%08lX", code(uint32_t(ble_status)));
        return false;
    }
    NwpBleLocalName name{};
    ble_status = rsi_bt_get_local_name(&name);
    if(ble_status != NWP_STATUS_OK) {
        notify(app, "Failed to get local name, error code: 0x%08lX", code(uint32_t(ble_status)));
        return false;
    }
    memcpy(app->local_name, name.name, sizeof(app->local_name) - 1);
    notify(app, "Local name set to: %s", app->local_name);
    notify(app, "start_app: 1");
    return true;
}

// --- The commands ---------------------------------------------------------------------------------

BLEPerTestApp* app_of(void* context) {
    BLEPerTestApp* app = static_cast<PerShellContext*>(context)->app;
    if(!app) printf("%s", BLE_RADIO_TEST_NOT_STARTED);
    return app;
}

bool read_parameter(BLEPerTestApp* app, VexoString* args, int32_t min, int32_t max, const char* usage,
                    int32_t* value) {
    return ble_radio_test_read_parameter(app->state, BLEPerTestStateIdle, args, min, max, usage, value);
}

void print_transmit(const NwpBlePerTransmit& r) {
    printf("BLE PER test Tx started\r\n");
    printf("command_id: %d\r\nenable: %d\r\naccess_address: 0x%08lX\r\npacket_length: %d\r\nphy_rate: %d\r\n",
           r.command_id, r.enable, static_cast<unsigned long>(r.access_address), r.packet_length, r.phy_rate);
    printf("rx_channel: %d\r\ntx_channel: %d\r\nscrambler_seed: %d\r\npayload_type: %d\r\nchannel_type: %d\r\n",
           r.rx_channel, r.tx_channel, r.scrambler_seed, r.payload_type, r.channel_type);
    printf("tx_power: %d\r\ntransmit_mode: %d\r\nhopping: %d\r\nantenna: %d\r\ninter_packet_gap: %d\r\n", r.tx_power,
           r.transmit_mode, r.hopping, r.antenna, r.inter_packet_gap);
    printf("pll_mode: %d\r\nrf_type: %d\r\nrf_chain: %d", r.pll_mode, r.rf_type, r.rf_chain);
}

void print_receive(const NwpBlePerReceive& r) {
    printf("BLE PER test Rx started\r\n");
    printf("command_id: %d\r\nenable: %d\r\naccess_address: 0x%08lX\r\next_data_len_indication: %d\r\n",
           r.command_id, r.enable, static_cast<unsigned long>(r.access_address), r.ext_data_len_indication);
    printf("phy_rate: %d\r\nrx_channel: %d\r\ntx_channel: %d\r\nscrambler_seed: %d\r\nchannel_type: %d\r\n",
           r.phy_rate, r.rx_channel, r.tx_channel, r.scrambler_seed, r.channel_type);
    printf("loop_back: %d\r\nhopping: %d\r\nantenna: %d\r\nduty_cycling: %d\r\npll_mode: %d\r\n", r.loop_back,
           r.hopping, r.antenna, r.duty_cycling, r.pll_mode);
    printf("rf_type: %d\r\nrf_chain: %d", r.rf_type, r.rf_chain);
}

void command_tx(PipeSide*, VexoString*, void* context) {
    BLEPerTestApp* app = app_of(context);
    if(!app) return;
    if(app->state != BLEPerTestStateIdle) {
        printf("\033[31mInvalid state\r\n\033[0m");
        return;
    }
    app->rsi_ble_per_tx.enable = 1;
    const int32_t status = rsi_ble_per_transmit(&app->rsi_ble_per_tx);
    if(status != NWP_STATUS_OK) {
        printf("\033[31mFailed to start BLE PER TX test, error code: 0x%08lX\033[0m", code(uint32_t(status)));
        return;
    }
    app->state = BLEPerTestStateTx;
    // Only bursts are counted: continuous and carrier modes have no packets to report.
    if(app->rsi_ble_per_tx.transmit_mode == NWP_BLE_PER_MODE_BURST) start_status_thread(app);
    print_transmit(app->rsi_ble_per_tx);
}

void command_rx(PipeSide*, VexoString*, void* context) {
    BLEPerTestApp* app = app_of(context);
    if(!app) return;
    if(app->state != BLEPerTestStateIdle) {
        printf("\033[31mInvalid state\r\n\033[0m");
        return;
    }
    app->rsi_ble_per_rx.enable = 1;
    const int32_t status = rsi_ble_per_receive(&app->rsi_ble_per_rx);
    if(status != NWP_STATUS_OK) {
        printf("\033[31mFailed to start BLE PER RX test, error code: 0x%08lX\033[0m", code(uint32_t(status)));
        return;
    }
    app->state = BLEPerTestStateRx;
    start_status_thread(app);
    print_receive(app->rsi_ble_per_rx);
}

void command_stop(PipeSide*, VexoString*, void* context) {
    BLEPerTestApp* app = app_of(context);
    if(!app) return;
    if(app->state == BLEPerTestStateIdle) {
        printf("Invalid state\r");
        return;
    }
    end_status_thread(app);
    if(app->state == BLEPerTestStateTx) {
        app->rsi_ble_per_tx.enable = 0;
        const int32_t status = rsi_ble_per_transmit(&app->rsi_ble_per_tx);
        if(status == NWP_STATUS_OK) {
            printf("BLE PER test Tx stopped\r");
        } else {
            printf("\033[31mFailed to stop BLE PER TX test, error code: 0x%08lX\033[0m", code(uint32_t(status)));
        }
    } else {
        app->rsi_ble_per_rx.enable = 0;
        const int32_t status = rsi_ble_per_receive(&app->rsi_ble_per_rx);
        if(status == NWP_STATUS_OK) {
            printf("BLE PER test Rx stopped\r");
        } else {
            printf("\033[31mFailed to stop BLE PER RX test, error code: 0x%08lX\033[0m", code(uint32_t(status)));
        }
    }
    app->state = BLEPerTestStateIdle;
}

void command_channel(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, NWP_BLE_CHANNEL_MAX, BLE_RADIO_TEST_USAGE_CHANNEL, &value)) return;
    app->rsi_ble_per_tx.rx_channel = app->rsi_ble_per_tx.tx_channel = uint8_t(value);
    app->rsi_ble_per_rx.rx_channel = app->rsi_ble_per_rx.tx_channel = uint8_t(value);
    printf("BLE channel set to %d", int(value));
}

void command_phy_rate(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 3, BLE_RADIO_TEST_USAGE_PHY_RATE, &value)) return;
    app->rsi_ble_per_tx.phy_rate = app->rsi_ble_per_rx.phy_rate = ble_per_test_phy_rate[value].value;
    printf("PHY rate set to %d", int(value));
}

void command_payload_len(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 1, 255, BLE_RADIO_TEST_USAGE_PAYLOAD_LEN_PER, &value)) return;
    app->rsi_ble_per_tx.packet_length = uint8_t(value);
    printf("Payload length set to %d", int(value));
}

void command_payload_type(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 7, BLE_RADIO_TEST_USAGE_PAYLOAD_TYPE, &value)) return;
    app->rsi_ble_per_tx.payload_type = uint8_t(value);
    printf("Payload type set to %d", int(value));
}

void command_mode(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 2, BLE_RADIO_TEST_USAGE_MODE, &value)) return;
    app->rsi_ble_per_tx.transmit_mode = ble_per_test_transmit_mode[value].value;
    printf("Transmit mode set to %d", int(value));
}

void command_hopping(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 2, BLE_RADIO_TEST_USAGE_HOPPING, &value)) return;
    app->rsi_ble_per_tx.hopping = ble_per_test_hopping_mode[value].value;
    printf("Hopping set to %d\r\n", int(value));
}

void command_tx_power(PipeSide*, VexoString* args, void* context) {
    BLEPerTestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 1, NWP_BLE_TX_POWER_REGION_MAX, BLE_RADIO_TEST_USAGE_TX_POWER, &value)) {
        return;
    }
    // Between the dBm values and the region's maximum nothing is a power the radio takes.
    if(value > 10 && value != NWP_BLE_TX_POWER_REGION_MAX) {
        printf("%s", BLE_RADIO_TEST_USAGE_TX_POWER);
        return;
    }
    app->rsi_ble_per_tx.tx_power = uint8_t(value);
    printf("Tx power set to %d", int(value));
}

void banner(void*) {
    printf("+---------------------------+\r\n");
    printf("| Welcome to BLE PER shell! |\r\n");
    printf("+---------------------------+\r\n");
    printf("Tests the BLE PER peripheral role.\r\n");
    printf("Works as the chip maker's example of the same name (ble_per): %s\r\n", TAMBER_BLE_PER_TEST_DOCS);
}

} // namespace

BLEPerTestApp* ble_per_test_app_start(CliShell* shell) {
    vexo_check(shell);
    VEXO_LOG_I(TAG, "Starting");
    auto* app = static_cast<BLEPerTestApp*>(calloc(1, sizeof(BLEPerTestApp)));
    app->msg = vexo_string_alloc();
    app->shell = shell;
    app->state = BLEPerTestStateIdle;
    app->wake = vexo_event_flag_alloc();
    set_defaults(app);
    if(!prepare_nwp(app)) {
        notify(app, "Failed to start BLE PER test");
        ble_per_test_app_stop(app);
        return nullptr;
    }
    return app;
}

void ble_per_test_app_stop(BLEPerTestApp* app) {
    vexo_check(app);
    VEXO_LOG_I(TAG, "Stopping");
    end_status_thread(app);
    const bool initialised = app->nwp_initialised;
    vexo_event_flag_free(app->wake);
    vexo_string_free(app->msg);
    free(app);
    // Only a session this application started is ended: a failed start leaves the NWP to the
    // services that run it.
    if(initialised) {
        const sl_status_t status = sl_wifi_deinit();
        VEXO_LOG_I(TAG, "Wi-Fi deinit status: 0x%08lX", code(status));
    }
}

void ble_per_test_command(PipeSide* pipe, VexoString*, void*) {
    vexo_check(pipe);
    static constexpr BleRadioTestCommand commands[] = {
        {"tx", command_tx},
        {"rx", command_rx},
        {"stop", command_stop},
        {"channel", command_channel},
        {"phy_rate", command_phy_rate},
        {"payload_len", command_payload_len},
        {"payload_type", command_payload_type},
        {"mode", command_mode},
        {"hopping", command_hopping},
        {"tx_power", command_tx_power},
    };
    ble_radio_test_shell_run<PerShellContext>(pipe, banner, ble_per_test_app_start, ble_per_test_app_stop, commands);
}
