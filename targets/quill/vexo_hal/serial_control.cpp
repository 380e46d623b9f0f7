// Serial control: one thread serialises port ownership and the routing of the log, so a
// port is never handed out while the log is being moved onto or off it.
#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo_hal/serial.h"

namespace {

constexpr uint32_t CONTROL_QUEUE_SIZE = 8;
constexpr uint32_t CONTROL_STACK_SIZE = 512;
constexpr uint32_t API_LOCK_DONE = 1;

struct VexoHalSerialControlMessage {
    VexoHalSerialControlMessageType type;
    VexoEventFlag* api_lock;
    const void* input;
    void* output;
};

struct VexoHalSerialControlMessageInputLogging {
    VexoHalSerialId id;
    uint32_t baud_rate;
};

struct VexoHalSerialControl {
    VexoHalSerialHandle handles[VexoHalSerialIdMax];
    VexoMessageQueue* queue;
    VexoThread* thread;
    VexoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    VexoLogHandler log_handler;
    VexoHalSerialHandle* log_serial;
};

VexoHalSerialControl* control = nullptr;

void log_tx(const uint8_t* data, size_t size, void* context) {
    if(size == 0) return;
    vexo_hal_serial_tx(static_cast<VexoHalSerialHandle*>(context), data, size, VexoWaitForever);
}

// Moves the log onto `handle`, or off every port when it is null.
void log_set_handle(VexoHalSerialHandle* handle) {
    if(control->log_serial) {
        vexo_log_remove_handler(control->log_handler);
        vexo_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if(handle) {
        vexo_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_serial = handle;
        control->log_handler = VexoLogHandler{log_tx, handle};
        vexo_log_add_handler(control->log_handler);
    }
}

bool handle_stop(const void*, void*) { return false; }

bool handle_acquire(const void* input, void* output) {
    VexoHalSerialId id = *static_cast<const VexoHalSerialId*>(input);
    vexo_check(id < VexoHalSerialIdMax);
    VexoHalSerialHandle* handle = &control->handles[id];
    VexoHalSerialHandle* result = nullptr;
    if(!handle->in_use) {
        if(control->log_serial == handle) log_set_handle(nullptr);
        handle->in_use = true;
        result = handle;
    }
    *static_cast<VexoHalSerialHandle**>(output) = result;
    return true;
}

bool handle_release(const void* input, void*) {
    auto* handle = static_cast<VexoHalSerialHandle*>(const_cast<void*>(input));
    vexo_check(handle && handle->id < VexoHalSerialIdMax && handle == &control->handles[handle->id]);
    vexo_check(handle->in_use);
    vexo_hal_serial_deinit(handle);
    handle->in_use = false;
    if(handle->id == control->log_config_serial_id) log_set_handle(handle);
    return true;
}

bool handle_is_busy(const void* input, void* output) {
    VexoHalSerialId id = *static_cast<const VexoHalSerialId*>(input);
    vexo_check(id < VexoHalSerialIdMax);
    *static_cast<bool*>(output) = control->handles[id].in_use;
    return true;
}

bool handle_logging(const void* input, void*) {
    const auto* config = static_cast<const VexoHalSerialControlMessageInputLogging*>(input);
    control->log_config_serial_id = config->id;
    control->log_config_serial_baud_rate = config->baud_rate;
    if(config->id < VexoHalSerialIdMax && !control->handles[config->id].in_use) {
        log_set_handle(&control->handles[config->id]);
    } else {
        log_set_handle(nullptr);
    }
    return true;
}

using Handler = bool (*)(const void* input, void* output);
constexpr Handler HANDLERS[] = {handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging};
static_assert(sizeof(HANDLERS) / sizeof(HANDLERS[0]) == VexoHalSerialControlMessageTypeLogging + 1);

int32_t control_thread(void* context) {
    auto* self = static_cast<VexoHalSerialControl*>(context);
    bool running = true;
    while(running) {
        VexoHalSerialControlMessage message{};
        vexo_check(vexo_message_queue_get(self->queue, &message, VexoWaitForever) == VexoStatusOk);
        vexo_check(message.type <= VexoHalSerialControlMessageTypeLogging);
        running = HANDLERS[message.type](message.input, message.output);
        if(message.api_lock) vexo_event_flag_set(message.api_lock, API_LOCK_DONE);
    }
    // Whoever still waits gets an answer of nothing.
    VexoHalSerialControlMessage message{};
    while(vexo_message_queue_get(self->queue, &message, 0) == VexoStatusOk) {
        if(message.api_lock) vexo_event_flag_set(message.api_lock, API_LOCK_DONE);
    }
    return 0;
}

void send(VexoHalSerialControlMessageType type, const void* input, void* output) {
    vexo_check(control);
    VexoEventFlag* lock = vexo_event_flag_alloc();
    VexoHalSerialControlMessage message{type, lock, input, output};
    vexo_check(vexo_message_queue_put(control->queue, &message, VexoWaitForever) == VexoStatusOk);
    uint32_t flags = vexo_event_flag_wait(lock, API_LOCK_DONE, VexoFlagWaitAny, VexoWaitForever);
    vexo_check(!(flags & 0x80000000u) && (flags & API_LOCK_DONE));
    vexo_event_flag_free(lock);
}

} // namespace

void vexo_hal_serial_control_init(void) {
    vexo_check(control == nullptr);
    control = static_cast<VexoHalSerialControl*>(malloc(sizeof(VexoHalSerialControl)));
    for(uint8_t id = 0; id < VexoHalSerialIdMax; id++) {
        control->handles[id] = VexoHalSerialHandle{VexoHalSerialId(id), false};
    }
    control->queue = vexo_message_queue_alloc(CONTROL_QUEUE_SIZE, sizeof(VexoHalSerialControlMessage));
    control->log_config_serial_id = VexoHalSerialIdMax;
    control->log_config_serial_baud_rate = 0;
    control->log_serial = nullptr;
    control->thread = vexo_thread_alloc_ex("SerialControlDriver", CONTROL_STACK_SIZE, control_thread, control);
    vexo_thread_set_priority(control->thread, VexoThreadPriorityHighest);
    vexo_thread_start(control->thread);
}

VexoHalSerialHandle* vexo_hal_serial_control_acquire(VexoHalSerialId id) {
    vexo_check(id < VexoHalSerialIdMax);
    VexoHalSerialHandle* handle = nullptr;
    send(VexoHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void vexo_hal_serial_control_release(VexoHalSerialHandle* handle) {
    vexo_check(handle);
    send(VexoHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool vexo_hal_serial_control_is_busy(VexoHalSerialId id) {
    vexo_check(id < VexoHalSerialIdMax);
    bool busy = false;
    send(VexoHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void vexo_hal_serial_control_set_logging_config(VexoHalSerialId id, uint32_t baud_rate) {
    vexo_check(id <= VexoHalSerialIdMax);
    vexo_check(baud_rate >= VEXO_HAL_SERIAL_LOG_BAUD_MIN && baud_rate <= VEXO_HAL_SERIAL_LOG_BAUD_MAX);
    if(!control) return;
    // Every port takes the same rates; ask the one that would carry the log.
    VexoHalSerialId probe = id < VexoHalSerialIdMax ? id : VexoHalSerialIdUlpuart;
    if(!vexo_hal_serial_is_baud_rate_supported(&control->handles[probe], baud_rate)) return;
    VexoHalSerialControlMessageInputLogging input{id, baud_rate};
    send(VexoHalSerialControlMessageTypeLogging, &input, nullptr);
}

void vexo_hal_serial_control_reset(void) { control = nullptr; }
