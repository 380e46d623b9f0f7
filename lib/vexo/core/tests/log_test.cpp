// Logging: levels, handlers, line format, and the crash report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <string>
#include <vector>

#include "print/print.h"
#include "testing/harness.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host.h"

namespace {

// Exit code with which every crash in these tests ends the death-test child process.
constexpr int CRASH = 86;

struct Sink {
    std::string name;
    std::vector<std::string>* calls;
};

// Log handler that records each write as "name:text", so the order of calls across several
// handlers shows in one list.
void sink(const uint8_t* data, size_t size, void* context) {
    auto* s = static_cast<Sink*>(context);
    s->calls->push_back(s->name + ":" + std::string(reinterpret_cast<const char*>(data), size));
}

TEST(Log, LevelsAndNames) {
    tamber_test_run([] {
        // Setting Default reads back as Info.
        vexo_log_set_level(VexoLogLevelDefault);
        EXPECT_EQ(vexo_log_get_level(), VexoLogLevelInfo);
        struct Case {
            const char* text;
            bool ok;
            VexoLogLevel level;
        } cases[] = {{"warn", true, VexoLogLevelWarn}, {"trace", true, VexoLogLevelTrace},
                     {"default", true, VexoLogLevelDefault}, {"WARN", false, {}}, {"", false, {}}, {"warning", false, {}}};
        for(const Case& c : cases) {
            VexoLogLevel level = VexoLogLevelNone;
            EXPECT_EQ(vexo_log_level_from_string(c.text, &level), c.ok) << c.text;
            if(c.ok) {
                EXPECT_EQ(level, c.level) << c.text;
            }
        }
        const char* name = nullptr;
        EXPECT_TRUE(vexo_log_level_to_string(VexoLogLevelDebug, &name));
        EXPECT_STREQ(name, "debug");
        // A value outside the known levels has no name and returns false.
        EXPECT_FALSE(vexo_log_level_to_string(VexoLogLevel(9), &name));
    });
    // Setting an out-of-range level is not ignored but fails a vexo_check and ends in the crash
    // report.
    EXPECT_EXIT(tamber_test_run([] { vexo_log_set_level(VexoLogLevel(7)); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

TEST(Log, HandlersNewestFirstOncePerWrite) {
    std::vector<std::string> calls;
    tamber_test_run([&] {
        Sink a{"A", &calls}, b{"B", &calls};
        EXPECT_TRUE(vexo_log_add_handler({sink, &a}));
        // The same function and context pair cannot be added twice.
        EXPECT_FALSE(vexo_log_add_handler({sink, &a}));
        EXPECT_TRUE(vexo_log_add_handler({sink, &b}));
        vexo_log_puts("x");
        // Each put call reaches every handler once, newest handler first, so B precedes A for each
        // of the three writes.
        vexo_log_putu32(4096);
        // Hex is printed in lower case with no prefix or padding, so 0x1F becomes "1f".
        vexo_log_puthex32(0x1F);
        EXPECT_TRUE(vexo_log_remove_handler({sink, &b}));
        // A second removal finds nothing and returns false.
        EXPECT_FALSE(vexo_log_remove_handler({sink, &b}));
        vexo_log_puts("y");
        EXPECT_TRUE(vexo_log_remove_handler({sink, &a}));
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"B:x", "A:x", "B:4096", "A:4096", "B:1f", "A:1f", "A:y"}));
}

TEST(Log, LineFormatAndLevelFilter) {
    std::vector<std::string> calls;
    tamber_test_run([&] {
        Sink s{"", &calls};
        vexo_log_add_handler({sink, &s});
        vexo_log_set_level(VexoLogLevelWarn);
        vexo_delay_ms(41);
        // Filtered out: Info is below the Warn level set above, so this call reaches no handler.
        vexo_log_print_format(VexoLogLevelInfo, "Tag", "hidden");
        vexo_log_print_format(VexoLogLevelWarn, "SvcStartup", "Starting %d services", 9);
        std::string long_text(600, 'z');
        // A 600-character message reaches the sink unsplit as one write; calls[4] holds it whole.
        vexo_log_print_format(VexoLogLevelError, "Long", "%s", long_text.c_str());
        vexo_log_remove_handler({sink, &s});
    });
    // Two printed lines, three writes each: the coloured header with tick, level letter and tag,
    // then the message, then "\r\n". The header shows 42 after the 41 ms delay.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], ":42 \x1b[0;33m[W][SvcStartup] \x1b[0m");
    EXPECT_EQ(calls[1], ":Starting 9 services");
    EXPECT_EQ(calls[2], ":\r\n");
    EXPECT_EQ(calls[4], ":" + std::string(600, 'z'));
}

TEST(Log, PutsFromAThreadWithoutOutputGoesRawToTheSinks) {
    std::vector<std::string> calls;
    tamber_test_run([&] {
        Sink s{"", &calls};
        vexo_log_add_handler({sink, &s});
        // Plain puts output gets no header, colour or level; it arrives as one write with a
        // trailing newline.
        vexo_puts("a"); // what a firmware puts() becomes
        vexo_log_remove_handler({sink, &s});
    });
    EXPECT_EQ(calls, (std::vector<std::string>{":a\n"}));
}

// Fails a check from interrupt context, so the report must name the interrupt rather than a
// thread.
void crash_in_isr(void*) { vexo_check(false); }

TEST(Crash, ReportFromAThreadNamesItAndItsStack) {
    // The harness thread appears as "Test". The report lists r0 to r11 and lr, the thread's stack
    // watermark and the heap totals, then the halt message.
    EXPECT_EXIT(tamber_test_run([] { vexo_crash("boom"); }), testing::ExitedWithCode(CRASH),
                "\\[CRASH\\]\\[Test\\] boom\r\n\tr0 : 0\r\n.*\tr11 : 0\r\n\tlr : [0-9a-f]+\r\n\tstack watermark: "
                "[0-9]+\r\n\t     heap total: 156572\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n"
                "No additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more info");
}

TEST(Crash, ReportFromAnInterruptNamesTheInterruptAndHasNoStackLine) {
    EXPECT_EXIT(tamber_test_run([] {
                    // The report names interrupt 54 as "ISR USART0". The pattern goes from the lr
                    // line straight to the heap lines, with no stack watermark line between them.
                    kernel_raise_irq(54, crash_in_isr, nullptr);
                    vexo_delay_ms(1);
                }),
                testing::ExitedWithCode(CRASH), "\\[CRASH\\]\\[ISR USART0\\] vexo_check failed.*lr : [0-9a-f]+\r\n\t     heap");
    EXPECT_EXIT(tamber_test_run([] {
                    // An interrupt number with no name is reported by its number.
                    kernel_raise_irq(200, crash_in_isr, nullptr);
                    vexo_delay_ms(1);
                }),
                testing::ExitedWithCode(CRASH), "\\[ISR 200\\] vexo_check failed");
}

int32_t run_on_after_a_while(void*) {
    // A high-priority thread that sleeps 1 ms. If it ever runs again it exits with 3 instead of
    // the crash code, and the expectation fails.
    vexo_delay_ms(1);
    _exit(3); // only reached if this thread ran again after the crash began
}

// A sink that takes its time, as the log port busy-waits on its UART.
void slow_sink(const uint8_t*, size_t, void*) { vexo_delay_ms(5); }

// Once a crash began no other thread runs, even when a sink waits while the report is
// written: a higher-priority thread whose delay ends meanwhile stays where it is.
TEST(Crash, NoOtherThreadRunsWhileTheReportIsWritten) {
    // The slow sink spends 5 ms in each write of the report, so Other's 1 ms delay ends while the
    // report is still being written.
    EXPECT_EXIT(tamber_test_run([] {
                    VexoThread* other = vexo_thread_alloc_ex("Other", 1024, run_on_after_a_while, nullptr);
                    vexo_thread_set_priority(other, VexoThreadPriorityHigh);
                    vexo_thread_start(other);
                    vexo_log_add_handler({slow_sink, nullptr});
                    vexo_crash("boom");
                }),
                testing::ExitedWithCode(CRASH), "\\[CRASH\\]\\[Test\\] boom.*System halted");
}


// A sink on standard error that stalls inside the first line of the thread "Holder", so that
// thread keeps the log mutex half-way through a line when the crash comes.
void stalling_sink(const uint8_t* data, size_t size, void*) {
    (void)!write(STDERR_FILENO, data, size);
    // Static, so only the first write that contains "[Holder]" stalls; later writes, including the
    // crash report, pass through. Each write is copied to standard error, which the death test
    // matches.
    static bool stalled = false;
    if(!stalled && std::string(reinterpret_cast<const char*>(data), size).find("[Holder]") != std::string::npos) {
        stalled = true;
        vexo_delay_ms(1000);
    }
}

int32_t log_half_a_line(void*) {
    // Holder runs first because of its high priority. It stalls inside the header write while
    // holding the log mutex, and the test thread then runs and crashes.
    vexo_log_print_format(VexoLogLevelInfo, "Holder", "never finished");
    return 0;
}

// The report reaches the sinks although a halted thread holds the log mutex (the standard
// error mirror is off here, as when standard error is the log's own file).
TEST(Crash, ReportReachesTheSinksWhileAHaltedThreadHoldsTheLog) {
    // The pattern needs the half-written Holder header followed by the full crash report, so the
    // report got past the held mutex.
    EXPECT_EXIT(tamber_test_run([] {
                    vexo_hal_host_set_crash_mirror(false);
                    vexo_log_add_handler({stalling_sink, nullptr});
                    VexoThread* holder = vexo_thread_alloc_ex("Holder", 1024, log_half_a_line, nullptr);
                    vexo_thread_set_priority(holder, VexoThreadPriorityHigh);
                    vexo_thread_start(holder);
                    vexo_crash("boom");
                }),
                testing::ExitedWithCode(CRASH), "\\[Holder\\] .*\\[CRASH\\]\\[Test\\] boom.*System halted");
}

// Processor faults of the host process, each as the chip's fault handlers report it.
volatile uintptr_t near_null = 0x10;

// The address is read from a volatile global, so the write to near-null memory happens at run
// time.
void null_dereference() { *reinterpret_cast<volatile int*>(near_null) = 1; }

void unmapped_access() {
    // Mapping and then unmapping a page gives an address that is known to be unmapped.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    (void)*static_cast<volatile int*>(page);
}

void protected_write() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

void beyond_the_end_of_a_file() {
    // The temporary file is empty, so the mapped page lies wholly past its end and reading it
    // raises a bus error.
    FILE* file = tmpfile();
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
    (void)*static_cast<volatile int*>(page);
}

volatile int zero = 0;
volatile int seven = 7;

// Undefined-behaviour checks are switched off here, so the division reaches the processor and
// raises the arithmetic fault instead of a sanitizer report.
__attribute__((no_sanitize("undefined"))) void divide_by_zero() {
    volatile int result = seven / zero;
    (void)result;
}

void illegal_instruction() { __builtin_trap(); }

void runtime_abort() { std::abort(); }

// Each call keeps a 1 KiB frame live, so the 2048-byte "Deep" thread reaches its guard page within
// a few calls. The addition after the call keeps the recursion from being turned into a loop.
__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t frame[1024];
    frame[0] = uint8_t(depth);
    if(depth == UINT32_MAX) return 0; // never: the guard page comes first
    return recurse(depth + 1) + frame[0]; // not a tail call
}

int32_t deep(void*) { return int32_t(recurse(0)); }

void overflow_a_thread_stack() {
    VexoThread* thread = vexo_thread_alloc_ex("Deep", 2048, deep, nullptr);
    vexo_thread_start(thread);
    vexo_thread_join(thread);
}

void null_dereference_in_isr(void*) { null_dereference(); }

void fault_in_an_interrupt() {
    kernel_raise_irq(54, null_dereference_in_isr, nullptr);
    vexo_delay_ms(1);
}

TEST(Crash, ProcessorFaultsEndInTheCrashReport) {
    // Usage-fault reports share this header and trailer. Only the line naming the cause differs
    // between division by zero and an undefined instruction.
    const std::string usage = "\r\n\x1b\\[0;31mUsage fault\r\n";
    const std::string usage_end = "possible stack overflow\r\n\x1b\\[0m\r\n\x1b\\[0;31m\\[CRASH\\]\\[Test\\] UsageFault\r\n";
    struct Case {
        const char* name;
        void (*body)();
        std::string report;
    } cases[] = {
        {"null pointer", null_dereference, "\\[CRASH\\]\\[Test\\] NULL pointer dereference\r\n\tr0 : 0"},
        {"unmapped address", unmapped_access,
         "\r\n\x1b\\[0;31mBus fault:\r\n - precise data access\r\n -- at 0x[0-9a-f]+\r\n\x1b\\[0m\r\n"
         "\r\n\x1b\\[0;31m\\[CRASH\\]\\[Test\\] BusFault\r\n"},
        {"file ends before the page", beyond_the_end_of_a_file, "Bus fault:.*\\[CRASH\\]\\[Test\\] BusFault"},
        {"write to a read-only page", protected_write, "\\[CRASH\\]\\[Test\\] MPU fault, possibly stack overflow"},
        {"division by zero", divide_by_zero, usage + " - division by zero\r\n" + usage_end},
        {"illegal instruction", illegal_instruction, usage + " - undefined instruction\r\n" + usage_end},
        {"abort in the runtime", runtime_abort, "\\[CRASH\\]\\[Test\\] AbortHandler\r\n"},
        {"thread stack overflow", overflow_a_thread_stack,
         "\\[CRASH\\]\\[Deep\\] MemManage fault, possibly stack overflow\r\n.*stack watermark: 0\r\n"},
        {"in an interrupt", fault_in_an_interrupt, "\\[CRASH\\]\\[ISR USART0\\] NULL pointer dereference\r\n"},
    };
    for(const Case& c : cases) {
        // Every fault, whatever its kind, must end in the same halt message and the crash exit
        // code.
        EXPECT_EXIT(tamber_test_run(c.body), testing::ExitedWithCode(CRASH),
                    c.report + ".*System halted. Connect debugger for more info")
            << c.name;
    }
}

TEST(Crash, BuiltInMessages) {
    EXPECT_EXIT(tamber_test_run([] { vexo_assert(1 == 2); }), testing::ExitedWithCode(CRASH), "vexo_assert failed");
    // With no message the report says "Fatal Error".
    EXPECT_EXIT(tamber_test_run([] { vexo_crash(nullptr); }), testing::ExitedWithCode(CRASH), "Fatal Error");
    EXPECT_EXIT(tamber_test_run([] { vexo_abort(); }), testing::ExitedWithCode(CRASH), "AbortHandler");
    // A failed assertion reports the expression text after the thread tag.
    EXPECT_EXIT(tamber_test_run([] { vexo_assert_fail("x > 1", __FILE__, __LINE__, __func__); }),
                testing::ExitedWithCode(CRASH), "\\] x > 1");
}

} // namespace
