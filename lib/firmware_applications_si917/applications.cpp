// The tables of what the firmware runs, and their start.
#include "firmware_applications_si917/applications.h"

#include <iterator>

#include "ble/service/ble.h"
#include "ble_per_test/ble_per_test.h"
#include "ble_test/ble_test.h"
#include "cli_commands_common/cli_commands_common.h"
#include "cli_intercom/cli_intercom.h"
#include "input/input.h"
#include "intercom/intercom.h"
#include "intercom/intercom_watchdog.h"
#include "network/network.h"
#include "nvm/nvm.h"
#include "tls_crypto/tls_crypto.h"
#include "crypto_backup/crypto_backup.h"
#include "crypto/crypto_command.h"
#include "nvm_test/nvm_test.h"
#include "sl_info/sl_info.h"
#include "startup_dfu_hook/startup_dfu_hook.h"
#include "status_lights/status_lights.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "wifi/wifi.h"

// Services find one another through records, so this order is only the start order.
const TamberInternalApplication TAMBER_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
    {intercom_watchdog_srv, "IntercomWatchdogSrv", "intercom_watchdog", 512},
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    {input_srv, "InputSrv", "input", 1024},
    {tls_crypto_server_init, "TlsCryptoServer", "tls_crypto_server", 1024},
    {wifi_srv, "WifiSrv", "wifi", 4096},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    {ble_srv, "BleSrv", "ble", 4096},
};
const size_t TAMBER_SERVICES_COUNT = std::size(TAMBER_SERVICES);

const TamberInternalOnStartHook TAMBER_ON_SYSTEM_START[] = {
    {cli_on_system_start, 512},
    {startup_dfu_hook_on_system_start, 1024},
    {network_on_system_start, 512},
    {crypto_backup_server_init, 1024},
    {nvm_on_system_start, 2048},
    {sl_info_on_system_start, 1024},
};
const size_t TAMBER_ON_SYSTEM_START_COUNT = std::size(TAMBER_ON_SYSTEM_START);

const TamberInternalCommandApplication TAMBER_CLI_COMMANDS[] = {
    {crypto_command, "crypto", 4096, CliCommandFlagSecretArgs}, // "crypto write" takes key bytes
    {nvm_test_command, "nvm_test", 2048, CliCommandFlagDefault},
    {ble_test_command, "ble_test", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {ble_per_test_command, "ble_per_test", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {crash_cli_command, "crash", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
};
const size_t TAMBER_CLI_COMMANDS_COUNT = std::size(TAMBER_CLI_COMMANDS);

namespace {

constexpr const char* TAG = "SvcStartup";

int32_t hook_body(void* context) {
    reinterpret_cast<void (*)(void)>(context)();
    return 0;
}

void hook_state(VexoThread* thread, VexoThreadState state, void*) {
    vexo_check(thread);
    if(state == VexoThreadStateStopped) vexo_thread_free(thread);
}

} // namespace

void tamber_init_services(void) {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Starting %d services", int(TAMBER_SERVICES_COUNT));
    for(const TamberInternalApplication& service : TAMBER_SERVICES) {
        vexo_log_print_format(VexoLogLevelDebug, TAG, "Starting service %s", service.name);
        VexoThread* thread = vexo_thread_alloc_service(service.name, uint32_t(service.stack_size), service.app, nullptr);
        vexo_thread_set_appid(thread, service.appid);
        vexo_thread_start(thread);
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Running %d startup hooks", int(TAMBER_ON_SYSTEM_START_COUNT));
    for(const TamberInternalOnStartHook& hook : TAMBER_ON_SYSTEM_START) tamber_start_hook(&hook);
}

void tamber_start_hook(const TamberInternalOnStartHook* hook) {
    VexoThread* thread = vexo_thread_alloc_ex("Hook thread", uint32_t(hook->stack_size), hook_body,
                                              reinterpret_cast<void*>(hook->callback));
    vexo_thread_set_state_callback(thread, hook_state);
    vexo_thread_start(thread);
}
