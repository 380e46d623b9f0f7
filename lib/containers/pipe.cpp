// The pipe: one stream buffer per direction and a liveness semaphore per side.
#include "containers/pipe.h"

#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

struct PipeShared {
    // Alice's liveness token, and the pipe's state: it holds 1 until a side is freed.
    VexoSemaphore* instance_count;
    VexoSemaphore* bobs_instance_count;
    // Serialises the freeing of the two sides.
    VexoMutex* state_transition;
    int sides_alive;
};

// A subscription of one of the side's objects. A one-shot subscription ends by itself, so
// the side keeps its own record of what it still has to unsubscribe.
struct Subscription {
    bool active;
    VexoEventLoopEvent event;
};

} // namespace

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    VexoStreamBuffer* sending;
    VexoStreamBuffer* receiving;
    VexoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    Subscription data_arrived;
    Subscription space_freed;
    Subscription broken;
    uint32_t state_check_period;
};

namespace {

VexoSemaphore* own_instance(const PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

PipeSide* side_alloc(PipeRole role, PipeShared* shared, VexoStreamBuffer* sending, VexoStreamBuffer* receiving) {
    auto* side = static_cast<PipeSide*>(calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = PIPE_STATE_CHECK_PERIOD_MS;
    return side;
}

// A one-shot subscription is already gone when its callback runs.
void note_delivery(Subscription* subscription) {
    if(subscription->event & VexoEventLoopEventFlagOnce) subscription->active = false;
}

void on_receive_buffer(VexoEventLoopObject*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    note_delivery(&side->data_arrived);
    if(side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void on_send_buffer(VexoEventLoopObject*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    note_delivery(&side->space_freed);
    if(side->on_space_freed) side->on_space_freed(side, side->callback_context);
}

void on_instance(VexoEventLoopObject*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    note_delivery(&side->broken);
    if(side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

void unsubscribe(PipeSide* side, VexoEventLoopObject* object, Subscription* subscription) {
    if(!subscription->active) return;
    vexo_event_loop_unsubscribe(side->event_loop, object);
    subscription->active = false;
}

void check_settable(const PipeSide* side, VexoEventLoopEvent event) {
    vexo_check(side);
    vexo_check(side->event_loop);
    vexo_check((event & ~VexoEventLoopEvent(VexoEventLoopEventFlagEdge | VexoEventLoopEventFlagOnce)) == 0);
}

void stdout_callback(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_callback(char* buffer, size_t size, VexoWait, void* context) {
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

} // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings{capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    VexoStreamBuffer* alice_to_bob = vexo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    VexoStreamBuffer* bob_to_alice = vexo_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    auto* shared = static_cast<PipeShared*>(calloc(1, sizeof(PipeShared)));
    shared->instance_count = vexo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vexo_semaphore_alloc(1, 1);
    shared->state_transition = vexo_mutex_alloc(VexoMutexTypeNormal);
    shared->sides_alive = 2;
    return PipeSideBundle{
        side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
}

void pipe_free(PipeSide* side) {
    vexo_check(side);
    vexo_check(side->event_loop == nullptr);
    PipeShared* shared = side->shared;
    vexo_check(vexo_mutex_acquire(shared->state_transition, VexoWaitForever) == VexoStatusOk);
    // The first free takes both tokens: the pipe reads broken and the other side's broken
    // subscription wakes. The second free finds them taken.
    (void)vexo_semaphore_acquire(shared->instance_count, 0);
    (void)vexo_semaphore_acquire(shared->bobs_instance_count, 0);
    shared->sides_alive--;
    if(shared->sides_alive > 0) {
        vexo_check(vexo_mutex_release(shared->state_transition) == VexoStatusOk);
    } else {
        vexo_check(vexo_mutex_release(shared->state_transition) == VexoStatusOk);
        vexo_stream_buffer_free(side->sending);
        vexo_stream_buffer_free(side->receiving);
        vexo_semaphore_free(shared->instance_count);
        vexo_semaphore_free(shared->bobs_instance_count);
        vexo_mutex_free(shared->state_transition);
        free(shared);
    }
    free(side);
}

PipeRole pipe_role(const PipeSide* side) {
    vexo_check(side);
    return side->role;
}

PipeState pipe_state(const PipeSide* side) {
    vexo_check(side);
    return vexo_semaphore_get_count(side->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
    vexo_check(side && (data || length == 0));
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < length) {
        // Nobody reads the buffer of a broken pipe again: waiting for room there only holds
        // up the writer (a shell that echoes its last input after the terminal has gone).
        const uint32_t wait = pipe_state(side) == PipeStateBroken ? 0 : side->state_check_period;
        size_t n = vexo_stream_buffer_send(side->sending, bytes + sent, length - sent, wait);
        sent += n;
        if(n == 0 && pipe_state(side) == PipeStateBroken) break;
    }
    return sent;
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
    vexo_check(side && (data || length == 0));
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        size_t n =
            vexo_stream_buffer_receive(side->receiving, bytes + received, length - received, side->state_check_period);
        received += n;
        if(n == 0 && pipe_state(side) == PipeStateBroken) break;
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* side) {
    vexo_check(side);
    return vexo_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
    vexo_check(side);
    return vexo_stream_buffer_spaces_available(side->sending);
}

void pipe_install_as_stdio(PipeSide* side) {
    vexo_check(side);
    vexo_thread_set_stdout_callback(stdout_callback, side);
    vexo_thread_set_stdin_callback(stdin_callback, side);
}

void pipe_attach_to_event_loop(PipeSide* side, VexoEventLoop* event_loop) {
    vexo_check(side);
    vexo_check(event_loop);
    vexo_check(side->event_loop == nullptr);
    side->event_loop = event_loop;
}

void pipe_detach_from_event_loop(PipeSide* side) {
    vexo_check(side);
    vexo_check(side->event_loop);
    unsubscribe(side, side->receiving, &side->data_arrived);
    unsubscribe(side, side->sending, &side->space_freed);
    unsubscribe(side, own_instance(side), &side->broken);
    side->event_loop = nullptr;
}

bool pipe_is_attached(const PipeSide* side) {
    vexo_check(side);
    return side->event_loop != nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
    vexo_check(side);
    side->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, VexoEventLoopEvent event) {
    check_settable(side, event);
    unsubscribe(side, side->receiving, &side->data_arrived);
    side->on_data_arrived = callback;
    if(!callback) return;
    side->data_arrived = Subscription{true, event | VexoEventLoopEventIn};
    vexo_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving, side->data_arrived.event,
                                            on_receive_buffer, side);
}

void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, VexoEventLoopEvent event) {
    check_settable(side, event);
    unsubscribe(side, side->sending, &side->space_freed);
    side->on_space_freed = callback;
    if(!callback) return;
    side->space_freed = Subscription{true, event | VexoEventLoopEventOut};
    vexo_event_loop_subscribe_stream_buffer(side->event_loop, side->sending, side->space_freed.event, on_send_buffer,
                                            side);
}

void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, VexoEventLoopEvent event) {
    check_settable(side, event);
    unsubscribe(side, own_instance(side), &side->broken);
    side->on_pipe_broken = callback;
    if(!callback) return;
    side->broken = Subscription{true, event | VexoEventLoopEventOut};
    vexo_event_loop_subscribe_semaphore(side->event_loop, own_instance(side), side->broken.event, on_instance, side);
}
