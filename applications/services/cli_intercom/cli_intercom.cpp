// The remote shell service.
#include "cli_intercom/cli_intercom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "cli/shell/cli_shell_config.h"
#include "cli/shell/cli_shell.h"
#include "cli_intercom/wire.h"
#include "containers/pipe.h"
#include "intercom/frame.h"
#include "intercom/intercom.h"
#include "version/version.h"
#include "vexo/core/check.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/state.h"
#include "vexo/core/thread.h"

namespace {

constexpr const char* TAG = "CliIntercom";
constexpr size_t EVENT_QUEUE_LENGTH = 4;
constexpr size_t RX_STREAM_SIZE = 4096;
constexpr size_t PIPE_CAPACITY = 1024;
constexpr size_t DRAIN_CHUNK = 126;
constexpr uint32_t TX_POLL_MS = 100;
constexpr uint32_t TX_TIMEOUT_MS = 2000;
constexpr uint32_t DISCONNECT_TIMEOUT_MS = 100;
constexpr uint32_t TX_STACK = 1024;
// Raised by the transmit worker when a message could not be sent. A custom event is never
// lost, unlike a post to a full event queue.
constexpr uint32_t CUSTOM_EVENT_TX_FAILED = 1;

typedef enum : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef enum : uint8_t {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    VexoEventFlag* api_lock;
    PipeSide* pipe;
    CliIntercomSpawnStatus* status;
    bool close_pipe_on_detach;
};

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    VexoMessageQueue* msg_queue;
    VexoStreamBuffer* intercom_rx_stream;
    VexoEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    VexoThread* tx_thread;
    VexoSemaphore* tx_data_available;
    volatile bool tx_shutdown;
    volatile bool tx_failed;
    VexoEventFlag* join_lock;
    // Host bytes are stored, read and emptied under rx_lock. rx_generation counts the times the
    // stream was emptied, so bytes of a frame the receive thread was still storing when a
    // connection ended are dropped instead of reaching the next connection. A Disconnect from
    // the host starts the next generation in the receive thread itself, where it falls between
    // the old connection's bytes and the next one's.
    VexoMutex* rx_lock;
    uint32_t rx_generation;
    VexoSemaphore* rx_room; // given whenever bytes leave the stream
};

const char* BANNER = "\033[38;2;255;130;0m\r\n\033[97mWelcome to Nimbo \033[93m917\033[97m Command Line Interface!\r\n"
                     "Read the manual: " TAMBER_SHELL_MANUAL "\r\nRun `help` or `?` to list available commands\r\n"
                     "\r\n\033[0m";

void post(CliIntercom* ci, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event{type, nullptr, nullptr, nullptr, false};
    if(vexo_message_queue_put(ci->msg_queue, &event, 0) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Event queue full, dropping event %d", int(type));
    }
}

// Empties the host's input and starts a new generation; in either thread.
void discard_input(CliIntercom* ci) {
    {
        VexoMutexGuard guard(ci->rx_lock);
        ci->rx_generation++;
        uint8_t scrap[64];
        while(vexo_stream_buffer_receive(ci->intercom_rx_stream, scrap, sizeof(scrap), 0) > 0) {
        }
    }
    vexo_semaphore_release(ci->rx_room);
}

// In the intercom's receive thread: waits for room as long as needed, but never stores a byte
// after the connection the frame arrived in has ended and its input was emptied.
void store(CliIntercom* ci, const uint8_t* data, size_t length) {
    uint32_t generation = 0;
    size_t stored = 0;
    for(bool first = true;; first = false) {
        {
            VexoMutexGuard guard(ci->rx_lock);
            if(first) generation = ci->rx_generation;
            if(generation != ci->rx_generation) {
                vexo_log_print_format(VexoLogLevelDebug, TAG, "%zu bytes of an ended connection dropped",
                                      length - stored);
                return;
            }
            stored += vexo_stream_buffer_send(ci->intercom_rx_stream, data + stored, length - stored, 0);
        }
        if(stored == length) return;
        (void)vexo_semaphore_acquire(ci->rx_room, VexoWaitForever);
    }
}

// In the intercom's receive thread: copy and hand over, nothing more.
void on_frame(const void* data, size_t data_size, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    CliIntercomWireMessage message;
    switch(cli_intercom_wire_decode(bytes, data_size, &message)) {
    case CliIntercomWireOk:
        break;
    case CliIntercomWireEmpty:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Empty message ignored");
        return;
    case CliIntercomWireLengthMismatch:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Message of %zu bytes claims %u, ignored", data_size,
                              unsigned(message.length));
        return;
    case CliIntercomWireControlWithPayload:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Control message with payload ignored");
        return;
    default:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Invalid message type ignored");
        return;
    }
    if(message.type == CliIntercomMessageTypeData) {
        store(ci, message.payload, message.length);
    } else if(message.type == CliIntercomMessageTypeSpawn) {
        post(ci, CliIntercomInternalEventTypeProtocolSpawn);
    } else {
        // What the host sent before is the old connection's; what follows (a Spawn and the new
        // shell's first input, maybe before the service has handled this) is the next one's.
        discard_input(ci);
        post(ci, CliIntercomInternalEventTypeProtocolDisconnect);
    }
}

