// Scheduler, time and interrupts of the host kernel. See kernel_host.h for the model.
#include "kernel/kernel_host.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/fiber.h"
#include "kernel/kernel_internal.h"

namespace {

constexpr uint32_t PARTY_PRIORITY = KERNEL_PRIORITIES; // above every thread
constexpr uint8_t NOTIFY_NOT_WAITING = 0;
constexpr uint8_t NOTIFY_WAITING = 1;
constexpr uint8_t NOTIFY_RECEIVED = 2;
constexpr uint32_t TIMER_TASK_PRIORITY = KERNEL_PRIORITIES - 1;
constexpr size_t DEFERRED_CAPACITY = 10;

struct PendingIrq {
    uint32_t irq;
    void (*handler)(void*);
    void* context;
};

struct Deferred {
    void (*fn)(void*, uint32_t);
    void* object;
    uint32_t value;
};

struct Kernel {
    KernelConfig config{KernelClockVirtual, 0, 0};
    KernelHooks hooks{};
    KernelLink ready[KERNEL_PRIORITIES + 1];
    uint64_t ready_bitmap = 0;
    KernelLink delayed;
    std::vector<KernelTask*> tasks;   // every live task, in creation order
    std::vector<KernelTask*> parties; // owned by the kernel
    KernelTask* current = nullptr;
    KernelTask* boot_owner = nullptr; // takes mutexes before the scheduler runs
    KernelTask* idle = nullptr;
    KernelTask* timer = nullptr;
    KernelSchedulerState state = KernelSchedulerNotStarted;
    uint32_t suspend_depth = 0;
    uint32_t critical_nesting = 0;
    uint32_t isr_mask = 0;
    bool in_isr = false;
    uint32_t isr_number = 0;
    bool yield_pending = false;
    bool slice_due = false;
    bool masked_forever = false;
    bool stopping = false;
    uint64_t now = 0;        // virtual ticks
    uint64_t busy_ns = 0;    // virtual busy time below one tick
    uint64_t real_start_ns = 0;
    uint64_t last_processed = 0;
    uint64_t last_switch_us = 0;
    uint64_t start_us = 0;
    uint64_t switches = 0;
    uint64_t isr_us = 0; // time spent in interrupt handlers
    KernelFiber* host_fiber = nullptr; // the host thread that runs the scheduler
    KernelTask* overflowed = nullptr;  // reached its guard page: no stack left, whatever was written
    KernelWaitList timer_wait;
    Deferred deferred[DEFERRED_CAPACITY];
    size_t deferred_head = 0;
    size_t deferred_count = 0;
    // Interrupts raised from outside the processor.
    std::mutex irq_mutex;
    std::condition_variable irq_cv;
    std::vector<PendingIrq> irq_queue;
    std::vector<PendingIrq> irq_running;
    std::atomic<bool> irq_flag{false};
    std::atomic<bool> external_io{false};
};

Kernel k;

// Intrusive list helpers.
void link_init(KernelLink* head) { head->next = head->prev = head; }
bool link_empty(const KernelLink* head) { return head->next == head; }
bool link_linked(const KernelLink* node) { return node->next != nullptr; }
void link_insert_before(KernelLink* pos, KernelLink* node) {
    node->next = pos;
    node->prev = pos->prev;
    pos->prev->next = node;
    pos->prev = node;
}
void link_remove(KernelLink* node) {
    if(!link_linked(node)) return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}
template <KernelLink KernelTask::*member>
KernelTask* task_of(KernelLink* link) {
    auto offset = reinterpret_cast<size_t>(&(static_cast<KernelTask*>(nullptr)->*member));
    return reinterpret_cast<KernelTask*>(reinterpret_cast<uint8_t*>(link) - offset);
}

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

[[noreturn]] void fatal(const char* message) {
    if(k.hooks.fatal) k.hooks.fatal(message);
    fprintf(stderr, "kernel: %s\n", message);
    _exit(86);
}

#define KERNEL_ASSERT(c) \
    do { if(!(c)) fatal("FreeRTOS Assert"); } while(0)

uint64_t current_time() {
    if(k.config.clock == KernelClockReal) {
        return (monotonic_ns() - k.real_start_ns) / 1000000ull;
    }
    return k.now;
}

size_t host_stack_size() {
    if(k.config.host_stack_size) return k.config.host_stack_size;
    return kernel_fiber_default_stack_size();
}

// --- Ready lists and switching ----------------------------------------------------------

void ready_insert(KernelTask* task, bool front = false) {
    task->state = KernelTaskStateReady;
    KernelLink* head = &k.ready[task->priority];
    link_insert_before(front ? head->next : head, &task->sched_link);
    k.ready_bitmap |= 1ull << task->priority;
}

void ready_remove(KernelTask* task) {
    link_remove(&task->sched_link);
    if(link_empty(&k.ready[task->priority])) k.ready_bitmap &= ~(1ull << task->priority);
}

int highest_ready() {
    return k.ready_bitmap ? 63 - __builtin_clzll(k.ready_bitmap) : -1;
}

KernelTask* pop_highest() {
    int p = highest_ready();
    KernelTask* task = task_of<&KernelTask::sched_link>(k.ready[p].next);
    ready_remove(task);
    return task;
}

uint64_t now_us() { return monotonic_ns() / 1000ull; }

void account(KernelTask* task) {
    uint64_t t = now_us();
    if(task && !task->external) task->run_time += uint32_t(t - k.last_switch_us);
    k.last_switch_us = t;
}

void switch_to(KernelTask* next) {
    KernelTask* prev = k.current;
    next->state = KernelTaskStateRunning;
    if(next == prev) return;
    account(prev);
    k.current = next;
    k.switches++;
    kernel_fiber_switch(prev->fiber, next->fiber);
}

// Once a crash began (interrupts masked for good) the crashing thread keeps the processor:
// nothing it calls while writing its report may let another thread run.
bool can_switch() {
    return k.state == KernelSchedulerRunning && k.critical_nesting == 0 && !k.in_isr && k.isr_mask == 0 &&
           !k.masked_forever;
}

// The running task has given up the processor (blocked, suspended, or put back as
// ready by its caller): run the best other one.
void run_next() {
    KERNEL_ASSERT(can_switch());
    switch_to(pop_highest()); // the idle task is always ready or running
}

void maybe_preempt() {
    if(!can_switch()) {
        k.yield_pending = true;
        return;
    }
    k.yield_pending = false;
    if(highest_ready() > int(k.current->priority)) {
        ready_insert(k.current, true);
        run_next();
    }
}

void yield_to_equals() {
    if(highest_ready() >= int(k.current->priority)) {
        ready_insert(k.current);
        run_next();
    }
}

void remove_from_waits(KernelTask* task) {
    link_remove(&task->delay_link);
    link_remove(&task->wait_link);
    task->waiting_on = nullptr;
}

void make_ready(KernelTask* task) {
    remove_from_waits(task);
    ready_insert(task);
    if(k.current && task->priority > k.current->priority) k.yield_pending = true;
}

void delayed_insert(KernelTask* task) {
    KernelLink* pos = k.delayed.next;
    while(pos != &k.delayed && task_of<&KernelTask::delay_link>(pos)->wake_time <= task->wake_time) pos = pos->next;
    link_insert_before(pos, &task->delay_link);
}

void process_time() {
    if(k.state != KernelSchedulerRunning) return;
    uint64_t now = current_time();
    if(now == k.last_processed) return;
    k.last_processed = now;
    k.slice_due = true;
    while(!link_empty(&k.delayed)) {
        KernelTask* task = task_of<&KernelTask::delay_link>(k.delayed.next);
        if(task->wake_time > now) break;
        task->timed_out = true;
        make_ready(task);
    }
}

void deliver_irqs() {
    while(k.irq_flag.load(std::memory_order_acquire)) {
        if(k.critical_nesting || k.isr_mask || k.in_isr || k.masked_forever || k.state != KernelSchedulerRunning) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(k.irq_mutex);
            k.irq_running.swap(k.irq_queue);
            k.irq_flag.store(false, std::memory_order_release);
        }
        uint64_t start = now_us();
        for(const PendingIrq& irq : k.irq_running) {
            k.in_isr = true;
            k.isr_number = irq.irq;
            irq.handler(irq.context);
            k.in_isr = false;
            k.isr_number = 0;
        }
        k.isr_us += now_us() - start;
        k.irq_running.clear();
    }
}

