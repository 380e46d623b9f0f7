// Logging: levels, handlers, line format, and the crash report.
#include <gtest/gtest.h>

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

namespace {

constexpr int CRASH = 86;

struct Sink {
    std::string name;
    std::vector<std::string>* calls;
};

void sink(const uint8_t* data, size_t size, void* context) {
    auto* s = static_cast<Sink*>(context);
    s->calls->push_back(s->name + ":" + std::string(reinterpret_cast<const char*>(data), size));
}

TEST(Log, LevelsAndNames) {
    tamber_test_run([] {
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
        EXPECT_FALSE(vexo_log_level_to_string(VexoLogLevel(9), &name));
    });
    EXPECT_EXIT(tamber_test_run([] { vexo_log_set_level(VexoLogLevel(7)); }), testing::ExitedWithCode(CRASH),
                "vexo_check failed");
}

TEST(Log, HandlersNewestFirstOncePerWrite) {
    std::vector<std::string> calls;
    tamber_test_run([&] {
        Sink a{"A", &calls}, b{"B", &calls};
        EXPECT_TRUE(vexo_log_add_handler({sink, &a}));
        EXPECT_FALSE(vexo_log_add_handler({sink, &a}));
        EXPECT_TRUE(vexo_log_add_handler({sink, &b}));
        vexo_log_puts("x");
        vexo_log_putu32(4096);
        vexo_log_puthex32(0x1F);
        EXPECT_TRUE(vexo_log_remove_handler({sink, &b}));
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
        vexo_log_print_format(VexoLogLevelInfo, "Tag", "hidden");
        vexo_log_print_format(VexoLogLevelWarn, "SvcStartup", "Starting %d services", 9);
        std::string long_text(600, 'z');
        vexo_log_print_format(VexoLogLevelError, "Long", "%s", long_text.c_str());
        vexo_log_remove_handler({sink, &s});
    });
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
        vexo_puts("a"); // what a firmware puts() becomes
        vexo_log_remove_handler({sink, &s});
    });
    EXPECT_EQ(calls, (std::vector<std::string>{":a\n"}));
}

void crash_in_isr(void*) { vexo_check(false); }

TEST(Crash, ReportFromAThreadNamesItAndItsStack) {
    EXPECT_EXIT(tamber_test_run([] { vexo_crash("boom"); }), testing::ExitedWithCode(CRASH),
                "\\[CRASH\\]\\[Test\\] boom\r\n\tr0 : 0\r\n.*\tr11 : 0\r\n\tlr : [0-9a-f]+\r\n\tstack watermark: "
                "[0-9]+\r\n\t     heap total: 156572\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n"
                "No additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more info");
}

TEST(Crash, ReportFromAnInterruptNamesTheInterruptAndHasNoStackLine) {
    EXPECT_EXIT(tamber_test_run([] {
                    kernel_raise_irq(54, crash_in_isr, nullptr);
                    vexo_delay_ms(1);
                }),
                testing::ExitedWithCode(CRASH), "\\[CRASH\\]\\[ISR USART0\\] vexo_check failed.*lr : [0-9a-f]+\r\n\t     heap");
    EXPECT_EXIT(tamber_test_run([] {
                    kernel_raise_irq(200, crash_in_isr, nullptr);
                    vexo_delay_ms(1);
                }),
                testing::ExitedWithCode(CRASH), "\\[ISR 200\\] vexo_check failed");
}

TEST(Crash, BuiltInMessages) {
    EXPECT_EXIT(tamber_test_run([] { vexo_assert(1 == 2); }), testing::ExitedWithCode(CRASH), "vexo_assert failed");
    EXPECT_EXIT(tamber_test_run([] { vexo_crash(nullptr); }), testing::ExitedWithCode(CRASH), "Fatal Error");
    EXPECT_EXIT(tamber_test_run([] { vexo_abort(); }), testing::ExitedWithCode(CRASH), "AbortHandler");
    EXPECT_EXIT(tamber_test_run([] { vexo_assert_fail("x > 1", __FILE__, __LINE__, __func__); }),
                testing::ExitedWithCode(CRASH), "\\] x > 1");
}

} // namespace
