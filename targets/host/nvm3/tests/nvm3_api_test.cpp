// The default instance through the nvm3_* calls: lock hooks, image files across runs,
// the log line of a damaged image.
#include "nvm3/nvm3.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "nvm3/nvm3_host.h"

// This binary's own lock hooks: they replace the store's defaults and count.
static int lock_depth = 0;
// The number of lockBegin calls, compared before and after a run of operations.
static int lock_calls = 0;
// Set if a lockBegin arrives while the lock is already held, that is, if one operation takes it
// inside another.
static bool lock_nested = false;
void nvm3_lockBegin(void) {
    // Checked before the increment: the depth is non-zero only when an earlier begin has not yet
    // been ended.
    lock_nested |= lock_depth != 0;
    lock_depth++;
    lock_calls++;
}
void nvm3_lockEnd(void) {
    lock_depth--;
}

namespace {

std::vector<std::string> log_lines;
// Keeps every log message, so the tests can check how many lines were logged and what they say.
void capture_log(const char* message, void*) {
    log_lines.emplace_back(message);
}

class DefaultStore : public ::testing::Test {
protected:
    // Each test starts with an empty log, the capturing callback in place and no image file left
    // over at this process's path.
    void SetUp() override {
        log_lines.clear();
        nvm3_host_set_log_callback(capture_log, nullptr);
        path_ = ::testing::TempDir() + "nvm3_api_" + std::to_string(getpid()) + ".img";
        unlink(path_.c_str());
    }
    // The store is closed before the image is cleared, because setting the image is refused while
    // the store is open.
    void TearDown() override {
        (void)nvm3_deinitDefault();
        (void)nvm3_host_set_image(nullptr);
        unlink(path_.c_str());
    }
    std::string path_;
};

TEST_F(DefaultStore, EveryOperationIsBracketedByTheLockHooks) {
    ASSERT_EQ(nvm3_initDefault(), Nvm3StatusOk);
    int before = lock_calls;
    uint8_t data[4] = {1, 2, 3, 4};
    uint32_t value = 0;
    size_t size = 0;
    EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, data, 4), Nvm3StatusOk);
    EXPECT_EQ(nvm3_getObjectInfo(nvm3_defaultHandle, 1, nullptr, &size), Nvm3StatusOk);
    EXPECT_EQ(nvm3_readData(nvm3_defaultHandle, 1, data, 4), Nvm3StatusOk);
    EXPECT_EQ(nvm3_readPartialData(nvm3_defaultHandle, 1, data, 1, 2), Nvm3StatusOk);
    EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 2, 5), Nvm3StatusOk);
    EXPECT_EQ(nvm3_incrementCounter(nvm3_defaultHandle, 2, &value), Nvm3StatusOk);
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 2, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 6u);
    EXPECT_EQ(nvm3_deleteObject(nvm3_defaultHandle, 1), Nvm3StatusOk);
    EXPECT_EQ(nvm3_eraseAll(nvm3_defaultHandle), Nvm3StatusOk);
    // Nine operations, each bracketed exactly once: writeData, getObjectInfo, readData,
    // readPartialData, writeCounter, incrementCounter, readCounter, deleteObject and eraseAll. The
    // count is taken after init, so init adds nothing here.
    EXPECT_EQ(lock_calls - before, 9);
    EXPECT_EQ(lock_depth, 0);
    EXPECT_FALSE(lock_nested);
    EXPECT_EQ(nvm3_readData(nullptr, 1, data, 4), Nvm3StatusErrorNotOpened);
}

