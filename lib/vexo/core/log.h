// Levelled, tagged log lines written to a list of byte sinks.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    VexoLogLevelDefault = 0,
    VexoLogLevelNone = 1,
    VexoLogLevelError = 2,
    VexoLogLevelWarn = 3,
    VexoLogLevelInfo = 4,
    VexoLogLevelDebug = 5,
    VexoLogLevelTrace = 6,
} VexoLogLevel;

typedef void (*VexoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    VexoLogHandlerCallback callback;
    void* context;
} VexoLogHandler;

typedef struct {
    const char* str;
    VexoLogLevel level;
} VexoLogLevelDescription;

extern const VexoLogLevelDescription VEXO_LOG_LEVEL_DESCRIPTIONS[7];

void vexo_log_init(void);
void vexo_log_set_level(VexoLogLevel level);
VexoLogLevel vexo_log_get_level(void);
bool vexo_log_level_to_string(VexoLogLevel level, const char** str);
bool vexo_log_level_from_string(const char* str, VexoLogLevel* level);
bool vexo_log_add_handler(VexoLogHandler handler);
bool vexo_log_remove_handler(VexoLogHandler handler);
void vexo_log_tx(const uint8_t* data, size_t size);
void vexo_log_puts(const char* data);
// For the crash path, once every other thread is halted: raw output reaches the sinks even when
// a halted thread holds the log mutex half-way through a line, so the report is never lost.
void vexo_log_take_sinks_for_crash(void);
void vexo_log_putu32(uint32_t data);
void vexo_log_puthex32(uint32_t data);
void vexo_log_print_format(VexoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define VEXO_LOG_E(tag, ...) vexo_log_print_format(VexoLogLevelError, tag, __VA_ARGS__)
#define VEXO_LOG_W(tag, ...) vexo_log_print_format(VexoLogLevelWarn, tag, __VA_ARGS__)
#define VEXO_LOG_I(tag, ...) vexo_log_print_format(VexoLogLevelInfo, tag, __VA_ARGS__)
#define VEXO_LOG_D(tag, ...) vexo_log_print_format(VexoLogLevelDebug, tag, __VA_ARGS__)
#define VEXO_LOG_T(tag, ...) vexo_log_print_format(VexoLogLevelTrace, tag, __VA_ARGS__)