// Every kernel call from thread context passes here: interrupts that were held off run,
// time moves on, and a thread that should have the processor gets it.
void poll() {
    if(k.state != KernelSchedulerRunning || k.in_isr) return;
    deliver_irqs();
    process_time();
    if(!can_switch()) return;
    if(k.yield_pending) maybe_preempt();
    if(k.slice_due) {
        k.slice_due = false;
        if(!k.current->external) yield_to_equals();
    }
}

// Tail of an operation that may have woken a better thread.
void preempt_point() {
    if(k.yield_pending && !k.in_isr) maybe_preempt();
}

void idle_wait_real() {
    std::unique_lock<std::mutex> lock(k.irq_mutex);
    if(k.irq_flag.load()) return;
    if(link_empty(&k.delayed)) {
        k.irq_cv.wait_for(lock, std::chrono::milliseconds(100));
        return;
    }
    uint64_t wake = task_of<&KernelTask::delay_link>(k.delayed.next)->wake_time;
    uint64_t wake_ns = k.real_start_ns + wake * 1000000ull;
    uint64_t now = monotonic_ns();
    if(wake_ns > now) k.irq_cv.wait_for(lock, std::chrono::nanoseconds(wake_ns - now));
}

void idle_entry(void*) {
    for(;;) {
        deliver_irqs();
        process_time();
        if(k.ready_bitmap) {
            ready_insert(k.current);
            run_next();
            continue;
        }
        if(k.config.clock == KernelClockReal) {
            idle_wait_real();
            continue;
        }
        if(k.irq_flag.load()) continue;
        if(!link_empty(&k.delayed)) {
            // Nothing can run before the next time-out: jump there.
            k.now = std::max(k.now, task_of<&KernelTask::delay_link>(k.delayed.next)->wake_time);
            k.busy_ns = 0;
            continue;
        }
        if(k.external_io.load()) {
            std::unique_lock<std::mutex> lock(k.irq_mutex);
            k.irq_cv.wait_for(lock, std::chrono::milliseconds(100), [] { return k.irq_flag.load(); });
            continue;
        }
        if(k.hooks.deadlock) k.hooks.deadlock();
        fatal("every thread waits for ever on the virtual clock");
    }
}

