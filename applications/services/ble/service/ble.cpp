// The BLE service: channel 5 intake, the System command engine, status reports, and the
// GATT services' processing on the "BleSrv" thread.
#include "ble/service/ble.h"

#include <cstdlib>
#include <cstring>

#include "ble/service/ble_service.h"
#include "ble/worker/ble_worker.h"
#include "intercom/intercom.h"
#include "vexo/core/check.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/string.h"

namespace {

constexpr const char* TAG = "BLE";
constexpr uint32_t MAILBOX_TIMEOUT_MS = 100;
constexpr uint32_t BLE_LOCK_TIMEOUT_MS = 100;
constexpr uint32_t SERVICE_QUEUE_LENGTH = 5;
constexpr uint32_t REPORT_QUEUE_LENGTH = 8;
// How often a worker waiting for room in the report queue looks whether it is being stopped.
constexpr uint32_t REPORT_QUEUE_RETRY_MS = 100;

typedef enum : uint32_t {
    BleEventTypeInitOnStart = 1,
    BleEventTypeEnableOnStart = 2,
    BleEventTypeIncomingMessage = 4,
    BleEventTypeFrameReceived = 8,
    BleEventTypeDeviceNameChanged = 16,
} BleEventType;

// A request handler answers through send_response and returns the command's result.
typedef bool (*BleCommandHandler)(Ble* ble, BleIntercomFrameGeneric* frame);

struct BleCommandItem {
    BleCommandHandler request;
    BleCommandHandler response;
};

typedef void (*BleCommandHook)(Ble* ble, BleIntercomFrameGeneric* frame);

struct BleCommandEngine {
    uint8_t commands_count;
    const BleCommandItem* commands;
    BleCommandHook pre_process;
    BleCommandHook post_process;
};

// A connection change from the worker, waiting for the "BleSrv" thread: the status as it was
// when the worker reported.
struct BleConnectionReport {
    BleServiceStatus status;
    char address[BLE_ADDRESS_TEXT_SIZE];
};

} // namespace

struct Ble {
    volatile BleServiceStatus status;
    VexoMutex* ble_lock;
    VexoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    BleCommandEngine* engine;
    VexoMessageQueue* message_queue;
    VexoMessageQueue* report_queue;
    VexoEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    VexoString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[BLE_ADDRESS_TEXT_SIZE];
    BleServicePostProcessCallback service_post_process_callback;
    bool initialised;
    volatile bool stopping; // Disable waits for the worker, which must not wait for room meanwhile
};

namespace {

BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands, uint8_t count, BleCommandHook pre_process,
                                           BleCommandHook post_process) {
    auto* engine = static_cast<BleCommandEngine*>(malloc(sizeof(BleCommandEngine)));
    engine->commands = commands;
    engine->commands_count = count;
    engine->pre_process = pre_process;
    engine->post_process = post_process;
    return engine;
}

bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame, Ble* context) {
    const BleIntercomFrameHeader& header = frame->header;
    if(header.command == BleCommandUnknown || header.command >= engine->commands_count) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Unknown command %d dropped", header.command);
        return false;
    }
    const BleCommandItem& item = engine->commands[header.command];
    BleCommandHandler handler = nullptr;
    if(header.frame_type == BleIntercomFrameTypeRequest) handler = item.request;
    if(header.frame_type == BleIntercomFrameTypeResponse) handler = item.response;
    if(!handler) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Command %d of type %d not served, dropped", header.command,
                              header.frame_type);
        return false;
    }
    if(engine->pre_process) engine->pre_process(context, frame);
    bool result = handler(context, frame);
    if(engine->post_process) engine->post_process(context, frame);
    return result;
}

void send_response(Ble* ble, BleIntercomFrameGeneric* frame) {
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = BleIntercomFrameTypeResponse;
    const size_t size = BLE_INTERCOM_HEADER_SIZE + ble_wire_le32(frame->header.data_size);
    vexo_check(size <= sizeof(*frame));
    vexo_check(intercom_tx(ble->intercom_ch, frame, size, VexoWaitForever) == size);
}

void set_result(BleIntercomFrameGeneric* frame, bool result, size_t data_size) {
    frame->header.result = result;
    frame->header.data_size = ble_wire_le32(uint32_t(data_size));
}

// Commands other than Init and GetStatus need the radio side: before Init they are refused.
bool refuse_before_init(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(ble->initialised) return false;
    vexo_log_print_format(VexoLogLevelWarn, TAG, "Command %d before Init refused", frame->header.command);
    set_result(frame, false, 0);
    send_response(ble, frame);
    return true;
}

void init_wait_callback(Ble* ble, BleServiceObject*, bool) {
    for(BleServiceObject* service : ble->services)
        if(!ble_service_is_ready(service)) return;
    ble->status = BleServiceStatusReady;
    vexo_log_print_format(VexoLogLevelInfo, TAG, "All services ready");
    ble->service_post_process_callback = nullptr;
}

