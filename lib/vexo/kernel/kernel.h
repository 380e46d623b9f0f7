// The kernel interface the runtime is built on: tasks, wait lists, notifications, time,
// interrupts and critical sections (objects.h adds semaphores, mutexes, queues, event groups
// and stream buffers). Each target provides the implementation in its own kernel library
// (targets/<target>/kernel/); control blocks are plain storage owned by their caller.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t KERNEL_PRIORITIES = 32;
constexpr uint32_t KERNEL_NOTIFY_WORDS = 3;
constexpr uint32_t KERNEL_TLS_SLOTS = 4;
constexpr uint32_t KERNEL_NAME_MAX = 32; // including the terminator
constexpr uint32_t KERNEL_WAIT_FOREVER = 0xFFFFFFFFu;

typedef enum : uint8_t {
    KernelTaskStateRunning = 0,
    KernelTaskStateReady = 1,
    KernelTaskStateBlocked = 2,
    KernelTaskStateSuspended = 3,
    KernelTaskStateDeleted = 4,
    KernelTaskStateInvalid = 5,
} KernelTaskState;

typedef enum : uint8_t {
    KernelSchedulerNotStarted = 0,
    KernelSchedulerRunning = 1,
    KernelSchedulerSuspended = 2,
} KernelSchedulerState;

struct KernelFiber;
struct KernelWaitList;

struct KernelLink {
    KernelLink* next;
    KernelLink* prev;
};

// Task control block. It is plain storage owned by whoever created the task (the runtime
// embeds it first in its thread record).
struct KernelTask {
    KernelLink sched_link; // ready list or suspended list
    KernelLink delay_link; // delayed list, while a time-out runs
    KernelLink wait_link;  // a wait list, while blocked on an object
    KernelWaitList* waiting_on;
    uint64_t wake_time;
    KernelFiber* fiber;   // the target's execution context of the task
    void* stack;          // the stack the firmware asked for (accounting only)
    size_t stack_words;
    char name[KERNEL_NAME_MAX];
    uint8_t priority;      // effective priority
    uint8_t base_priority; // priority without inheritance
    uint8_t state;
    bool external;         // a simulated party outside the processor (host kernel)
    bool timed_out;
    uint8_t notify_state[KERNEL_NOTIFY_WORDS];
    uint32_t notify_value[KERNEL_NOTIFY_WORDS];
    void* tls[KERNEL_TLS_SLOTS];
    uint32_t mutexes_held;
    KernelLink held_mutexes; // the mutexes it holds, for priority inheritance
    uint32_t run_time; // microseconds on the processor, wrapping
    // What an event-group waiter waits for.
    uint32_t wait_bits;
    uint32_t wait_options;
    uint32_t wait_result;
    void (*entry)(void*);
    void* arg;
};

struct KernelWaitList {
    KernelLink head; // tasks ordered by priority, first come first among equals
};

typedef struct {
    // A kernel assertion failed (a contract broken inside a kernel object).
    void (*fatal)(const char* message);
    // Every thread waits for ever on a simulated clock: nothing can happen any more.
    void (*deadlock)(void);
    // Control block and stack of the idle and timer tasks.
    void* (*alloc_static)(size_t size);
} KernelHooks;

// Life of the kernel.
void kernel_set_hooks(const KernelHooks* hooks);
// Runs the scheduler; it does not return (on the host: until kernel_stop()).
void kernel_start(void);
KernelSchedulerState kernel_scheduler_state(void);
void kernel_suspend_all(void);
// Returns true if a context switch happened.
bool kernel_resume_all(void);

// Tasks.
bool kernel_task_create(KernelTask* task, const char* name, void* stack, size_t stack_words, uint32_t priority,
                        void (*entry)(void*), void* arg);
void kernel_task_delete(KernelTask* task);
void kernel_task_suspend(KernelTask* task);
KernelTask* kernel_task_current(void);
void kernel_task_yield(void);
void kernel_task_delay(uint32_t ticks);
void kernel_task_set_priority(KernelTask* task, uint32_t priority);
void* kernel_task_get_tls(KernelTask* task, uint32_t slot);
void kernel_task_set_tls(KernelTask* task, uint32_t slot, void* value);
KernelTaskState kernel_task_get_state(KernelTask* task);
// Smallest free stack ever seen, in words.
uint32_t kernel_task_stack_high_water(KernelTask* task);

// Task notifications: per task, KERNEL_NOTIFY_WORDS words of bits.
void kernel_notify(KernelTask* task, uint32_t index, uint32_t bits);
bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                        uint32_t timeout);

// Blocking on an object: returns true when woken, false on time-out.
void kernel_wait_list_init(KernelWaitList* list);
bool kernel_wait_list_empty(const KernelWaitList* list);
bool kernel_wait(KernelWaitList* list, uint32_t timeout);
// Wakes the first waiter; returns it (null if none).
KernelTask* kernel_wake_one(KernelWaitList* list);
KernelTask* kernel_wait_list_first(KernelWaitList* list);
void kernel_wake_task(KernelTask* task);
// Deadline arithmetic for loops that wait more than once.
uint64_t kernel_deadline(uint32_t timeout);
uint32_t kernel_remaining(uint64_t deadline);

// Time.
uint32_t kernel_tick(void);
uint64_t kernel_time(void); // ticks since start, not wrapping
// Busy-waits: on the virtual clock the processor's time moves on instead.
void kernel_busy_wait_us(uint32_t us);

// Interrupts and critical sections.
bool kernel_in_isr(void);
uint32_t kernel_isr_number(void);
bool kernel_irqs_masked(void);
void kernel_critical_enter(void);
void kernel_critical_exit(void);
uint32_t kernel_irq_mask_raise(void);
void kernel_irq_mask_restore(uint32_t previous);
// From an interrupt handler: a thread it woke should run on leaving the interrupt.
void kernel_yield_from_isr(bool higher_priority_woken);
// Masks interrupts for good (the crash path).
void kernel_disable_interrupts_forever(void);

// Run-time statistics.
uint32_t kernel_task_count(void);
typedef struct {
    KernelTask* task;
    const char* name;
    uint32_t priority;
    KernelTaskState state;
    // The stack the task runs on: its lowest address, its size and the fewest words ever left
    // free on it. (A target whose threads run on stacks of its own reports those.)
    void* stack_base;
    uint32_t stack_high_water; // words
    uint32_t run_time;
    uint32_t stack_size; // bytes
} KernelTaskStatus;
uint32_t kernel_snapshot(KernelTaskStatus* out, uint32_t capacity, uint32_t* total_run_time);
uint64_t kernel_context_switches(void);
// Time spent in interrupt handlers, in the unit of the run-time counters (microseconds).
uint32_t kernel_isr_time_total(void);
