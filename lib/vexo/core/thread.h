// Threads: the runtime's wrapper of a kernel task, with a state machine, flags and
// per-thread standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/status.h"

// The kernel task handle of a thread; for threads of this layer, the VexoThread's address.
typedef void* VexoThreadId;

typedef struct VexoThread VexoThread;

typedef enum : uint8_t {
    VexoThreadStateStopped = 0,
    VexoThreadStateStopping = 1,
    VexoThreadStateStarting = 2,
    VexoThreadStateRunning = 3,
} VexoThreadState;

typedef enum : uint8_t {
    VexoThreadPriorityIdle = 0,
    VexoThreadPriorityInit = 4,
    VexoThreadPriorityLowest = 14,
    VexoThreadPriorityLow = 15,
    VexoThreadPriorityNormal = 16,
    VexoThreadPriorityHigh = 17,
    VexoThreadPriorityHighest = 18,
    VexoThreadPriorityIsr = 31,
} VexoThreadPriority;

typedef int32_t (*VexoThreadCallback)(void* context);
typedef void (*VexoThreadStateCallback)(VexoThread* thread, VexoThreadState state, void* context);
typedef bool (*VexoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VexoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*VexoThreadStdinReadCallback)(char* buffer, size_t size, VexoWait timeout, void* context);

// Creation and configuration (configuration only while Stopped).
VexoThread* vexo_thread_alloc(void);
VexoThread* vexo_thread_alloc_ex(const char* name, uint32_t stack_size, VexoThreadCallback callback, void* context);
VexoThread* vexo_thread_alloc_service(const char* name, uint32_t stack_size, VexoThreadCallback callback, void* context);
void vexo_thread_free(VexoThread* thread);
void vexo_thread_set_name(VexoThread* thread, const char* name);
void vexo_thread_set_appid(VexoThread* thread, const char* appid);
void vexo_thread_set_stack_size(VexoThread* thread, size_t stack_size);
void vexo_thread_set_callback(VexoThread* thread, VexoThreadCallback callback);
void vexo_thread_set_context(VexoThread* thread, void* context);
void vexo_thread_set_state_callback(VexoThread* thread, VexoThreadStateCallback callback);
void vexo_thread_set_priority(VexoThread* thread, VexoThreadPriority priority);
void vexo_thread_set_signal_callback(VexoThread* thread, VexoThreadSignalCallback callback, void* context);
VexoThreadSignalCallback vexo_thread_get_signal_callback(VexoThread* thread);
VexoThreadState vexo_thread_get_state(VexoThread* thread);
VexoThreadId vexo_thread_get_id(VexoThread* thread);
const char* vexo_thread_get_name(VexoThread* thread);
int32_t vexo_thread_get_return_code(VexoThread* thread);

// Running.
void vexo_thread_start(VexoThread* thread);
bool vexo_thread_join(VexoThread* thread);
VexoThread* vexo_thread_get_current(void);
VexoThreadId vexo_thread_get_current_id(void);
void vexo_thread_yield(void);
void vexo_thread_suspend(VexoThreadId thread_id);
const char* vexo_thread_get_appid(VexoThreadId thread_id);
uint32_t vexo_thread_get_stack_space(VexoThreadId thread_id);
// The reaper of finished threads; never returns.
[[noreturn]] void vexo_thread_scrub(void);
// Creates the reaper's queue; part of vexo_init().
void vexo_thread_init(void);

// Thread flags; the top bit is reserved for error results.
uint32_t vexo_thread_flags_set(VexoThreadId thread_id, uint32_t flags);
uint32_t vexo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Standard input and output of the calling thread.
void vexo_thread_set_stdout_callback(VexoThreadStdoutWriteCallback callback, void* context);
void vexo_thread_set_stdin_callback(VexoThreadStdinReadCallback callback, void* context);
size_t vexo_thread_stdout_write(const char* data, size_t size);
int vexo_thread_stdout_flush(void);
size_t vexo_thread_stdin_read(char* buffer, size_t size, VexoWait timeout);
