// Hardware start, in two steps around the start of the "Init" thread.
#pragma once

// Before the scheduler: core, clocks, buses, DMA, early pins, operating-system support.
void vexo_hal_init_early(void);
// On "Init": memory, clocks, random numbers, serial control, interrupts, pins, PWM, crypto.
void vexo_hal_init(void);
