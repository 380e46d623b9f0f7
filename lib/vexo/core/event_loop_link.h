// The hook through which a primitive wakes the event loops that watch it.
#pragma once

#include <cstdint>

typedef struct VexoEventLoopItem VexoEventLoopItem;

typedef uint32_t VexoEventLoopEvent;
enum : uint32_t {
    VexoEventLoopEventIn = 1,
    VexoEventLoopEventOut = 2,
    VexoEventLoopEventMask = 3,
    VexoEventLoopEventFlagEdge = 4,
    VexoEventLoopEventFlagOnce = 8,
    VexoEventLoopEventFlagMask = 0xFFFFFFFCu,
    VexoEventLoopEventReserved = 0xFFFFFFFFu,
};

typedef struct {
    VexoEventLoopItem* item_in;
    VexoEventLoopItem* item_out;
} VexoEventLoopLink;

// Legal from any context; the primitives call it after every change a loop could wait for.
void vexo_event_loop_link_notify(VexoEventLoopLink* link, VexoEventLoopEvent event);
