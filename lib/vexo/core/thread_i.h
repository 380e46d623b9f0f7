// Layout of a thread record, for the runtime's own modules.
#pragma once

#include "vexo/core/string.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

typedef struct {
    VexoThreadStdoutWriteCallback write_callback;
    VexoString* buffer;
    void* context;
} VexoThreadStdout;

typedef struct {
    VexoThreadStdinReadCallback read_callback;
    VexoString* unread_buffer;
    void* context;
} VexoThreadStdin;

struct VexoThread {
    KernelTask container; // first: the record's address is the task handle
    void* stack_buffer;
    volatile VexoThreadState state;
    int32_t ret;
    VexoThreadCallback callback;
    void* context;
    VexoThreadStateCallback state_callback;
    void* state_context;
    VexoThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    VexoThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    VexoThreadStdout output;
    VexoThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

// Task notification words and the thread-local slot that holds the record.
constexpr uint32_t VEXO_THREAD_TLS_SLOT = 2;
constexpr uint32_t VEXO_THREAD_NOTIFY_FLAGS = 1;
constexpr uint32_t VEXO_THREAD_NOTIFY_EVENT_LOOP = 2;
