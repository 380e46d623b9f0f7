// What the two BLE radio test shells share: the payload types, the parameter commands' guard,
// the usage texts and the address text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cli/args.h"
#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "vexo/core/string.h"

// Payload types of the test packets (the value is the argument).
inline constexpr const char* BLE_RADIO_TEST_PAYLOAD_TYPES[8] = {
    "PRBS9", "Four Ones Four Zeros", "Alt Ones and Zeros", "PRBS15",
    "All Ones", "All Zeros", "Four Zeros Four Ones", "Alt Zero Alt One",
};

inline constexpr const char BLE_RADIO_TEST_USAGE_CHANNEL[] =
    "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
inline constexpr const char BLE_RADIO_TEST_USAGE_PHY_RATE[] =
    "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps";
inline constexpr const char BLE_RADIO_TEST_USAGE_PAYLOAD_TYPE[] =
    "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, 4: 11111111, "
    "5: 00000000, 6: 00001111, 7: 01010101";
inline constexpr const char BLE_RADIO_TEST_USAGE_PAYLOAD_LEN_PER[] = "Usage: payload_len <1..255>\r\n  Payload length";
inline constexpr const char BLE_RADIO_TEST_USAGE_PAYLOAD_LEN_DTM[] = "Usage: payload_len <1..251>\r\n  Payload length";
inline constexpr const char BLE_RADIO_TEST_USAGE_MODE[] =
    "Usage: mode <0..2>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous, 2: CW (unmodulated carrier)";
inline constexpr const char BLE_RADIO_TEST_USAGE_HOPPING[] =
    "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed Hopping, 2: Random Hopping";
inline constexpr const char BLE_RADIO_TEST_USAGE_TX_POWER[] =
    "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, 127: Max Power Supported by Country "
    "region";

// The guard of every parameter command: the test is idle, the first argument a decimal number
// within [min, max]. Prints why and the usage text when it is not.
inline bool ble_radio_test_read_parameter(int state, int idle, VexoString* args, int32_t min, int32_t max,
                                          const char* usage, int32_t* value) {
    bool ok = false;
    if(state != idle) {
        printf("\033[31minvalid state %d; expected to be in state %d\r\n\033[0m", state, idle);
    } else if(!args_read_int_and_trim(args, value)) {
        printf("\033[31mexpected numeric argument\r\n\033[0m");
    } else if(*value < min || *value > max) {
        printf("\033[31margument out of bounds; expected >= %d, <= %d\r\n\033[0m", int(min), int(max));
    } else {
        ok = true;
    }
    if(!ok) printf("%s", usage);
    return ok;
}

// "XX:XX:XX:XX:XX:XX", most significant byte first, of an address the radio gives least
// significant byte first.
inline void ble_radio_test_address_text(const uint8_t address[6], char text[18]) {
    snprintf(text, 18, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2], address[1],
             address[0]);
}

// The message a shell refuses with when its application did not start.
inline constexpr const char BLE_RADIO_TEST_NOT_STARTED[] =
    "\033[31mThe test did not start (see above); type exit to leave\033[0m";

// A sub-command of a radio test shell.
struct BleRadioTestCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

// Runs a radio test shell in the calling command's thread until "exit": a registry of its own, a
// shell on the caller's pipe with `banner` and the prompt "ble_per", the application `start` makes
// (null when it did not start) as the context of every sub-command, then `stop` of a started
// application and the shell and registry freed. `Context` holds the application as `app`.
template <typename Context, typename App, size_t N>
void ble_radio_test_shell_run(PipeSide* pipe, CliShellMotd banner, App* (*start)(CliShell*), void (*stop)(App*),
                              const BleRadioTestCommand (&commands)[N]) {
    CliRegistry* registry = cli_registry_alloc();
    CliShell* shell = cli_shell_alloc(banner, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "ble_per");
    cli_shell_start(shell);

    Context context{start(shell)};
    for(const BleRadioTestCommand& command : commands) {
        cli_registry_add_command(registry, command.name, CliCommandFlagDefault, command.callback, &context);
    }

    cli_shell_join(shell);
    if(context.app) stop(context.app);
    cli_shell_free(shell);
    cli_registry_free(registry);
}
