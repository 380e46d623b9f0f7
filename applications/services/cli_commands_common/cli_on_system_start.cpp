// The start-up hook that builds the main command registry from the firmware's command table.
#include "cli_commands_common/cli_commands_common.h"
#include "firmware_applications_si917/applications.h"
#include "vexo/core/record.h"

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "device_info", CliCommandFlagParallelSafe, cli_command_device_info, nullptr,
                                4096);
    for(size_t i = 0; i < TAMBER_CLI_COMMANDS_COUNT; i++) {
        const TamberInternalCommandApplication& row = TAMBER_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr, row.stack_size);
    }
    vexo_record_create("cli", registry);
}
