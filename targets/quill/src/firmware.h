// The firmware's entry point and boot.
#pragma once

// From reset: brings the runtime up, starts "Init" and runs the scheduler for ever.
[[noreturn]] void firmware_main(void);

// The part of the boot between the runtime and the scheduler: log level, early hardware,
// and the "Init" thread that starts everything else. (Tests boot the firmware with it.)
void firmware_prepare(void);
