// The GATT services' objects: characteristics and their values, frame intake and processing.
#include "ble/service/ble_service.h"

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ble/worker/ble_worker.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/string.h"

struct BleCharacteristicObject {
    bool modified; // the peer wrote `written`, not yet reported to the host
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t cccd_value;
    uint16_t cccd_handle;
    uint16_t handle;
    uint8_t* data; // the current value: the peer's or the host's, whichever came last
    // What the peer wrote, kept apart until reported: a host value set meanwhile must not take
    // its place in the report.
    uint8_t written_size;
    uint8_t* written;
    const BleCharacteristicDescriptor* descriptor;
};

struct BleServiceObject {
    volatile bool ready;
    bool registered;
    const BleServiceDescriptor* config;
    BleCharacteristicObject* chars;
    VexoMessageQueue* message_queue;
    IntercomChannel* intercom_ch;
    VexoMutex* service_lock;
    VexoSemaphore* frame_lock;
    volatile bool frame_pending;
    // The pending frame's service could not be queued: the "BleSrv" thread looks for it.
    volatile bool stranded;
    // Incoming frames; outgoing ones are built apart, so that a frame taken in while one is
    // being sent cannot touch the bytes in flight.
    size_t buffer_size;
    uint8_t* frame_buf;
    size_t tx_size;
    uint8_t* tx_buf;
    VexoString* error;
    void* service_handler;
    uint16_t handle;
};

