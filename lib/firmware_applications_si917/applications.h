// What runs: the services, the start-up hooks and the shell commands built into the firmware.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/cli.h"
#include "vexo/core/thread.h"

typedef struct {
    VexoThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
} TamberInternalApplication;

typedef struct {
    void (*callback)(void);
    size_t stack_size;
} TamberInternalOnStartHook;

typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size;
    CliCommandFlag flags;
} TamberInternalCommandApplication;

extern const TamberInternalApplication TAMBER_SERVICES[];
extern const size_t TAMBER_SERVICES_COUNT;
extern const TamberInternalOnStartHook TAMBER_ON_SYSTEM_START[];
extern const size_t TAMBER_ON_SYSTEM_START_COUNT;
extern const TamberInternalCommandApplication TAMBER_CLI_COMMANDS[];
extern const size_t TAMBER_CLI_COMMANDS_COUNT;

// Starts every service, then every start-up hook, in table order; waits for none.
void tamber_init_services(void);

// Runs one start-up hook in a short-lived thread that is freed once the reaper has it.
void tamber_start_hook(const TamberInternalOnStartHook* hook);