bool on_init(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(ble->initialised) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Already initialised");
        frame->header.result = false;
        send_response(ble, frame);
        return false;
    }
    ble_worker_init(ble_connection_changed_callback, ble);
    ble->initialised = true;
    ble_set_service_post_process_callback(ble, init_wait_callback);
    send_response(ble, frame); // echoed unchanged
    return true;
}

BleServiceStatus idle_status() {
    return ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
}

bool on_enable(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(refuse_before_init(ble, frame)) return false;
    // A worker already running refuses with a warning, and the status stays what it is.
    const bool idle = ble_worker_get_state() == BleWorkerStateIdle;
    ble_worker_start();
    if(idle) ble->status = idle_status();
    set_result(frame, true, 1);
    frame->data[0] = ble->status;
    send_response(ble, frame);
    return true;
}

// The status report (under ble_lock): the status as the worker saw it, and the peer's address.
void send_report(Ble* ble, const BleConnectionReport& report) {
    ble->status = report.status;
    memcpy(ble->remote_device_address, report.address, sizeof(ble->remote_device_address));
    struct __attribute__((packed)) {
        BleIntercomFrameHeader header;
        BleState state;
    } frame{};
    frame.header.source = BleIntercomFrameSourceSystem;
    frame.header.frame_type = BleIntercomFrameTypeRequest;
    frame.header.command = BleCommandSetStatus;
    frame.header.result = true;
    frame.header.data_size = ble_wire_le32(sizeof(BleState));
    frame.state.status = report.status;
    memcpy(frame.state.remote_device_address, report.address, sizeof(report.address));
    vexo_check(intercom_tx(ble->intercom_ch, &frame, sizeof(frame), VexoWaitForever) == sizeof(frame));
}

bool on_disable(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(refuse_before_init(ble, frame)) return false;
    ble->stopping = true;
    ble_worker_stop();
    ble->stopping = false;
    // What the worker reported before it stopped reaches the host first, in order.
    BleConnectionReport report;
    while(vexo_message_queue_get(ble->report_queue, &report, 0) == VexoStatusOk) send_report(ble, report);
    ble->status = BleServiceStatusReady;
    memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
    set_result(frame, true, 0);
    send_response(ble, frame);
    return true;
}

bool on_get_status(Ble* ble, BleIntercomFrameGeneric* frame) {
    BleState state{};
    state.status = ble->status;
    memcpy(state.remote_device_address, ble->remote_device_address, sizeof(state.remote_device_address));
    set_result(frame, true, sizeof(state));
    memcpy(frame->data, &state, sizeof(state));
    send_response(ble, frame);
    return true;
}

bool on_forget_pairing(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(refuse_before_init(ble, frame)) return false;
    bool deleted = ble_worker_forget_pairing();
    // Advertising is open again.
    if(ble->status == BleServiceStatusConnectable) ble->status = BleServiceStatusAdvertising;
    frame->header.result = deleted;
    send_response(ble, frame);
    return deleted;
}

bool on_set_device_name(Ble* ble, BleIntercomFrameGeneric* frame) {
    if(refuse_before_init(ble, frame)) return false;
    const size_t size = ble_wire_le32(frame->header.data_size);
    char name[BLE_INTERCOM_DATA_MAX + 1] = {};
    memcpy(name, frame->data, size < BLE_INTERCOM_DATA_MAX ? size : BLE_INTERCOM_DATA_MAX);
    ble_worker_set_name(name);
    frame->header.result = true;
    send_response(ble, frame);
    return true;
}

bool on_host_response(Ble*, BleIntercomFrameGeneric*) { return true; }

const BleCommandItem ble_commands[BleCommandCount] = {
    {nullptr, nullptr},                     // Unknown
    {on_init, on_host_response},            // Init
    {on_enable, on_host_response},          // Enable
    {on_disable, on_host_response},         // Disable
    {on_get_status, on_host_response},      // GetStatus
    {nullptr, nullptr},                     // SetStatus: the firmware's own report
    {on_forget_pairing, on_host_response},  // ForgetPairing
    {on_set_device_name, on_host_response}, // SetDeviceName
};

