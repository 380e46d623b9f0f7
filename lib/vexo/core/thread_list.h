// A snapshot of every kernel task with its stack, heap and processor share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/thread.h"

typedef struct {
    VexoThreadId thread;
    char app_id[32];
    char name[32];
    uint32_t priority;
    uintptr_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
} VexoThreadListItem;

typedef struct VexoThreadList VexoThreadList;

VexoThreadList* vexo_thread_list_alloc(void);
void vexo_thread_list_free(VexoThreadList* list);
bool vexo_thread_enumerate(VexoThreadList* list);
size_t vexo_thread_list_size(VexoThreadList* list);
VexoThreadListItem* vexo_thread_list_get_at(VexoThreadList* list, size_t position);
VexoThreadListItem* vexo_thread_list_get_or_insert(VexoThreadList* list, VexoThreadId thread);
void vexo_thread_list_process(VexoThreadList* list, uint32_t runtime, uint32_t tick);
float vexo_thread_list_get_isr_time(VexoThreadList* list);