namespace {

constexpr const char* TAG_BASE = "BleServiceBase";
constexpr const char* TAG_917 = "BleService917";
constexpr uint32_t FRAME_LOCK_TIMEOUT_MS = 500;
constexpr uint32_t ENQUEUE_TIMEOUT_MS = 100;
// A peer write waits for its report: as long as an ATT transaction may take.
constexpr uint32_t ENQUEUE_RUN_TIMEOUT_MS = 30000;
constexpr size_t FRAME_BUFFER_MAX = BLE_INTERCOM_FRAME_MAX - 1;

uint8_t* grow(uint8_t* buffer, size_t* size, size_t wanted) {
    vexo_check(wanted <= FRAME_BUFFER_MAX);
    if(wanted <= *size) return buffer;
    *size = wanted;
    return static_cast<uint8_t*>(realloc(buffer, wanted));
}

const BleIntercomFrameHeader& pending_header(BleServiceObject* service) {
    return *reinterpret_cast<const BleIntercomFrameHeader*>(service->frame_buf);
}

void send_frame(BleServiceObject* service, BleIntercomFrameType frame_type, uint8_t command, bool result,
                size_t data_size, const void* data) {
    const size_t size = BLE_INTERCOM_HEADER_SIZE + data_size;
    service->tx_buf = grow(service->tx_buf, &service->tx_size, size);
    BleIntercomFrameHeader header{};
    header.source = BleIntercomFrameSourceService;
    header.frame_type = frame_type;
    header.command = command;
    header.service_index = ble_wire_le16(service->config->index);
    header.result = result;
    header.data_size = ble_wire_le32(uint32_t(data_size));
    memcpy(service->tx_buf, &header, sizeof(header));
    if(data_size) memcpy(service->tx_buf + BLE_INTERCOM_HEADER_SIZE, data, data_size);
    vexo_check(intercom_tx(service->intercom_ch, service->tx_buf, size, VexoWaitForever) == size);
}

void answer(BleServiceObject* service, BleServiceCommandEnum command, bool result) {
    send_frame(service, BleIntercomFrameTypeResponse, command, result, vexo_string_size(service->error),
               vexo_string_get_cstr(service->error));
}

// Checks a whole pack before any of it is applied: every index known, every value non-empty
// and within its characteristic (a variable one takes the size of its first value).
bool pack_is_valid(BleServiceObject* service, const uint8_t* pack, size_t size) {
    std::array<uint16_t, 8> limit{};
    for(size_t i = 0; i < service->config->char_count && i < limit.size(); i++) {
        const BleCharacteristicObject& c = service->chars[i];
        limit[i] = c.data ? c.max_data_size : BLE_CHARACTERISTIC_DATA_MAX;
    }
    bool valid = true;
    bool walked = ble_wire_pack_for_each(pack, size, [&](const BleWirePackEntry& entry) {
        if(entry.index >= service->config->char_count || entry.data_size == 0 || entry.data_size > limit[entry.index]) {
            valid = false;
            return;
        }
        if(!service->chars[entry.index].data) limit[entry.index] = entry.data_size;
    });
    return walked && valid;
}

// Sets each value in pack order; `send` passes each on to the peer. False when a value did not
// reach the radio or the peer (the error names the last such characteristic).
bool apply_pack(BleServiceObject* service, const uint8_t* pack, size_t size, bool send) {
    bool sent = true;
    (void)ble_wire_pack_for_each(pack, size, [&](const BleWirePackEntry& entry) {
        BleCharacteristicObject* c = &service->chars[entry.index];
        // The host's own value: not news for the host, and a peer's write still to be reported
        // stays so.
        vexo_check(ble_characteristic_set_data(c, entry.data, entry.data_size));
        if(send && service->registered && c->handle &&
           !ble_worker_send(c->handle, c->data_size, c->data, c->cccd_value)) {
            ble_service_set_error(service, "Failed to send %s", c->descriptor->name);
            sent = false;
        }
    });
    return sent;
}

void execute_init(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(!ble_worker_is_initialised()) {
        ble_service_set_error(service, "BLE not initialised");
    } else if(size == 0) {
        ble_service_set_error(service, "Empty init data");
    } else if(!pack_is_valid(service, data, size)) {
        ble_service_set_error(service, "Invalid init data");
    } else {
        vexo_string_reset(service->error);
        // A service is registered once per boot; a later Init only brings new values.
        const bool sent = apply_pack(service, data, size, service->registered);
        if(!service->registered) service->registered = ble_worker_register_service(service);
        if(!service->registered) {
            ble_service_set_error(service, "Failed to register service");
        } else if(sent) {
            service->ready = true;
        }
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG_917, "%s - %s", service->config->name,
                          service->ready ? "Ready" : "Not ready");
    answer(service, BleServiceCommandInit, service->ready);
}

void execute_update(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(size == 0) {
        ble_service_set_error(service, "Empty data");
        answer(service, BleServiceCommandUpdate, false);
        return;
    }
    if(!pack_is_valid(service, data, size)) {
        ble_service_set_error(service, "Invalid data");
        answer(service, BleServiceCommandUpdate, false);
        return;
    }
    answer(service, BleServiceCommandUpdate, apply_pack(service, data, size, true));
}

// The host has taken the peer's write(s): byte 0 a count, byte 1 the characteristic.
void execute_update_response(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(size < 2 || data[1] >= service->config->char_count) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - invalid update confirmation", service->config->name);
        return;
    }
    if(!service->registered) return; // no peer can have written to it
    BleCharacteristicObject* c = &service->chars[data[1]];
    for(uint8_t i = 0; i < data[0]; i++) ble_worker_receive_confirm(c->handle, c->cccd_value);
}

void execute_run(BleServiceObject* service) {
    // Count byte plus, at most, every characteristic at its largest.
    size_t size = 1;
    for(size_t i = 0; i < service->config->char_count; i++) size += 2 + BLE_CHARACTERISTIC_DATA_MAX;
    auto* pack = static_cast<uint8_t*>(malloc(size));
    size_t used = 1;
    for(size_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* c = &service->chars[i];
        if(!c->modified) continue;
        pack[0]++;
        pack[used] = uint8_t(c->descriptor->intercom_index);
        pack[used + 1] = c->written_size;
        memcpy(pack + used + 2, c->written, c->written_size);
        used += 2 + c->written_size;
        c->modified = false;
    }
    send_frame(service, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, true, used, pack);
    free(pack);
}

