// Crash path: misuse and broken invariants stop the system with a report.
#pragma once

#include <cstdint>

// Small message values stand for the built-in texts, so call sites stay tiny.
#define VEXO_CRASH_MESSAGE_FATAL ((const char*)0)
#define VEXO_CRASH_MESSAGE_ASSERT ((const char*)1)
#define VEXO_CRASH_MESSAGE_CHECK ((const char*)2)

extern "C" {
// Prints the crash report through the log sinks and halts for good.
[[noreturn]] void __vexo_crash_implementation(const char* message);
// Called near the end of every crash report; the default prints a note.
void vexo_crash_handler(void);
// abort() of firmware code ends here ("AbortHandler").
[[noreturn]] void vexo_abort(void);
// The standard library's assertion hook of firmware code ends here.
[[noreturn]] void vexo_assert_fail(const char* expr, const char* file, unsigned line, const char* function);

// What the report saved, for a debugger (and for tests).
extern const char* __vexo_check_message;
extern uint32_t __vexo_check_registers[13];
}

#define vexo_crash(message) __vexo_crash_implementation((message) ? (message) : VEXO_CRASH_MESSAGE_FATAL)

#define vexo_check(condition)                                         \
    do {                                                              \
        if(__builtin_expect(!(condition), 0)) {                       \
            __vexo_crash_implementation(VEXO_CRASH_MESSAGE_CHECK);    \
        }                                                             \
    } while(0)

#define vexo_assert(condition)                                        \
    do {                                                              \
        if(__builtin_expect(!(condition), 0)) {                       \
            __vexo_crash_implementation(VEXO_CRASH_MESSAGE_ASSERT);   \
        }                                                             \
    } while(0)
