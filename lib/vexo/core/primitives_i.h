// Layout of the primitives, for the event loop's contracts.
#pragma once

#include "vexo/core/event_loop_link.h"
#include "vexo/core/primitives.h"
#include "vexo/kernel/objects.h"

struct VexoMutex {
    KernelMutex kernel;
    VexoEventLoopLink event_loop_link;
};

struct VexoSemaphore {
    KernelSemaphore kernel;
    VexoEventLoopLink event_loop_link;
};

struct VexoEventFlag {
    KernelEventGroup kernel;
    VexoEventLoopLink event_loop_link;
};

struct VexoMessageQueue {
    KernelQueue kernel;
    VexoEventLoopLink event_loop_link;
    // msg_count * msg_size bytes of storage follow
};

struct VexoStreamBuffer {
    KernelStreamBuffer kernel;
    VexoEventLoopLink event_loop_link;
    // size + 1 bytes of storage follow
};