void timer_entry(void*) {
    for(;;) {
        while(k.deferred_count) {
            Deferred d = k.deferred[k.deferred_head];
            k.deferred_head = (k.deferred_head + 1) % DEFERRED_CAPACITY;
            k.deferred_count--;
            d.fn(d.object, d.value);
        }
        kernel_wait(&k.timer_wait, KERNEL_WAIT_FOREVER);
    }
}

void fiber_entry() {
    kernel_fiber_started();
    KernelTask* self = k.current;
    self->entry(self->arg);
    if(!self->external) fatal("a kernel task returned");
    // A party that finished just leaves; its fiber is reclaimed at reset.
    self->state = KernelTaskStateDeleted;
    auto it = std::find(k.tasks.begin(), k.tasks.end(), self);
    if(it != k.tasks.end()) k.tasks.erase(it);
    switch_to(pop_highest());
    fatal("a finished party ran again");
}

void task_init(KernelTask* task, const char* name, uint32_t priority, void (*entry)(void*), void* arg) {
    memset(static_cast<void*>(task), 0, sizeof(*task));
    snprintf(task->name, sizeof(task->name), "%s", name ? name : "");
    task->priority = task->base_priority = uint8_t(priority);
    task->entry = entry;
    task->arg = arg;
    task->fiber = kernel_fiber_create(host_stack_size(), fiber_entry);
    link_init(&task->held_mutexes);
    k.tasks.push_back(task);
}

KernelTask* create_static_task(const char* name, uint32_t priority, void (*entry)(void*)) {
    constexpr size_t STACK_BYTES = 2048;
    void* tcb = k.hooks.alloc_static ? k.hooks.alloc_static(sizeof(KernelTask)) : calloc(1, sizeof(KernelTask));
    void* stack = k.hooks.alloc_static ? k.hooks.alloc_static(STACK_BYTES) : calloc(1, STACK_BYTES);
    auto* task = static_cast<KernelTask*>(tcb);
    kernel_task_create(task, name, stack, STACK_BYTES / 4, priority, entry, nullptr);
    return task;
}

} // namespace