// Intercom receive thread: check, copy, hand over.
void rx_callback(const void* data, size_t data_size, void* context) {
    auto* ble = static_cast<Ble*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if(data_size < BLE_INTERCOM_HEADER_SIZE || data_size >= BLE_INTERCOM_FRAME_MAX) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Frame of %zu bytes dropped", data_size);
        return;
    }
    BleIntercomFrameHeader header;
    memcpy(&header, bytes, sizeof(header));
    const size_t payload = ble_wire_le32(header.data_size);
    if(header.source == BleIntercomFrameSourceUnknown || header.frame_type == BleIntercomFrameTypeUnknown ||
       payload > data_size - BLE_INTERCOM_HEADER_SIZE) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Malformed frame dropped (source %d, type %d, size %zu of %zu)",
                              header.source, header.frame_type, payload, data_size - BLE_INTERCOM_HEADER_SIZE);
        return;
    }
    if(header.source != BleIntercomFrameSourceSystem) {
        const unsigned index = ble_wire_le16(header.service_index);
        if(index >= BleServiceIndexCount) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Frame for service %u dropped", index);
            return;
        }
        ble_service_process_mailbox(ble->services[index], bytes, BLE_INTERCOM_HEADER_SIZE + payload);
        return;
    }
    if(vexo_semaphore_acquire(ble->mailbox_lock, MAILBOX_TIMEOUT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Packet lost!");
        return;
    }
    memcpy(&ble->mailbox, bytes, BLE_INTERCOM_HEADER_SIZE + payload);
    vexo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

void custom_event_callback(uint32_t events, void* context) {
    auto* ble = static_cast<Ble*>(context);
    if(vexo_mutex_acquire(ble->ble_lock, BLE_LOCK_TIMEOUT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Unable to lock BLE");
        // The frame is dropped; the mailbox must serve the next one.
        if(events & BleEventTypeFrameReceived) (void)vexo_semaphore_release(ble->mailbox_lock);
        return;
    }
    if(events & (BleEventTypeIncomingMessage | BleEventTypeFrameReceived)) {
        (void)ble_command_engine_run(ble->engine, &ble->mailbox, ble);
        if(events & BleEventTypeFrameReceived) (void)vexo_semaphore_release(ble->mailbox_lock);
    }
    vexo_check(vexo_mutex_release(ble->ble_lock) == VexoStatusOk);
}

void service_queue_callback(VexoEventLoopObject*, void* context) {
    auto* ble = static_cast<Ble*>(context);
    BleServiceObject* service = nullptr;
    if(vexo_message_queue_get(ble->message_queue, &service, 0) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Unable to get message from queue!");
        return;
    }
    bool result = ble_service_process(service);
    if(ble->service_post_process_callback) ble->service_post_process_callback(ble, service, result);
    // A frame whose service found the queue full waits for no other turn than this one.
    for(BleServiceObject* other : ble->services) {
        if(!ble_service_is_stranded(other)) continue;
        result = ble_service_process(other);
        if(ble->service_post_process_callback) ble->service_post_process_callback(ble, other, result);
    }
}

// The status report, built apart from the mailbox: a System frame may be waiting in it for
// this very thread.
void report_queue_callback(VexoEventLoopObject*, void* context) {
    auto* ble = static_cast<Ble*>(context);
    BleConnectionReport report;
    if(vexo_message_queue_get(ble->report_queue, &report, 0) != VexoStatusOk) return;
    VexoMutexGuard guard(ble->ble_lock);
    send_report(ble, report);
}

Ble* ble_alloc() {
    auto* ble = static_cast<Ble*>(malloc(sizeof(Ble)));
    ble->status = BleServiceStatusReset;
    ble->event_loop = vexo_event_loop_alloc();
    ble->mailbox_lock = vexo_semaphore_alloc(1, 1);
    ble->ble_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    ble->message_queue = vexo_message_queue_alloc(SERVICE_QUEUE_LENGTH, sizeof(BleServiceObject*));
    ble->report_queue = vexo_message_queue_alloc(REPORT_QUEUE_LENGTH, sizeof(BleConnectionReport));
    ble->engine = ble_command_engine_alloc(ble_commands, BleCommandCount, nullptr, nullptr);
    vexo_event_loop_set_custom_event_callback(ble->event_loop, custom_event_callback, ble);
    vexo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, VexoEventLoopEventIn,
                                            service_queue_callback, ble);
    vexo_event_loop_subscribe_message_queue(ble->event_loop, ble->report_queue, VexoEventLoopEventIn,
                                            report_queue_callback, ble);
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    ble->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdBle, rx_callback, ble);
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        ble->services[i] = ble_service_alloc(BLE_SERVICE_DESCRIPTORS[i], ble->message_queue, ble->intercom_ch);
    }
    ble->error = vexo_string_alloc();
    vexo_record_create("ble", ble);
    return ble;
}

} // namespace

int32_t ble_srv(void*) {
    Ble* ble = ble_alloc();
    vexo_event_loop_run(ble->event_loop);
    vexo_crash("BleSrv event loop returned");
}

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
    vexo_check(ble);
    ble->service_post_process_callback = callback;
}

void ble_connection_changed_callback(void* context, bool connected, const char remote_address[BLE_ADDRESS_TEXT_SIZE]) {
    auto* ble = static_cast<Ble*>(context);
    vexo_check(ble && remote_address);
    BleConnectionReport report{};
    if(connected) {
        report.status = BleServiceStatusConnected;
    } else if(ble_worker_get_state() == BleWorkerStateError) {
        report.status = BleServiceStatusError; // advertising could not restart
    } else {
        report.status = idle_status();
    }
    memcpy(report.address, remote_address, sizeof(report.address));
    report.address[BLE_ADDRESS_TEXT_SIZE - 1] = '\0';
    // No report is dropped while the worker runs: it waits for room. Disable, which waits for
    // the worker to end, sends what is queued, but cannot take in more meanwhile.
    while(vexo_message_queue_put(ble->report_queue, &report, REPORT_QUEUE_RETRY_MS) != VexoStatusOk) {
        if(ble->stopping) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Status report lost");
            return;
        }
    }
}

BleServiceStatus ble_get_status(Ble* ble) {
    vexo_check(ble);
    return ble->status;
}
