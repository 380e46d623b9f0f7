// The command "ble_per_test": a nested shell for packet-error-rate measurements on the BLE
// radio with the network processor's PER engine. It starts a radio test session of the NWP,
// transmits or receives test packets with the parameters set in the shell, prints the PER
// statistics every 500 ms while a test runs, and ends the session when the shell ends.
#pragma once

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "vexo/core/primitives.h"
#include "vexo/core/string.h"
#include "vexo/core/thread.h"
#include "vexo_hal/nwp_radio_test.h"

typedef enum : uint8_t {
    BLEPerTestStateIdle = 0,
    BLEPerTestStateTx = 1,
    BLEPerTestStateRx = 2,
} BLEPerTestState;

typedef struct {
    VexoString* msg;
    CliShell* shell;
    volatile BLEPerTestState state;
    char local_name[NWP_BLE_LOCAL_NAME_MAX + 1];
    char device_address[18];
    NwpBlePerTransmit rsi_ble_per_tx;
    NwpBlePerReceive rsi_ble_per_rx;
    NwpBlePerStats per_stats;
    VexoThread* thread;       // "BLEPerTestShowStatus" while it runs
    VexoEventFlag* wake;      // wakes the status thread early when it must end
    volatile bool exit;       // tells the status thread to end
    bool nwp_initialised;     // the test session of the NWP was started, so it is ended
} BLEPerTestApp;

// A value table row: the name shown and the value put into the request.
typedef struct {
    const char* name;
    uint8_t value;
} BlePerTestValue;

extern const BlePerTestValue ble_per_test_phy_rate[4];
extern const BlePerTestValue ble_per_test_transmit_mode[3];
extern const BlePerTestValue ble_per_test_hopping_mode[3];

// Starts the application on `shell` (its messages go out as the shell's notifications); null,
// after printing why, when the NWP could not be prepared.
BLEPerTestApp* ble_per_test_app_start(CliShell* shell);
// Ends the status thread and the NWP's test session, and frees the application.
void ble_per_test_app_stop(BLEPerTestApp* app);

void ble_per_test_command(PipeSide* pipe, VexoString* args, void* context);