// --- Life of the kernel ------------------------------------------------------------------

void kernel_configure(const KernelConfig* config) {
    KERNEL_ASSERT(k.state == KernelSchedulerNotStarted);
    k.config = *config;
}

void kernel_set_hooks(const KernelHooks* hooks) { k.hooks = *hooks; }

const KernelConfig* kernel_get_config(void) { return &k.config; }

static void kernel_lists_init() {
    for(auto& head : k.ready) link_init(&head);
    link_init(&k.delayed);
    kernel_wait_list_init(&k.timer_wait);
}

static struct KernelStaticInit {
    KernelStaticInit() { kernel_lists_init(); }
} kernel_static_init;

void kernel_start(void) {
    KERNEL_ASSERT(k.state == KernelSchedulerNotStarted);
    k.real_start_ns = monotonic_ns();
    k.now = 0;
    k.last_processed = 0;
    k.start_us = k.last_switch_us = now_us();
    k.idle = create_static_task("IDLE", 0, idle_entry);
    k.timer = create_static_task("Tmr Svc", TIMER_TASK_PRIORITY, timer_entry);
    k.state = KernelSchedulerRunning;
    k.stopping = false;
    // The host thread becomes the processor; it gets back here on kernel_stop().
    k.host_fiber = kernel_fiber_of_host_thread();
    KernelTask* first = pop_highest();
    first->state = KernelTaskStateRunning;
    k.current = first;
    kernel_fiber_switch(k.host_fiber, first->fiber);
}

void kernel_stop(void) {
    if(k.state == KernelSchedulerNotStarted || k.stopping) return;
    k.stopping = true;
    account(k.current);
    KernelFiber* from = k.current->fiber;
    k.in_isr = false;
    kernel_fiber_switch(from, k.host_fiber);
    fatal("a stopped kernel ran again");
}

void kernel_reset(void) {
    {
        std::lock_guard<std::mutex> lock(k.irq_mutex);
        k.irq_queue.clear();
        k.irq_flag = false;
    }
    for(KernelTask* task : k.tasks) kernel_fiber_destroy(task->fiber);
    for(KernelTask* task : k.parties) {
        if(std::find(k.tasks.begin(), k.tasks.end(), task) == k.tasks.end()) kernel_fiber_destroy(task->fiber);
        delete task;
    }
    k.tasks.clear();
    k.parties.clear();
    k.ready_bitmap = 0;
    kernel_lists_init();
    k.current = k.idle = k.timer = k.overflowed = nullptr;
    delete k.boot_owner;
    k.boot_owner = nullptr;
    k.state = KernelSchedulerNotStarted;
    k.suspend_depth = k.critical_nesting = k.isr_mask = 0;
    k.in_isr = k.yield_pending = k.slice_due = k.masked_forever = k.stopping = false;
    k.now = k.busy_ns = 0;
    k.deferred_head = k.deferred_count = 0;
    k.switches = 0;
    k.isr_us = 0;
    k.external_io = false;
}

KernelSchedulerState kernel_scheduler_state(void) { return k.state; }

void kernel_suspend_all(void) {
    KERNEL_ASSERT(!k.in_isr);
    if(k.state == KernelSchedulerNotStarted) return;
    k.suspend_depth++;
    k.state = KernelSchedulerSuspended;
}

bool kernel_resume_all(void) {
    KERNEL_ASSERT(!k.in_isr && k.suspend_depth > 0);
    if(--k.suspend_depth > 0) return false;
    k.state = KernelSchedulerRunning;
    uint64_t before = k.switches;
    poll();
    preempt_point();
    return k.switches != before;
}

// --- Tasks -----------------------------------------------------------------------------

bool kernel_task_create(KernelTask* task, const char* name, void* stack, size_t stack_words, uint32_t priority,
                        void (*entry)(void*), void* arg) {
    KERNEL_ASSERT(task && entry && priority < KERNEL_PRIORITIES);
    task_init(task, name, priority, entry, arg);
    task->stack = stack;
    task->stack_words = stack_words;
    ready_insert(task);
    if(k.state != KernelSchedulerNotStarted && k.current && priority > k.current->priority) k.yield_pending = true;
    preempt_point();
    return true;
}

