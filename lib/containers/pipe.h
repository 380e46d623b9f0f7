// A bidirectional byte pipe between two parties, Alice and Bob, each holding one side.
// A side is read and written with blocking calls from any thread, or attached to an event
// loop to be called back when data arrives, when space is freed, and when the other side
// is gone. Whoever holds a side frees it; the second free releases the shared part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/event_loop.h"

typedef struct PipeSide PipeSide;

typedef enum : uint8_t {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum : uint8_t {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct {
    size_t capacity;      // bytes the side's receive buffer holds
    size_t trigger_level; // bytes that must be waiting before a blocked reader wakes
} PipeSideReceiveSettings;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* side, void* context);

// How long one blocking attempt of pipe_send and pipe_receive lasts before the pipe's
// state is checked again: the bound on noticing that the other side is gone.
constexpr uint32_t PIPE_STATE_CHECK_PERIOD_MS = 100;

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
// The side must be detached from any event loop.
void pipe_free(PipeSide* side);

PipeRole pipe_role(const PipeSide* side);
// Broken as soon as either side has been freed.
PipeState pipe_state(const PipeSide* side);

// Block until every byte is written (or read), or until the pipe is broken and one
// attempt moved nothing. Return the bytes moved. Bytes already buffered are delivered even
// after the other side is gone.
size_t pipe_send(PipeSide* side, const void* data, size_t length);
size_t pipe_receive(PipeSide* side, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);

// The calling thread's standard output becomes pipe_send on this side and its standard
// input pipe_receive (the read's time-out is ignored: it blocks until the count arrives or
// the pipe breaks). vexo_thread_set_stdout_callback(nullptr, ...) and
// vexo_thread_set_stdin_callback(nullptr, ...) undo it.
void pipe_install_as_stdio(PipeSide* side);

// Attaching only records the loop; the setters below subscribe. Detaching removes every
// subscription of the side.
void pipe_attach_to_event_loop(PipeSide* side, VexoEventLoop* event_loop);
void pipe_detach_from_event_loop(PipeSide* side);
bool pipe_is_attached(const PipeSide* side);

// The side must be attached, and `event` may hold only VexoEventLoopEventFlagEdge and
// VexoEventLoopEventFlagOnce: the setter adds the direction. A null callback switches the
// notification off. Level-triggered callbacks run again on every loop pass while their
// condition holds: a data-arrived callback must drain, a broken callback must detach.
void pipe_set_callback_context(PipeSide* side, void* context);
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, VexoEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, VexoEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, VexoEventLoopEvent event);
