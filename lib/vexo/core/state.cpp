// State objects.
#include "vexo/core/state.h"

#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {
// A subscriber that holds the lock longer than this is a broken contract.
constexpr uint32_t STATE_LOCK_TIMEOUT = 5000;
} // namespace

// A node of the state's doubly linked subscriber list; it keeps its state so unsubscribe needs
// only the node.
struct VexoStateSub {
    VexoState* state;
    VexoStateCallback callback;
    void* context;
    VexoStateSub* prev;
    VexoStateSub* next;
};

// The value lives in the same block just past this header; head and tail make appending and
// unlinking constant time.
struct VexoState {
    VexoMutex* mutex;
    VexoStateSub* head;
    VexoStateSub* tail;
    size_t item_size;
    // item_size bytes of value follow
};

static uint8_t* item_of(VexoState* state) { return reinterpret_cast<uint8_t*>(state + 1); }

// Each lock waits at most STATE_LOCK_TIMEOUT ticks and stops the system if the wait runs out.
static void lock(VexoState* state) {
    vexo_check(vexo_mutex_acquire(state->mutex, STATE_LOCK_TIMEOUT) == VexoStatusOk);
}

static void unlock(VexoState* state) { vexo_check(vexo_mutex_release(state->mutex) == VexoStatusOk); }

VexoState* vexo_state_alloc(size_t item_size) {
    vexo_check(item_size > 0 && item_size < 0x10000000);
    auto* state = static_cast<VexoState*>(malloc(sizeof(VexoState) + item_size));
    state->mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void vexo_state_free(VexoState* state) {
    vexo_check(state && state->head == nullptr);
    vexo_mutex_free(state->mutex);
    free(state);
}

// Returns with the lock held; the caller edits the value in place and must call vexo_state_release
// on the same thread.
void* vexo_state_acquire(VexoState* state) {
    vexo_check(state);
    lock(state);
    return item_of(state);
}

void vexo_state_release(VexoState* state) {
    vexo_check(state);
    vexo_check(vexo_mutex_get_owner(state->mutex) == vexo_thread_get_current_id());
    // Subscribers hear every release in subscription order, lock still held, whether or not the
    // value changed.
    for(VexoStateSub* sub = state->head; sub; sub = sub->next) sub->callback(item_of(state), sub->context);
    unlock(state);
}

void vexo_state_get(VexoState* state, void* item_out) {
    vexo_check(state && item_out);
    lock(state);
    // Copied under the lock, so the copy never holds a half-written value from an acquire and
    // release pair.
    memcpy(item_out, item_of(state), state->item_size);
    unlock(state);
}

VexoStateSub* vexo_state_subscribe(VexoState* state, VexoStateCallback callback, void* context) {
    vexo_check(state && callback);
    auto* sub = static_cast<VexoStateSub*>(malloc(sizeof(VexoStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    lock(state);
    sub->prev = state->tail;
    if(state->tail) {
        state->tail->next = sub;
    } else {
        state->head = sub;
    }
    state->tail = sub;
    // The new subscriber hears the current value at once, under the lock, so no release can slip
    // between subscribing and its first callback.
    callback(item_of(state), context);
    unlock(state);
    return sub;
}

void vexo_state_unsubscribe(VexoStateSub* sub) {
    vexo_check(sub);
    VexoState* state = sub->state;
    // The two conditional stores unlink the node, falling back to head or tail at either end.
    lock(state);
    (sub->prev ? sub->prev->next : state->head) = sub->next;
    (sub->next ? sub->next->prev : state->tail) = sub->prev;
    unlock(state);
    free(sub);
}