void on_intercom_state(const void* item, void* context) {
    auto status = *static_cast<const IntercomStatus*>(item);
    if(status == IntercomStatusErrorSync || status == IntercomStatusErrorFraming || status == IntercomStatusErrorTimeout) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Intercom lost sync, signaling death");
        post(static_cast<CliIntercom*>(context), CliIntercomInternalEventTypeIntercomDesync);
    }
}

// Host to shell, in the service thread.
void drain(CliIntercom* ci) {
    if(!ci->own_pipe) return;
    uint8_t chunk[DRAIN_CHUNK];
    for(;;) {
        size_t available = vexo_stream_buffer_bytes_available(ci->intercom_rx_stream);
        size_t room = pipe_spaces_available(ci->own_pipe);
        size_t n = available < room ? available : room;
        if(n > DRAIN_CHUNK) n = DRAIN_CHUNK;
        if(n == 0) return;
        {
            VexoMutexGuard guard(ci->rx_lock); // the receive thread empties the stream too
            n = vexo_stream_buffer_receive(ci->intercom_rx_stream, chunk, n, 0);
        }
        vexo_semaphore_release(ci->rx_room);
        pipe_send(ci->own_pipe, chunk, n);
    }
}

void on_stream(VexoEventLoopObject*, void* context) { drain(static_cast<CliIntercom*>(context)); }

bool send_message(CliIntercom* ci, CliIntercomMessageType type, const uint8_t* payload, uint8_t length,
                  uint32_t timeout) {
    // The co-processor never asks the host for a shell.
    vexo_check((type == CliIntercomMessageTypeDisconnect || type == CliIntercomMessageTypeData) &&
               length <= CLI_INTERCOM_PAYLOAD_MAX);
    uint8_t message[CLI_INTERCOM_MESSAGE_MAX];
    size_t size = cli_intercom_wire_encode(type, payload, length, message);
    return intercom_tx(ci->intercom_ch, message, size, timeout) == size;
}

// Shell to host.
int32_t tx_worker(void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    uint8_t payload[CLI_INTERCOM_PAYLOAD_MAX];
    while(!ci->tx_shutdown) {
        (void)vexo_semaphore_acquire(ci->tx_data_available, TX_POLL_MS);
        if(ci->tx_shutdown) break;
        while(!ci->tx_shutdown && pipe_bytes_available(ci->own_pipe) > 0) {
            size_t n = pipe_bytes_available(ci->own_pipe);
            if(n > CLI_INTERCOM_PAYLOAD_MAX) n = CLI_INTERCOM_PAYLOAD_MAX;
            n = pipe_receive(ci->own_pipe, payload, n);
            if(!send_message(ci, CliIntercomMessageTypeData, payload, uint8_t(n), TX_TIMEOUT_MS)) {
                if(!ci->tx_shutdown) {
                    vexo_log_print_format(VexoLogLevelError, TAG, "TX failed, disconnecting");
                    ci->tx_failed = true;
                    vexo_event_loop_set_custom_event(ci->event_loop, CUSTOM_EVENT_TX_FAILED);
                }
                return 0;
            }
        }
    }
    send_message(ci, CliIntercomMessageTypeDisconnect, nullptr, 0, DISCONNECT_TIMEOUT_MS);
    return 0;
}

void disconnect(CliIntercom* ci, bool discard = true);

void on_pipe_data(PipeSide*, void* context) {
    vexo_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}
void on_pipe_space(PipeSide*, void* context) { drain(static_cast<CliIntercom*>(context)); }
void on_pipe_broken(PipeSide*, void* context) { disconnect(static_cast<CliIntercom*>(context)); }

void attach(CliIntercom* ci, PipeSide* pipe) {
    ci->own_pipe = pipe;
    pipe_attach_to_event_loop(pipe, ci->event_loop);
    pipe_set_callback_context(pipe, ci);
    pipe_set_data_arrived_callback(pipe, on_pipe_data, VexoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, on_pipe_space, VexoEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, on_pipe_broken, VexoEventLoopEventFlagEdge);
    ci->tx_shutdown = false;
    ci->tx_thread = vexo_thread_alloc_ex("CliIntercomTx", TX_STACK, tx_worker, ci);
    vexo_thread_start(ci->tx_thread);
    drain(ci); // bytes the host sent before the connection opened
    vexo_semaphore_release(ci->tx_data_available);
}