KernelTask* kernel_party_create(const char* name, void (*entry)(void*), void* arg) {
    auto* task = new KernelTask;
    task_init(task, name, 0, entry, arg);
    task->priority = task->base_priority = PARTY_PRIORITY;
    task->external = true;
    k.parties.push_back(task);
    ready_insert(task);
    if(k.state != KernelSchedulerNotStarted) k.yield_pending = true;
    preempt_point();
    return task;
}

void kernel_task_delete(KernelTask* task) {
    KERNEL_ASSERT(task && task != k.current);
    remove_from_waits(task);
    if(task->state == KernelTaskStateReady) ready_remove(task);
    link_remove(&task->sched_link);
    task->state = KernelTaskStateDeleted;
    auto it = std::find(k.tasks.begin(), k.tasks.end(), task);
    if(it != k.tasks.end()) k.tasks.erase(it);
    kernel_fiber_destroy(task->fiber);
    task->fiber = nullptr;
}

void kernel_task_suspend(KernelTask* task) {
    poll();
    if(!task) task = k.current;
    if(task == k.current) {
        task->state = KernelTaskStateSuspended;
        run_next();
        return;
    }
    if(task->state == KernelTaskStateReady) ready_remove(task);
    remove_from_waits(task);
    task->state = KernelTaskStateSuspended;
}

KernelTask* kernel_task_current(void) { return k.current; }

void kernel_task_yield(void) {
    poll();
    if(can_switch()) yield_to_equals();
}

void kernel_task_delay(uint32_t ticks) {
    poll();
    if(ticks == 0 || k.masked_forever) { // a halted processor has nothing to wait for
        if(can_switch()) yield_to_equals();
        return;
    }
    KernelTask* self = k.current;
    self->wake_time = current_time() + ticks;
    self->state = KernelTaskStateBlocked;
    delayed_insert(self);
    run_next();
}

void kernel_task_set_priority(KernelTask* task, uint32_t priority) {
    KERNEL_ASSERT(task && priority <= PARTY_PRIORITY);
    if(task->state == KernelTaskStateReady) {
        ready_remove(task);
        task->priority = uint8_t(priority);
        ready_insert(task);
    } else if(task->waiting_on) {
        KernelWaitList* list = task->waiting_on;
        link_remove(&task->wait_link);
        task->priority = uint8_t(priority);
        kernel_internal_wait_insert(list, task);
    } else {
        task->priority = uint8_t(priority);
    }
    if(k.current && (highest_ready() > int(k.current->priority))) k.yield_pending = true;
    preempt_point();
}

void* kernel_task_get_tls(KernelTask* task, uint32_t slot) {
    KERNEL_ASSERT(slot < KERNEL_TLS_SLOTS);
    if(!task) task = k.current;
    return task ? task->tls[slot] : nullptr;
}

void kernel_task_set_tls(KernelTask* task, uint32_t slot, void* value) {
    KERNEL_ASSERT(slot < KERNEL_TLS_SLOTS);
    if(!task) task = k.current;
    task->tls[slot] = value;
}

KernelTaskState kernel_task_get_state(KernelTask* task) { return KernelTaskState(task->state); }

// A task runs on its fiber's stack, not on the one the firmware asked for (the host's frames are
// several times the chip's): its figures are the fiber's.
uint32_t kernel_task_stack_high_water(KernelTask* task) {
    if(!task || !task->fiber || task == k.overflowed) return 0;
    return uint32_t(kernel_fiber_untouched_bytes(task->fiber) / 4);
}

// --- Notifications -----------------------------------------------------------------------

void kernel_notify(KernelTask* task, uint32_t index, uint32_t bits) {
    KERNEL_ASSERT(task && index < KERNEL_NOTIFY_WORDS);
    task->notify_value[index] |= bits;
    uint8_t previous = task->notify_state[index];
    task->notify_state[index] = NOTIFY_RECEIVED;
    if(previous == NOTIFY_WAITING && task->state == KernelTaskStateBlocked) {
        make_ready(task);
        preempt_point();
    }
}

bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                        uint32_t timeout) {
    KERNEL_ASSERT(index < KERNEL_NOTIFY_WORDS && !k.in_isr);
    poll();
    KernelTask* self = k.current;
    if(self->notify_state[index] != NOTIFY_RECEIVED) {
        self->notify_value[index] &= ~clear_on_entry;
        if(timeout != 0 && !k.masked_forever) {
            self->notify_state[index] = NOTIFY_WAITING;
            self->state = KernelTaskStateBlocked;
            if(timeout != KERNEL_WAIT_FOREVER) {
                self->wake_time = current_time() + timeout;
                delayed_insert(self);
            }
            run_next();
        }
    }
    if(value) *value = self->notify_value[index];
    bool received = self->notify_state[index] == NOTIFY_RECEIVED;
    if(received) self->notify_value[index] &= ~clear_on_exit;
    self->notify_state[index] = NOTIFY_NOT_WAITING;
    return received;
}

// --- Wait lists ----------------------------------------------------------------------------

void kernel_wait_list_init(KernelWaitList* list) { link_init(&list->head); }

bool kernel_wait_list_empty(const KernelWaitList* list) { return link_empty(&list->head); }

void kernel_internal_wait_insert(KernelWaitList* list, KernelTask* task) {
    KernelLink* pos = list->head.next;
    while(pos != &list->head && task_of<&KernelTask::wait_link>(pos)->priority >= task->priority) pos = pos->next;
    link_insert_before(pos, &task->wait_link);
    task->waiting_on = list;
}

bool kernel_wait(KernelWaitList* list, uint32_t timeout) {
    // After a crash began nothing can wake the caller: every wait times out at once.
    if(timeout == 0 || k.masked_forever) return false;
    KERNEL_ASSERT(can_switch());
    KernelTask* self = k.current;
    kernel_internal_wait_insert(list, self);
    self->timed_out = false;
    self->state = KernelTaskStateBlocked;
    if(timeout != KERNEL_WAIT_FOREVER) {
        self->wake_time = current_time() + timeout;
        delayed_insert(self);
    }
    run_next();
    return !self->timed_out;
}

KernelTask* kernel_wait_list_first(KernelWaitList* list) {
    return link_empty(&list->head) ? nullptr : task_of<&KernelTask::wait_link>(list->head.next);
}

void kernel_wake_task(KernelTask* task) {
    task->timed_out = false;
    make_ready(task);
}

KernelTask* kernel_wake_one(KernelWaitList* list) {
    KernelTask* task = kernel_wait_list_first(list);
    if(task) kernel_wake_task(task);
    return task;
}

uint64_t kernel_deadline(uint32_t timeout) {
    return timeout == KERNEL_WAIT_FOREVER ? UINT64_MAX : current_time() + timeout;
}

uint32_t kernel_remaining(uint64_t deadline) {
    if(k.masked_forever) return 0;
    if(deadline == UINT64_MAX) return KERNEL_WAIT_FOREVER;
    uint64_t now = current_time();
    return deadline > now ? uint32_t(std::min<uint64_t>(deadline - now, KERNEL_WAIT_FOREVER - 1)) : 0;
}

void kernel_internal_preempt_point(void) { preempt_point(); }
void kernel_internal_fatal(const char* message) { fatal(message); }
void kernel_internal_poll(void) { poll(); }

bool kernel_internal_defer(void (*fn)(void*, uint32_t), void* object, uint32_t value) {
    if(k.deferred_count == DEFERRED_CAPACITY || !k.timer) return false;
    k.deferred[(k.deferred_head + k.deferred_count) % DEFERRED_CAPACITY] = Deferred{fn, object, value};
    k.deferred_count++;
    kernel_wake_one(&k.timer_wait);
    return true;
}

void kernel_internal_raise_priority(KernelTask* task, uint32_t priority) {
    if(task->priority < priority) kernel_task_set_priority(task, priority);
}

void kernel_internal_set_inherited_priority(KernelTask* task, uint32_t priority) {
    if(task->priority != priority) kernel_task_set_priority(task, priority);
}

