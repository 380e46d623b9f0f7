// The stack's log lines in the system log.
#include <gtest/gtest.h>

#include <string>

#include "matter/core/Logging.h"
#include "testing/harness.h"
#include "vexo/core/log.h"

namespace {

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

struct Case {
    void (*log)();
    const char* expected; // level letter, tag and text as printed
};

TEST(MatterLogging, CategoryModuleAndTag) {
    const Case cases[] = {
        {[] { ChipLogError(DeviceLayer, "Factory reset failed: %s", "boom"); }, "[E][Matter] \x1b[0m\b[DL] Factory reset failed: boom"},
        {[] { ChipLogProgress(SecureChannel, "PASE %d", 1); }, "[I][Matter] \x1b[0m\b[SC] PASE 1"},
        {[] { ChipLogDetail(InteractionModel, "detail"); }, "[D][Matter] \x1b[0m\b[IM] detail"},
    };
    for(const Case& c : cases) {
        std::string text;
        tamber_test_run([&] {
            vexo_log_set_level(VexoLogLevelDebug);
            ASSERT_TRUE(vexo_log_add_handler({capture, &text}));
            c.log();
            vexo_log_remove_handler({capture, &text});
        });
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << " in " << text;
    }
}

} // namespace