void execute_frame(BleServiceObject* service) {
    const BleIntercomFrameHeader& header = pending_header(service);
    const uint8_t* data = service->frame_buf + BLE_INTERCOM_HEADER_SIZE;
    const size_t size = ble_wire_le32(header.data_size);
    if(!header.result) {
        ble_service_set_error(service, "Error, frame_type: %d, cmd: %d,", header.frame_type, header.command);
        return;
    }
    switch(header.command) {
    case BleServiceCommandInit:
        if(header.frame_type == BleIntercomFrameTypeRequest) execute_init(service, data, size);
        break;
    case BleServiceCommandUpdate:
        if(header.frame_type == BleIntercomFrameTypeRequest) {
            execute_update(service, data, size);
        } else {
            execute_update_response(service, data, size);
        }
        break;
    case BleServiceCommandRun:
        execute_run(service);
        break;
    default:
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - unknown command %d", service->config->name,
                              header.command);
        break;
    }
}

} // namespace

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, VexoMessageQueue* queue,
                                    IntercomChannel* channel) {
    vexo_check(descriptor && queue);
    vexo_check(descriptor->char_count <= 8);
    auto* service = static_cast<BleServiceObject*>(malloc(sizeof(BleServiceObject)));
    service->config = descriptor;
    service->message_queue = queue;
    service->intercom_ch = channel;
    service->service_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    service->frame_lock = vexo_semaphore_alloc(1, 1);
    service->error = vexo_string_alloc();
    service->chars =
        static_cast<BleCharacteristicObject*>(calloc(descriptor->char_count, sizeof(BleCharacteristicObject)));
    for(size_t i = 0; i < descriptor->char_count; i++) {
        BleCharacteristicObject* c = &service->chars[i];
        c->descriptor = &descriptor->char_descriptors[i];
        vexo_check(c->descriptor->intercom_index == i);
        if(c->descriptor->initial_data_size) {
            c->max_data_size = c->descriptor->initial_data_size;
            c->data_size = c->max_data_size;
            c->data = static_cast<uint8_t*>(malloc(c->max_data_size));
        }
    }
    return service;
}

void ble_service_free(BleServiceObject* service) {
    vexo_check(service);
    for(size_t i = 0; i < service->config->char_count; i++) {
        free(service->chars[i].data);
        free(service->chars[i].written);
    }
    free(service->chars);
    free(service->frame_buf);
    free(service->tx_buf);
    vexo_string_free(service->error);
    vexo_semaphore_free(service->frame_lock);
    vexo_mutex_free(service->service_lock);
    free(service);
}

bool ble_service_is_ready(BleServiceObject* service) {
    vexo_check(service);
    return service->ready;
}

const BleServiceDescriptor* ble_service_get_config(BleServiceObject* service) {
    vexo_check(service);
    return service->config;
}

void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
    vexo_check(service);
    va_list args;
    va_start(args, format);
    vexo_string_vprintf(service->error, format, args);
    va_end(args);
    service->ready = false;
}

const char* ble_service_get_error(BleServiceObject* service) {
    vexo_check(service);
    return vexo_string_get_cstr(service->error);
}

BleCharacteristicObject* ble_service_get_characteristic(BleServiceObject* service, size_t index) {
    vexo_check(service && index < service->config->char_count);
    return &service->chars[index];
}

void ble_service_set_handle(BleServiceObject* service, void* service_handler, uint16_t handle) {
    vexo_check(service);
    service->service_handler = service_handler;
    service->handle = handle;
}