KernelTask* kernel_internal_mutex_taker(void) {
    if(k.current) return k.current;
    if(!k.boot_owner) {
        k.boot_owner = new KernelTask{};
        snprintf(k.boot_owner->name, sizeof(k.boot_owner->name), "main");
        link_init(&k.boot_owner->held_mutexes);
    }
    return k.boot_owner;
}

// --- Time --------------------------------------------------------------------------------

uint32_t kernel_tick(void) {
    if(k.config.clock == KernelClockReal && !k.in_isr && k.state == KernelSchedulerRunning) process_time();
    return uint32_t(current_time()) + k.config.start_tick;
}

uint64_t kernel_time(void) { return current_time(); }

void kernel_busy_wait_us(uint32_t us) {
    if(us == 0) return;
    if(k.config.clock == KernelClockReal || k.state == KernelSchedulerNotStarted) {
        uint64_t end = monotonic_ns() + uint64_t(us) * 1000ull;
        while(monotonic_ns() < end) poll();
        return;
    }
    // The processor is busy: virtual time moves on under it, tick by tick, so time-outs,
    // time slices and interrupts happen as they would during a real busy wait.
    k.busy_ns += uint64_t(us) * 1000ull;
    while(k.busy_ns >= 1000000ull) {
        k.busy_ns -= 1000000ull;
        k.now++;
        poll();
    }
    poll();
}

// --- Interrupts ------------------------------------------------------------------------------

bool kernel_in_isr(void) { return k.in_isr; }

uint32_t kernel_isr_number(void) { return k.in_isr ? k.isr_number : 0; }

bool kernel_irqs_masked(void) { return k.critical_nesting > 0 || k.isr_mask > 0 || k.masked_forever; }

void kernel_critical_enter(void) {
    k.critical_nesting++;
}

void kernel_critical_exit(void) {
    KERNEL_ASSERT(k.critical_nesting > 0);
    if(--k.critical_nesting == 0 && !k.in_isr) {
        deliver_irqs();
        preempt_point();
    }
}

uint32_t kernel_irq_mask_raise(void) {
    return k.isr_mask++;
}

void kernel_irq_mask_restore(uint32_t previous) {
    k.isr_mask = previous;
}

void kernel_raise_irq(uint32_t irq, void (*handler)(void* context), void* context) {
    {
        std::lock_guard<std::mutex> lock(k.irq_mutex);
        k.irq_queue.push_back(PendingIrq{irq, handler, context});
        k.irq_flag.store(true, std::memory_order_release);
    }
    k.irq_cv.notify_one();
}

void kernel_yield_from_isr(bool higher_priority_woken) {
    if(higher_priority_woken) k.yield_pending = true;
}

void kernel_disable_interrupts_forever(void) { k.masked_forever = true; }

void kernel_set_external_io(bool present) { k.external_io = present; }

KernelTask* kernel_stack_guard_owner(const void* address) {
    for(KernelTask* task : k.tasks) {
        if(kernel_fiber_guard_contains(task->fiber, address)) return k.overflowed = task;
    }
    return nullptr;
}

// --- Statistics --------------------------------------------------------------------------------

uint32_t kernel_task_count(void) {
    uint32_t n = 0;
    for(KernelTask* task : k.tasks) n += task->external ? 0 : 1;
    return n;
}

uint32_t kernel_snapshot(KernelTaskStatus* out, uint32_t capacity, uint32_t* total_run_time) {
    account(k.current);
    uint32_t n = 0;
    for(KernelTask* task : k.tasks) {
        if(task->external) continue;
        if(n == capacity) break;
        out[n++] = KernelTaskStatus{task,
                                    task->name,
                                    task->priority,
                                    KernelTaskState(task->state),
                                    task->fiber ? kernel_fiber_stack_base(task->fiber) : task->stack,
                                    kernel_task_stack_high_water(task),
                                    task->run_time,
                                    uint32_t(task->fiber ? kernel_fiber_stack_size(task->fiber) : task->stack_words * 4)};
    }
    if(total_run_time) *total_run_time = uint32_t(now_us() - k.start_us);
    return n;
}

uint64_t kernel_context_switches(void) { return k.switches; }

uint32_t kernel_isr_time_total(void) { return uint32_t(k.isr_us); }
