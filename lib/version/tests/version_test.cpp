/*
 * Checks the build record. The magic and format numbers must match the header, the hash and date
 * must match their documented shapes, and the text fields must be non-empty. The target and
 * firmware origin must equal what the build configures. A death test checks that a null record
 * stops in vexo_check.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include "testing/harness.h"

#include <regex>
#include <string>

namespace {

TEST(Version, RecordIsWellFormed) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_TRUE(std::regex_match(version_get_githash(v), std::regex("[0-9a-f]{8}"))) << version_get_githash(v);
    EXPECT_TRUE(std::regex_match(version_get_builddate(v), std::regex("20[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])")))
        << version_get_builddate(v);
    EXPECT_STRNE(version_get_gitbranch(v), "");
    EXPECT_STRNE(version_get_version(v), "");
    EXPECT_STRNE(version_get_git_origin(v), "");
    EXPECT_EQ(version_get_target(v), EXPECTED_TARGET_ID);
    EXPECT_STREQ(version_get_firmware_origin(v), EXPECTED_FIRMWARE_ORIGIN);
    // The getter must return the stored field unchanged.
    EXPECT_EQ(version_get_dirty_flag(v), v->build_is_dirty);
}

TEST(VersionDeathTest, NullRecordStopsTheSystem) {
    // The call runs inside the test harness's firmware thread, and the check failure message ends
    // the process.
    EXPECT_DEATH(tamber_test_run([] { version_get_githash(nullptr); }), "vexo_check failed");
}

} // namespace