void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size) {
    vexo_check(service && frame && size >= BLE_INTERCOM_HEADER_SIZE && size <= FRAME_BUFFER_MAX);
    if(vexo_semaphore_acquire(service->frame_lock, FRAME_LOCK_TIMEOUT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - frame lock failed", service->config->name);
        return;
    }
    service->frame_buf = grow(service->frame_buf, &service->buffer_size, size);
    memcpy(service->frame_buf, frame, size);
    service->frame_pending = true;
    if(vexo_message_queue_put(service->message_queue, &service, ENQUEUE_TIMEOUT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - unable to enqueue for processing",
                              service->config->name);
        service->stranded = true;
    }
}

bool ble_service_is_stranded(BleServiceObject* service) {
    vexo_check(service);
    return service->stranded;
}

void ble_service_enqueue_run(BleServiceObject* service) {
    vexo_check(service);
    if(vexo_message_queue_put(service->message_queue, &service, ENQUEUE_RUN_TIMEOUT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - unable to enqueue for processing",
                              service->config->name);
    }
}

bool ble_service_process(BleServiceObject* service) {
    vexo_check(service);
    if(vexo_mutex_acquire(service->service_lock, VexoWaitForever) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - service lock failed", service->config->name);
        return service->ready;
    }
    if(service->frame_pending) {
        service->stranded = false;
        execute_frame(service);
        service->frame_pending = false;
        if(vexo_semaphore_release(service->frame_lock) != VexoStatusOk) {
            vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - frame unlock failed", service->config->name);
        }
    } else {
        execute_run(service);
    }
    if(vexo_mutex_release(service->service_lock) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG_BASE, "%s - service unlock failed", service->config->name);
    }
    return service->ready;
}

void ble_service_lock(BleServiceObject* service) {
    vexo_check(service);
    vexo_check(vexo_mutex_acquire(service->service_lock, VexoWaitForever) == VexoStatusOk);
}

void ble_service_unlock(BleServiceObject* service) {
    vexo_check(service);
    vexo_check(vexo_mutex_release(service->service_lock) == VexoStatusOk);
}

// Characteristics.

const BleCharacteristicDescriptor* ble_characteristic_get_config(BleCharacteristicObject* characteristic) {
    vexo_check(characteristic);
    return characteristic->descriptor;
}

const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* characteristic, size_t* size) {
    vexo_check(characteristic);
    if(size) *size = characteristic->data_size;
    return characteristic->data;
}

size_t ble_characteristic_get_data_size(BleCharacteristicObject* characteristic) {
    vexo_check(characteristic);
    return characteristic->data_size;
}

bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data, size_t size) {
    vexo_check(characteristic);
    if(size == 0 || !data) return false;
    if(!characteristic->data) {
        if(size > BLE_CHARACTERISTIC_DATA_MAX) return false;
        characteristic->max_data_size = uint8_t(size);
        characteristic->data = static_cast<uint8_t*>(malloc(size));
    }
    if(size > characteristic->max_data_size) return false;
    memcpy(characteristic->data, data, size);
    characteristic->data_size = uint8_t(size);
    return true;
}

bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* characteristic, const uint8_t* data,
                                             size_t size) {
    if(!ble_characteristic_set_data(characteristic, data, size)) return false;
    if(!characteristic->written) characteristic->written = static_cast<uint8_t*>(malloc(characteristic->max_data_size));
    memcpy(characteristic->written, data, size);
    characteristic->written_size = uint8_t(size);
    characteristic->modified = true;
    return true;
}

bool ble_characteristic_is_modified(BleCharacteristicObject* characteristic) {
    vexo_check(characteristic);
    return characteristic->modified;
}

void ble_characteristic_set_handle(BleCharacteristicObject* characteristic, uint16_t handle) {
    vexo_check(characteristic && !characteristic->handle);
    characteristic->handle = handle;
}

uint16_t ble_characteristic_get_handle(BleCharacteristicObject* characteristic) {
    vexo_check(characteristic);
    return characteristic->handle;
}

void ble_characteristic_set_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle) {
    vexo_check(characteristic && !characteristic->cccd_handle);
    characteristic->cccd_handle = handle;
}

bool ble_characteristic_is_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle) {
    vexo_check(characteristic);
    return characteristic->cccd_handle != 0 && characteristic->cccd_handle == handle;
}

void ble_characteristic_set_cccd_value(BleCharacteristicObject* characteristic, uint8_t value) {
    vexo_check(characteristic);
    characteristic->cccd_value = value;
}

uint8_t ble_characteristic_get_cccd_value(BleCharacteristicObject* characteristic) {
    vexo_check(characteristic);
    return characteristic->cccd_value;
}
