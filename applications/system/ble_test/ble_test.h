// The command "ble_test": a nested shell for the Bluetooth direct test modes (a transmitter
// test and a receiver test that counts the packets it heard). It starts a radio test session
// of the network processor and ends it when the shell ends.
#pragma once

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "vexo/core/string.h"
#include "vexo_hal/nwp.h"
#include "vexo_hal/nwp_radio_test.h"

typedef enum : uint8_t {
    BLETestStateIdle = 0,
    BLETestStateTx = 1,
    BLETestStateRx = 2,
} BLETestState;

typedef struct {
    VexoString* msg;
    CliShell* shell;
    BLETestState state;
    sl_wifi_firmware_version_t fw_version;
    uint8_t device_address[NWP_BLE_ADDRESS_SIZE];
    char device_address_text[18];
    uint8_t channel;      // RF channel, 0 to 39
    uint8_t phy;          // a ble_test_phy_rate value
    uint8_t payload_len;
    uint8_t payload_type;
    bool exit;
    bool nwp_initialised; // the test session of the NWP was started, so it is ended
} BLETestApp;

typedef struct {
    const char* name;
    uint8_t value;
} BleTestValue;

extern const BleTestValue ble_test_phy_rate[4];

BLETestApp* ble_test_app_start(CliShell* shell);
void ble_test_app_stop(BLETestApp* app);

void ble_test_command(PipeSide* pipe, VexoString* args, void* context);
