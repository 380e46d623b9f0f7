// Thread list and processor accounting from the kernel's run-time counters.
#include "vexo/core/thread_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/hal.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/kernel/kernel.h"

struct VexoThreadList {
    VexoThreadListItem** items;
    size_t size;
    size_t capacity;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

namespace {

const char* state_name(KernelTaskState state) {
    switch(state) {
    case KernelTaskStateRunning:
        return "Running";
    case KernelTaskStateReady:
        return "Ready";
    case KernelTaskStateBlocked:
        return "Blocked";
    case KernelTaskStateSuspended:
        return "Suspended";
    case KernelTaskStateDeleted:
        return "Deleted";
    case KernelTaskStateInvalid:
        return "Invalid";
    }
    return "?";
}

class SchedulerLock {
public:
    SchedulerLock() : lock_(vexo_kernel_lock()) {}
    ~SchedulerLock() { vexo_kernel_restore_lock(lock_); }

private:
    int32_t lock_;
};

} // namespace

VexoThreadList* vexo_thread_list_alloc(void) {
    return static_cast<VexoThreadList*>(malloc(sizeof(VexoThreadList)));
}

void vexo_thread_list_free(VexoThreadList* list) {
    vexo_check(list);
    for(size_t i = 0; i < list->size; i++) free(list->items[i]);
    free(list->items);
    free(list);
}

size_t vexo_thread_list_size(VexoThreadList* list) {
    vexo_check(list);
    return list->size;
}

VexoThreadListItem* vexo_thread_list_get_at(VexoThreadList* list, size_t position) {
    vexo_check(list && position < list->size);
    return list->items[position];
}

VexoThreadListItem* vexo_thread_list_get_or_insert(VexoThreadList* list, VexoThreadId thread) {
    vexo_check(list);
    for(size_t i = 0; i < list->size; i++) {
        if(list->items[i]->thread == thread) return list->items[i];
    }
    if(list->size == list->capacity) {
        list->capacity = list->capacity ? list->capacity * 2 : 16;
        list->items = static_cast<VexoThreadListItem**>(realloc(list->items, list->capacity * sizeof(*list->items)));
    }
    auto* item = static_cast<VexoThreadListItem*>(malloc(sizeof(VexoThreadListItem)));
    item->thread = thread;
    list->items[list->size++] = item;
    return item;
}

bool vexo_thread_enumerate(VexoThreadList* list) {
    vexo_check(list && !kernel_in_isr());
    SchedulerLock lock;
    uint32_t tick = vexo_get_tick();
    uint32_t count = kernel_task_count();
    auto* status = static_cast<KernelTaskStatus*>(malloc(sizeof(KernelTaskStatus) * (count ? count : 1)));
    uint32_t total = 0;
    count = kernel_snapshot(status, count, &total);
    for(uint32_t i = 0; i < count; i++) {
        const KernelTaskStatus& s = status[i];
        VexoThreadListItem* item = vexo_thread_list_get_or_insert(list, s.task);
        snprintf(item->app_id, sizeof(item->app_id), "%s", vexo_thread_get_appid(s.task));
        snprintf(item->name, sizeof(item->name), "%s", s.name);
        item->priority = s.priority;
        item->stack_address = reinterpret_cast<uintptr_t>(s.stack_base);
        size_t heap = memmgr_heap_get_thread_memory(s.task);
        item->heap = heap == SIZE_MAX ? 0 : heap;
        item->stack_size = s.stack_size;
        item->stack_min_free = s.stack_high_water * 4;
        item->state = state_name(s.state);
        item->counter_previous = item->counter_current;
        item->counter_current = s.run_time;
        item->tick = tick;
    }
    free(status);
    vexo_thread_list_process(list, total, tick);
    return true;
}

void vexo_thread_list_process(VexoThreadList* list, uint32_t runtime, uint32_t tick) {
    vexo_check(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = vexo_hal_interrupt_get_time_in_isr_total();
    uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    size_t kept = 0;
    for(size_t i = 0; i < list->size; i++) {
        VexoThreadListItem* item = list->items[i];
        if(item->tick != tick) { // the task is gone
            free(item);
            continue;
        }
        uint32_t delta = item->counter_current - item->counter_previous;
        if(delta == 0 || item->counter_current == 0 || item->counter_previous == 0 || runtime_delta == 0) {
            item->cpu = 0;
        } else {
            item->cpu = float(delta) / float(runtime_delta) * 100.0f;
            if(item->cpu > 200.0f) item->cpu = 0;
        }
        list->items[kept++] = item;
    }
    list->size = kept;
}

float vexo_thread_list_get_isr_time(VexoThreadList* list) {
    vexo_check(list);
    uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if(runtime_delta == 0) return 0;
    return float(list->isr_current - list->isr_previous) / float(runtime_delta);
}
