// State objects: a locked value whose subscribers hear of every release.
#pragma once

#include <cstddef>

typedef struct VexoState VexoState;
typedef struct VexoStateSub VexoStateSub;
// Called with a pointer to the state's own value while its lock is held; the pointer is valid only
// during the call.
typedef void (*VexoStateCallback)(const void* item, void* context);

VexoState* vexo_state_alloc(size_t item_size);
void vexo_state_free(VexoState* state);
void* vexo_state_acquire(VexoState* state);
void vexo_state_release(VexoState* state);
void vexo_state_get(VexoState* state, void* item_out);
VexoStateSub* vexo_state_subscribe(VexoState* state, VexoStateCallback callback, void* context);
void vexo_state_unsubscribe(VexoStateSub* sub);