TEST_F(DefaultStore, ImageKeepsObjectsAcrossReopening) {
    ASSERT_EQ(nvm3_host_set_image(path_.c_str()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_initDefault(), Nvm3StatusOk);
    // Changing the image is refused while the default store is open, and the path set before stays
    // in force.
    EXPECT_EQ(nvm3_host_set_image(nullptr), Nvm3StatusErrorParameter) << "not while open";
    EXPECT_EQ(nvm3_initDefault(), Nvm3StatusOk) << "a second init does nothing";
    std::vector<uint8_t> bond(116, 0xB0);
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x10001, bond.data(), bond.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 0x87402, 41), Nvm3StatusOk);
    // The counter goes from 41 to 42, and the reopened store must still read 42.
    ASSERT_EQ(nvm3_incrementCounter(nvm3_defaultHandle, 0x87402, nullptr), Nvm3StatusOk);
    ASSERT_EQ(nvm3_deinitDefault(), Nvm3StatusOk);
    // After deinit, the default handle reports the store as not opened.
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 0x87402, nullptr), Nvm3StatusErrorNotOpened);

    ASSERT_EQ(nvm3_initDefault(), Nvm3StatusOk);
    std::vector<uint8_t> got(116);
    EXPECT_EQ(nvm3_readData(nvm3_defaultHandle, 0x10001, got.data(), got.size()), Nvm3StatusOk);
    EXPECT_EQ(got, bond);
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 0x87402, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 42u);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(DefaultStore, DamagedImageOpensWithOneLogLine) {
    {
        std::ofstream out(path_, std::ios::binary);
        // A third of the flash size filled with noise from a fixed seed, so each run sees the same
        // damaged image.
        std::vector<char> noise(NVM3_DEFAULT_FLASH_SIZE / 3);
        uint32_t x = 12345;
        for(char& c : noise) c = char((x = x * 1103515245 + 12345) >> 16);
        out.write(noise.data(), std::streamsize(noise.size()));
    }
    ASSERT_EQ(nvm3_host_set_image(path_.c_str()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_initDefault(), Nvm3StatusOk);
    ASSERT_EQ(log_lines.size(), 1u);
    // The single log line gives the expected size next to the file's size and says that no objects
    // were found.
    EXPECT_NE(log_lines[0].find("instead of 40960"), std::string::npos) << log_lines[0];
    EXPECT_NE(log_lines[0].find("0 objects"), std::string::npos) << log_lines[0];
    EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 1, 1), Nvm3StatusOk);
    ASSERT_EQ(nvm3_deinitDefault(), Nvm3StatusOk);
    ASSERT_EQ(nvm3_initDefault(), Nvm3StatusOk);
    // The image was rewritten to its full size, so reopening it logs nothing more.
    EXPECT_EQ(log_lines.size(), 1u) << "the repaired image opens quietly";
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 1, &value), Nvm3StatusOk);
}

TEST_F(DefaultStore, UnusableImageFailsInit) {
    ASSERT_EQ(nvm3_host_set_image("/nonexistent-dir/store.img"), Nvm3StatusOk);
    // An image that cannot be opened makes init fail, and the log line names the path.
    EXPECT_EQ(nvm3_initDefault(), Nvm3StatusErrorImage);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find("/nonexistent-dir/store.img"), std::string::npos);
}

// Runs `body` in a process of its own, as one run of the firmware; returns its exit code.
// The process ends without closing the store, as a reset would end the firmware.
template <typename Body> int run_in_process(Body body) {
    // The child gets a copy of the parent's memory, so the body sees the data and the empty
    // log_lines set up by the parent. _exit skips exit handlers and static destructors.
    pid_t pid = fork();
    if(pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, gives -1, which
    // fails the comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DefaultStore, ObjectsWrittenInOneProcessAreThereInTheNext) {
    std::vector<uint8_t> data(3000);
    for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
    ASSERT_EQ(nvm3_host_set_image(path_.c_str()), Nvm3StatusOk);
    int wrote = run_in_process([&] {
        if(nvm3_initDefault() != Nvm3StatusOk) return 1;
        if(nvm3_writeData(nvm3_defaultHandle, 0x87501, data.data(), data.size()) != Nvm3StatusOk) return 2;
        if(nvm3_writeCounter(nvm3_defaultHandle, 0x87400, 7) != Nvm3StatusOk) return 3;
        // 5000 increments from 7 must read 5007 in the next process.
        for(int i = 0; i < 5000; i++) {
            if(nvm3_incrementCounter(nvm3_defaultHandle, 0x87400, nullptr) != Nvm3StatusOk) return 4;
        }
        return 0;
    });
    EXPECT_EQ(wrote, 0);
    int read = run_in_process([&] {
        std::vector<uint8_t> got(data.size());
        uint32_t value = 0;
        if(nvm3_initDefault() != Nvm3StatusOk) return 1;
        if(nvm3_readData(nvm3_defaultHandle, 0x87501, got.data(), got.size()) != Nvm3StatusOk) return 2;
        if(got != data) return 3;
        if(nvm3_readCounter(nvm3_defaultHandle, 0x87400, &value) != Nvm3StatusOk || value != 5007) return 4;
        // log_lines here is the child's own copy, so only messages logged by this process's init
        // count.
        return log_lines.empty() ? 0 : 5; // an image left by a reset opens without complaint
    });
    EXPECT_EQ(read, 0);
}

} // namespace
