// The BLE direct test mode shell.
#include "ble_test/ble_test.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ble_test/ble_radio_shell.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo_hal/nwp_ble.h"

const BleTestValue ble_test_phy_rate[4] = {
    {"1Mbps", NWP_BLE_TEST_PHY_1M},
    {"2Mbps", NWP_BLE_TEST_PHY_2M},
    {"125Kbps", NWP_BLE_TEST_PHY_CODED_S8},
    {"500Kbps", NWP_BLE_TEST_PHY_CODED_S2},
};

namespace {

constexpr const char* TAG = "BLETestApp";
constexpr uint8_t DEFAULT_CHANNEL = 16;

struct TestShellContext {
    BLETestApp* app;
};

void notify(BLETestApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void notify(BLETestApp* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vexo_string_vprintf(app->msg, format, args);
    va_end(args);
    cli_shell_notification_print(app->shell, vexo_string_get_cstr(app->msg));
}

const char* phy_name(uint8_t phy) {
    for(const BleTestValue& row : ble_test_phy_rate) {
        if(row.value == phy) return row.name;
    }
    return "?";
}

bool prepare_nwp(BLETestApp* app) {
    sl_wifi_device_configuration_t device{};
    device.boot_option = 1;
    device.coex_mode = SL_WIFI_COEX_MODE_BLE_RADIO_TEST;
    sl_status_t status = sl_wifi_init(&device, nullptr, sl_wifi_default_event_handler);
    if(status != SL_STATUS_OK) {
        notify(app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
        return false;
    }
    app->nwp_initialised = true;
    notify(app, "Wi-Fi initialization is successful");

    status = sl_wifi_get_firmware_version(&app->fw_version);
    if(status == SL_STATUS_OK) {
        const sl_wifi_firmware_version_t& v = app->fw_version;
        notify(app, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", v.chip_id, v.rom_id, v.major, v.minor,
               v.security_version, v.patch_num, v.customer_id, v.build_num);
    } else {
        notify(app, "Firmware version Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
    }

    const int32_t ble_status = rsi_bt_get_local_device_address(app->device_address);
    if(ble_status != NWP_STATUS_OK) {
        notify(app, "Get local device address failed = %lx", static_cast<unsigned long>(uint32_t(ble_status)));
        return false;
    }
    ble_radio_test_address_text(app->device_address, app->device_address_text);
    notify(app, "Local device address %s", app->device_address_text);
    return true;
}

BLETestApp* app_of(void* context) {
    BLETestApp* app = static_cast<TestShellContext*>(context)->app;
    if(!app) printf("%s", BLE_RADIO_TEST_NOT_STARTED);
    return app;
}

bool read_parameter(BLETestApp* app, VexoString* args, int32_t min, int32_t max, const char* usage, int32_t* value) {
    return ble_radio_test_read_parameter(app->state, BLETestStateIdle, args, min, max, usage, value);
}

void command_tx(PipeSide*, VexoString*, void* context) {
    BLETestApp* app = app_of(context);
    if(!app) return;
    if(app->state != BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    if(rsi_ble_tx_test_mode(app->channel, app->phy, app->payload_len, app->payload_type) != NWP_STATUS_OK) {
        printf("\033[31mFailed to start Tx test mode\033[0m");
        return;
    }
    app->state = BLETestStateTx;
    printf("Tx test mode started. Channel:%dMhz, Phy:%s, Payload_len:%d, Payload_type:%s", 2402 + 2 * app->channel,
           phy_name(app->phy), app->payload_len, BLE_RADIO_TEST_PAYLOAD_TYPES[app->payload_type]);
}

void command_rx(PipeSide*, VexoString*, void* context) {
    BLETestApp* app = app_of(context);
    if(!app) return;
    if(app->state != BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    if(rsi_ble_rx_test_mode(app->channel, app->phy, 0) != NWP_STATUS_OK) {
        printf("\033[31mFailed to start Rx test mode\033[0m");
        return;
    }
    app->state = BLETestStateRx;
    printf("Rx test mode started. Channel:%dMhz, Phy:%s", 2402 + 2 * app->channel, phy_name(app->phy));
}

void command_stop(PipeSide*, VexoString*, void* context) {
    BLETestApp* app = app_of(context);
    if(!app) return;
    if(app->state == BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    uint16_t packets = 0;
    if(rsi_ble_end_test_mode(&packets) != NWP_STATUS_OK) {
        printf("\033[31mFailed to stop test mode\033[0m");
    } else if(app->state == BLETestStateTx) {
        printf("Tx mode stopped");
    } else {
        printf("Rx mode stopped, number of packets: %d", int(packets));
    }
    app->state = BLETestStateIdle;
}

void command_channel(PipeSide*, VexoString* args, void* context) {
    BLETestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, NWP_BLE_CHANNEL_MAX, BLE_RADIO_TEST_USAGE_CHANNEL, &value)) return;
    app->channel = uint8_t(value);
}

void command_phy_rate(PipeSide*, VexoString* args, void* context) {
    BLETestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 3, BLE_RADIO_TEST_USAGE_PHY_RATE, &value)) return;
    app->phy = ble_test_phy_rate[value].value;
}

void command_payload_len(PipeSide*, VexoString* args, void* context) {
    BLETestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 1, NWP_BLE_TEST_LENGTH_MAX, BLE_RADIO_TEST_USAGE_PAYLOAD_LEN_DTM, &value)) {
        return;
    }
    app->payload_len = uint8_t(value);
}

void command_payload_type(PipeSide*, VexoString* args, void* context) {
    BLETestApp* app = app_of(context);
    int32_t value = 0;
    if(!app || !read_parameter(app, args, 0, 7, BLE_RADIO_TEST_USAGE_PAYLOAD_TYPE, &value)) return;
    app->payload_type = uint8_t(value);
}

void banner(void*) {
    printf("+----------------------------+\r\n");
    printf("| Welcome to BLE Test shell! |\r\n");
    printf("+----------------------------+\r\n");
    printf("Tests the BLE GAP peripheral role.\r\n");
}

} // namespace

BLETestApp* ble_test_app_start(CliShell* shell) {
    vexo_check(shell);
    VEXO_LOG_I(TAG, "Starting");
    auto* app = static_cast<BLETestApp*>(calloc(1, sizeof(BLETestApp)));
    app->msg = vexo_string_alloc();
    app->shell = shell;
    app->state = BLETestStateIdle;
    app->channel = DEFAULT_CHANNEL;
    app->phy = NWP_BLE_TEST_PHY_1M;
    app->payload_len = 32;
    app->payload_type = 0;
    if(!prepare_nwp(app)) {
        ble_test_app_stop(app);
        return nullptr;
    }
    return app;
}

void ble_test_app_stop(BLETestApp* app) {
    vexo_check(app);
    VEXO_LOG_I(TAG, "Stopping");
    const bool initialised = app->nwp_initialised;
    vexo_string_free(app->msg);
    free(app);
    // Only a session this application started is ended.
    if(initialised) sl_wifi_deinit();
}

void ble_test_command(PipeSide* pipe, VexoString*, void*) {
    vexo_check(pipe);
    static constexpr BleRadioTestCommand commands[] = {
        {"tx", command_tx},
        {"rx", command_rx},
        {"stop", command_stop},
        {"channel", command_channel},
        {"phy_rate", command_phy_rate},
        {"payload_len", command_payload_len},
        {"payload_type", command_payload_type},
    };
    ble_radio_test_shell_run<TestShellContext>(pipe, banner, ble_test_app_start, ble_test_app_stop, commands);
}