// `discard`: the host's input left over belongs to this connection (it did not end by the
// host's Disconnect, whose receipt discarded it already).
void disconnect(CliIntercom* ci, bool discard) {
    if(ci->tx_thread) {
        ci->tx_shutdown = true;
        vexo_semaphore_release(ci->tx_data_available);
        vexo_thread_join(ci->tx_thread);
        vexo_thread_free(ci->tx_thread);
        ci->tx_thread = nullptr;
    }
    if(ci->own_pipe) {
        pipe_detach_from_event_loop(ci->own_pipe);
        pipe_free(ci->own_pipe);
        ci->own_pipe = nullptr;
    }
    // Left-over input belongs to the old connection. (A reset would be refused while the
    // receive thread waits for room, so the bytes are read out instead; the receive thread
    // then sees the new generation and drops the rest of its frame.)
    if(discard) discard_input(ci);
    ci->tx_failed = false;
    if(ci->join_lock) vexo_event_flag_set(ci->join_lock, 1);
    if(ci->cli_shell) {
        cli_shell_join(ci->cli_shell);
        cli_shell_free(ci->cli_shell);
        ci->cli_shell = nullptr;
    }
}

void motd(void*) {
    printf("%s", BANNER);
    const Version* v = version_get();
    if(v) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(v), version_get_version(v),
               version_get_githash(v), version_get_dirty_flag(v) ? "-dirty" : "", version_get_builddate(v));
    }
}

void spawn(CliIntercom* ci) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "ProtocolSpawn");
    if(ci->own_pipe || ci->cli_shell) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Spawn while connected, ignored");
        return;
    }
    PipeSideBundle bundle = pipe_alloc(PIPE_CAPACITY, 1);
    attach(ci, bundle.alices_side);
    ci->cli_shell = cli_shell_alloc(motd, ci, bundle.bobs_side, ci->registry, nullptr);
    cli_shell_set_prompt(ci->cli_shell, "917");
    cli_shell_free_pipe_on_exit(ci->cli_shell);
    cli_shell_start(ci->cli_shell);
}

// The worker of the current connection failed to send; it has ended on its own. A worker of
// an earlier connection cannot get here: the disconnect step joins it and clears the flag.
void on_custom_event(uint32_t events, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    if((events & CUSTOM_EVENT_TX_FAILED) && ci->tx_failed) disconnect(ci);
}

void on_event(VexoEventLoopObject*, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    if(vexo_message_queue_get(ci->msg_queue, &event, 0) != VexoStatusOk) return;
    switch(event.type) {
    case CliIntercomInternalEventTypeProtocolSpawn:
        spawn(ci);
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        vexo_log_print_format(VexoLogLevelDebug, TAG, "ProtocolDisconnect");
        disconnect(ci, false);
        break;
    case CliIntercomInternalEventTypeIntercomDesync:
        disconnect(ci);
        break;
    default:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Unexpected event %d", int(event.type));
        break;
    }
}

CliIntercom* cli_intercom_alloc() {
    auto* ci = static_cast<CliIntercom*>(malloc(sizeof(CliIntercom)));
    ci->registry = static_cast<CliRegistry*>(vexo_record_open("cli"));
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    ci->event_loop = vexo_event_loop_alloc();
    ci->msg_queue = vexo_message_queue_alloc(EVENT_QUEUE_LENGTH, sizeof(CliIntercomInternalEvent));
    vexo_event_loop_subscribe_message_queue(ci->event_loop, ci->msg_queue, VexoEventLoopEventIn, on_event, ci);
    ci->intercom_rx_stream = vexo_stream_buffer_alloc(RX_STREAM_SIZE, 1);
    vexo_event_loop_subscribe_stream_buffer(ci->event_loop, ci->intercom_rx_stream,
                                            VexoEventLoopEventIn | VexoEventLoopEventFlagEdge, on_stream, ci);
    ci->tx_data_available = vexo_semaphore_alloc(1, 0);
    ci->tx_failed = false;
    ci->rx_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    ci->rx_generation = 0;
    ci->rx_room = vexo_semaphore_alloc(1, 0);
    vexo_event_loop_set_custom_event_callback(ci->event_loop, on_custom_event, ci);
    // Typed lines may carry key material ("crypto write"): a post-mortem dump leaves them out.
    intercom_dump_hide(IntercomChannelIdCli, 1, CLI_INTERCOM_PAYLOAD_MAX);
    ci->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCli, on_frame, ci);
    vexo_state_subscribe(intercom_get_state(intercom), on_intercom_state, ci);
    vexo_record_create("cli_intercom", ci);
    return ci;
}

} // namespace

int32_t cli_intercom_srv(void*) {
    CliIntercom* ci = cli_intercom_alloc();
    vexo_event_loop_run(ci->event_loop);
    vexo_crash("CliIntercom event loop returned");
}
