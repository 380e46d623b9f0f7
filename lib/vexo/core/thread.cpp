// Threads over kernel tasks: states, the reaper, flags and standard input and output.
#include "vexo/core/thread.h"

#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/hal.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread_i.h"
#include "vexo/kernel/kernel.h"

namespace {

VexoMessageQueue* vexo_thread_scrub_message_queue = nullptr;

constexpr uint32_t FLAGS_ERROR_BIT = 0x80000000u;
constexpr size_t STACK_SIZE_MAX = 0x3FFFC;

bool scheduler_started() { return kernel_scheduler_state() != KernelSchedulerNotStarted; }

void set_state(VexoThread* thread, VexoThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }

void init_defaults(VexoThread* thread) {
    thread->output.buffer = vexo_string_alloc();
    thread->input.unread_buffer = vexo_string_alloc();
    VexoThread* creator = vexo_thread_get_current();
    const char* appid = "unknown";
    if(!scheduler_started()) {
        appid = "driver";
    } else if(creator && creator->appid) {
        appid = creator->appid;
    }
    thread->appid = strdup(appid);
    thread->priority = VexoThreadPriorityNormal;
    switch(vexo_hal_memory_get_heap_track_mode()) {
    case VexoHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case VexoHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = creator && creator->heap_trace_enabled;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

void flush_output(VexoThread* thread) {
    VexoString* buffer = thread->output.buffer;
    if(vexo_string_empty(buffer)) return;
    const char* text = vexo_string_get_cstr(buffer);
    size_t size = vexo_string_size(buffer);
    if(thread->output.write_callback) {
        thread->output.write_callback(text, size, thread->output.context);
    } else {
        vexo_log_tx(reinterpret_cast<const uint8_t*>(text), size);
    }
    vexo_string_reset(buffer);
}

void write_direct(VexoThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        vexo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

void thread_body(void* arg) {
    auto* thread = static_cast<VexoThread*>(arg);
    vexo_check(thread && kernel_task_get_tls(nullptr, VEXO_THREAD_TLS_SLOT) == nullptr);
    kernel_task_set_tls(nullptr, VEXO_THREAD_TLS_SLOT, thread);
    vexo_check(thread->state == VexoThreadStateStarting);
    set_state(thread, VexoThreadStateRunning);
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) vexo_crash("Service threads MUST NOT return");
    if(thread->heap_trace_enabled) {
        vexo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        vexo_log_print_format(thread->heap_size ? VexoLogLevelError : VexoLogLevelInfo, "VexoThread",
                              "%s allocation balance: %zu", thread->name ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }
    vexo_check(thread->state == VexoThreadStateRunning);
    flush_output(thread);
    set_state(thread, VexoThreadStateStopping);
    vexo_check(vexo_message_queue_put(vexo_thread_scrub_message_queue, &thread, VexoWaitForever) == VexoStatusOk);
    kernel_task_suspend(nullptr);
    vexo_crash("You are doing it wrong");
}

VexoThread* checked(VexoThread* thread) {
    vexo_check(thread);
    return thread;
}

void check_stopped(VexoThread* thread) { vexo_check(checked(thread)->state == VexoThreadStateStopped); }

} // namespace

void vexo_thread_init(void) {
    vexo_thread_scrub_message_queue = vexo_message_queue_alloc(8, sizeof(VexoThread*));
}

VexoThread* vexo_thread_alloc(void) {
    auto* thread = static_cast<VexoThread*>(malloc(sizeof(VexoThread)));
    init_defaults(thread);
    return thread;
}

VexoThread* vexo_thread_alloc_ex(const char* name, uint32_t stack_size, VexoThreadCallback callback, void* context) {
    VexoThread* thread = vexo_thread_alloc();
    vexo_thread_set_name(thread, name);
    vexo_thread_set_stack_size(thread, stack_size);
    vexo_thread_set_callback(thread, callback);
    vexo_thread_set_context(thread, context);
    return thread;
}

VexoThread* vexo_thread_alloc_service(const char* name, uint32_t stack_size, VexoThreadCallback callback,
                                      void* context) {
    auto* thread = static_cast<VexoThread*>(memmgr_alloc_from_pool(sizeof(VexoThread)));
    init_defaults(thread);
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;
    vexo_thread_set_name(thread, name);
    vexo_thread_set_callback(thread, callback);
    vexo_thread_set_context(thread, context);
    return thread;
}

void vexo_thread_free(VexoThread* thread) {
    check_stopped(thread);
    vexo_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    vexo_string_free(thread->output.buffer);
    vexo_string_free(thread->input.unread_buffer);
    free(thread);
}

void vexo_thread_set_name(VexoThread* thread, const char* name) {
    check_stopped(thread);
    free(thread->name);
    thread->name = copy_text(name);
}

void vexo_thread_set_appid(VexoThread* thread, const char* appid) {
    check_stopped(thread);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

void vexo_thread_set_stack_size(VexoThread* thread, size_t stack_size) {
    check_stopped(thread);
    vexo_check(!thread->is_service);
    vexo_check(stack_size > 0 && stack_size <= STACK_SIZE_MAX && stack_size % 4 == 0);
    free(thread->stack_buffer);
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void vexo_thread_set_callback(VexoThread* thread, VexoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void vexo_thread_set_context(VexoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void vexo_thread_set_state_callback(VexoThread* thread, VexoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void vexo_thread_set_priority(VexoThread* thread, VexoThreadPriority priority) {
    check_stopped(thread);
    vexo_check(priority <= VexoThreadPriorityIsr);
    thread->priority = priority;
}

void vexo_thread_set_signal_callback(VexoThread* thread, VexoThreadSignalCallback callback, void* context) {
    vexo_check(thread);
    vexo_check(thread->state == VexoThreadStateStopped || thread == vexo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

VexoThreadSignalCallback vexo_thread_get_signal_callback(VexoThread* thread) { return checked(thread)->signal_callback; }

VexoThreadState vexo_thread_get_state(VexoThread* thread) { return checked(thread)->state; }

VexoThreadId vexo_thread_get_id(VexoThread* thread) { return checked(thread); }

const char* vexo_thread_get_name(VexoThread* thread) { return checked(thread)->name; }

int32_t vexo_thread_get_return_code(VexoThread* thread) { return checked(thread)->ret; }

void vexo_thread_start(VexoThread* thread) {
    check_stopped(thread);
    vexo_check(thread->callback && thread->stack_size > 0);
    set_state(thread, VexoThreadStateStarting);
    kernel_task_create(&thread->container, thread->name ? thread->name : "", thread->stack_buffer,
                       thread->stack_size / 4, thread->priority, thread_body, thread);
}

bool vexo_thread_join(VexoThread* thread) {
    vexo_check(thread && !thread->is_service && thread != vexo_thread_get_current());
    while(thread->state != VexoThreadStateStopped) vexo_delay_tick(2);
    return true;
}

VexoThread* vexo_thread_get_current(void) {
    if(kernel_in_isr() || !kernel_task_current()) return nullptr;
    return static_cast<VexoThread*>(kernel_task_get_tls(nullptr, VEXO_THREAD_TLS_SLOT));
}

VexoThreadId vexo_thread_get_current_id(void) { return kernel_task_current(); }

void vexo_thread_yield(void) {
    vexo_check(!kernel_in_isr());
    kernel_task_yield();
}

void vexo_thread_suspend(VexoThreadId thread_id) {
    vexo_check(thread_id);
    kernel_task_suspend(static_cast<KernelTask*>(thread_id));
}

const char* vexo_thread_get_appid(VexoThreadId thread_id) {
    if(kernel_in_isr() || !thread_id) return "system";
    auto* thread = static_cast<VexoThread*>(kernel_task_get_tls(static_cast<KernelTask*>(thread_id), VEXO_THREAD_TLS_SLOT));
    return thread && thread->appid ? thread->appid : "system";
}

uint32_t vexo_thread_get_stack_space(VexoThreadId thread_id) {
    if(kernel_in_isr() || !thread_id) return 0;
    return kernel_task_stack_high_water(static_cast<KernelTask*>(thread_id)) * 4;
}

void vexo_thread_scrub(void) {
    for(;;) {
        VexoThread* thread = nullptr;
        vexo_check(vexo_message_queue_get(vexo_thread_scrub_message_queue, &thread, VexoWaitForever) == VexoStatusOk);
        kernel_task_delete(&thread->container);
        vexo_check(kernel_task_get_tls(&thread->container, VEXO_THREAD_TLS_SLOT) == thread);
        kernel_task_set_tls(&thread->container, VEXO_THREAD_TLS_SLOT, nullptr);
        set_state(thread, VexoThreadStateStopped);
    }
}

// --- Flags ---------------------------------------------------------------------------------

uint32_t vexo_thread_flags_set(VexoThreadId thread_id, uint32_t flags) {
    if(!thread_id || (flags & FLAGS_ERROR_BIT)) return uint32_t(VexoStatusErrorParameter);
    auto* task = static_cast<KernelTask*>(thread_id);
    uint32_t result = task->notify_value[VEXO_THREAD_NOTIFY_FLAGS] | flags;
    if(kernel_in_isr()) {
        bool woken = task->priority > (kernel_task_current() ? kernel_task_current()->priority : 0);
        kernel_notify(task, VEXO_THREAD_NOTIFY_FLAGS, flags);
        kernel_yield_from_isr(woken);
    } else {
        kernel_notify(task, VEXO_THREAD_NOTIFY_FLAGS, flags);
    }
    return result;
}

uint32_t vexo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kernel_in_isr()) return uint32_t(VexoStatusErrorISR);
    if(flags & FLAGS_ERROR_BIT) return uint32_t(VexoStatusErrorParameter);
    uint32_t clear = (options & VexoFlagNoClear) ? 0 : flags;
    auto satisfied = [&](uint32_t value) {
        return (options & VexoFlagWaitAll) ? (value & flags) == flags : (value & flags) != 0;
    };
    {
        // Flags left in the word by an earlier wait count at once: the word keeps them.
        KernelTask* self = kernel_task_current();
        VexoCriticalSection critical;
        uint32_t value = self->notify_value[VEXO_THREAD_NOTIFY_FLAGS];
        if(satisfied(value)) {
            self->notify_value[VEXO_THREAD_NOTIFY_FLAGS] = value & ~clear;
            return value;
        }
    }
    uint32_t start = vexo_get_tick();
    uint32_t remaining = timeout;
    uint32_t rflags = 0;
    for(;;) {
        uint32_t value = 0;
        if(!kernel_notify_wait(VEXO_THREAD_NOTIFY_FLAGS, 0, clear, &value, remaining)) {
            return uint32_t(timeout == 0 ? VexoStatusErrorResource : VexoStatusErrorTimeout);
        }
        rflags = (rflags & flags) | value;
        if(satisfied(rflags)) return rflags;
        if(timeout == 0) return uint32_t(VexoStatusErrorResource);
        if(timeout != VexoWaitForever) {
            uint32_t elapsed = vexo_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

// --- Standard input and output ---------------------------------------------------------------

void vexo_thread_set_stdout_callback(VexoThreadStdoutWriteCallback callback, void* context) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void vexo_thread_set_stdin_callback(VexoThreadStdinReadCallback callback, void* context) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    thread->input.read_callback = callback;
    thread->input.context = context;
}

size_t vexo_thread_stdout_write(const char* data, size_t size) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    if(!data || size == 0) return size_t(vexo_thread_stdout_flush());
    if(data[size - 1] == '\n' && vexo_string_empty(thread->output.buffer)) {
        write_direct(thread, data, size); // a whole line: no copy
        return size;
    }
    // A line finished by this write leaves in one piece with its buffered start.
    for(size_t i = 0; i < size; i++) {
        vexo_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n') flush_output(thread);
    }
    return size;
}

int vexo_thread_stdout_flush(void) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    flush_output(thread);
    return 0;
}

size_t vexo_thread_stdin_read(char* buffer, size_t size, VexoWait timeout) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    VexoString* unread = thread->input.unread_buffer;
    size_t from_unread = vexo_string_size(unread) < size ? vexo_string_size(unread) : size;
    if(from_unread) {
        memcpy(buffer, vexo_string_get_cstr(unread), from_unread);
        vexo_string_right(unread, from_unread);
    }
    size_t from_callback = 0;
    if(thread->input.read_callback) {
        from_callback = thread->input.read_callback(buffer + from_unread, size - from_unread, timeout,
                                                    thread->input.context);
    }
    return from_unread + from_callback;
}
