// Start of the runtime, the kernel's time base, delays, scheduler lock and critical sections.
#pragma once

#include <cstdint>

void vexo_init(void);
void vexo_run(void);
[[noreturn]] void vexo_background(void);

bool vexo_kernel_is_irq_or_masked(void);
bool vexo_kernel_is_running(void);
int32_t vexo_kernel_lock(void);
int32_t vexo_kernel_restore_lock(int32_t lock);
uint32_t vexo_kernel_get_tick_frequency(void);
uint32_t vexo_ms_to_ticks(uint32_t ms);

uint32_t vexo_get_tick(void);
void vexo_delay_tick(uint32_t ticks);
void vexo_delay_ms(uint32_t ms);
void vexo_delay_us(uint32_t us);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __VexoCriticalInfo;

__VexoCriticalInfo __vexo_critical_enter(void);
void __vexo_critical_exit(__VexoCriticalInfo info);

// Scoped critical section for the runtime's own code.
class VexoCriticalSection {
public:
    VexoCriticalSection() : info_(__vexo_critical_enter()) {}
    ~VexoCriticalSection() { __vexo_critical_exit(info_); }
    VexoCriticalSection(const VexoCriticalSection&) = delete;
    VexoCriticalSection& operator=(const VexoCriticalSection&) = delete;

private:
    __VexoCriticalInfo info_;
};
