// The storage service on a booted runtime: start-up order, the operations' edge cases,
// the lock around the store, objects across a restart of the firmware, and misuse.
#include "nvm/nvm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvm/nvm_testing.h"
#include "nvm3/nvm3.h"
#include "nvm3/nvm3_host.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace {

int wifi_hub; // stands for the Wi-Fi service's record

int32_t hook_thread(void*) {
    nvm_on_system_start();
    return 0;
}

// Runs the start-up hook the way the firmware does, in a thread of its own.
VexoThread* start_hook() {
    VexoThread* thread = vexo_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vexo_thread_start(thread);
    return thread;
}

// The started service for one test body; stopped again when the body ends.
class Service {
public:
    Service() {
        vexo_record_create("wifi", &wifi_hub);
        hook_ = start_hook();
        nvm_ = static_cast<Nvm*>(vexo_record_open("nvm"));
    }
    ~Service() {
        vexo_record_close("nvm");
        vexo_thread_join(hook_);
        vexo_thread_free(hook_);
        nvm_testing_reset();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    Nvm* get() const {
        return nvm_;
    }

private:
    VexoThread* hook_;
    Nvm* nvm_;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

TEST(Nvm, OpensTheStoreOnlyOnceWifiExists) {
    tamber_test_run([] {
        std::string log;
        VexoLogHandler handler{capture_log, &log};
        vexo_log_add_handler(handler);
        VexoThread* hook = start_hook();
        vexo_delay_ms(5000);
        EXPECT_EQ(nvm3_host_get_flash(), nullptr) << "the store was opened before the Wi-Fi service existed";
        EXPECT_EQ(log.find("Init OK"), std::string::npos);

        vexo_record_create("wifi", &wifi_hub);
        Nvm* nvm = static_cast<Nvm*>(vexo_record_open("nvm"));
        ASSERT_NE(nvm, nullptr);
        EXPECT_NE(nvm3_host_get_flash(), nullptr);
        size_t tag = log.find("[I][Nvm] ");
        ASSERT_NE(tag, std::string::npos) << log;
        EXPECT_NE(log.find("Init OK\r\n", tag), std::string::npos) << log;
        EXPECT_TRUE(nvm_write_counter(nvm, 1, 1));

        vexo_log_remove_handler(handler);
        vexo_record_close("nvm");
        vexo_thread_join(hook);
        vexo_thread_free(hook);
        nvm_testing_reset();
    });
}

TEST(Nvm, EdgeCases) {
    tamber_test_run([] {
        Service service;
        Nvm* nvm = service.get();
        size_t len = 99;
        EXPECT_FALSE(nvm_exists(nvm, 0x10001, &len)) << "missing key";
        EXPECT_FALSE(nvm_exists(nvm, 0x10001, nullptr)) << "missing key, no length wanted";

        // The bond: 116 bytes under 0x10001.
        std::vector<uint8_t> bond(116);
        for(size_t i = 0; i < bond.size(); i++) bond[i] = uint8_t(i * 3 + 1);
        ASSERT_TRUE(nvm_write(nvm, 0x10001, bond.data(), bond.size()));
        ASSERT_TRUE(nvm_exists(nvm, 0x10001, &len));
        EXPECT_EQ(len, 116u);
        EXPECT_TRUE(nvm_exists(nvm, 0x10001, nullptr));
        std::vector<uint8_t> got(len);
        ASSERT_TRUE(nvm_read(nvm, 0x10001, got.data(), len));
        EXPECT_EQ(got, bond);
        uint8_t part[16];
        ASSERT_TRUE(nvm_read_partial(nvm, 0x10001, part, 100, sizeof(part)));
        EXPECT_EQ(0, memcmp(part, bond.data() + 100, sizeof(part)));
        EXPECT_FALSE(nvm_read_partial(nvm, 0x10001, part, 101, sizeof(part))) << "past the end";
        std::vector<uint8_t> longer(117);
        EXPECT_FALSE(nvm_read(nvm, 0x10001, longer.data(), longer.size())) << "more than is stored";
        uint32_t value = 0;
        EXPECT_FALSE(nvm_read_counter(nvm, 0x10001, &value)) << "data is not a counter";
        EXPECT_FALSE(nvm_increment_counter(nvm, 0x10001, &value));
        ASSERT_TRUE(nvm_delete(nvm, 0x10001));
        EXPECT_FALSE(nvm_exists(nvm, 0x10001, &len));
        EXPECT_FALSE(nvm_read(nvm, 0x10001, got.data(), got.size()));

        // Counters.
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87402, 5));
        ASSERT_TRUE(nvm_increment_counter(nvm, 0x87402, &value));
        EXPECT_EQ(value, 6u);
        ASSERT_TRUE(nvm_increment_counter(nvm, 0x87402, nullptr));
        ASSERT_TRUE(nvm_read_counter(nvm, 0x87402, &value));
        EXPECT_EQ(value, 7u);
        ASSERT_TRUE(nvm_exists(nvm, 0x87402, &len));
        EXPECT_EQ(len, 4u);
        EXPECT_FALSE(nvm_increment_counter(nvm, 0x87403, &value)) << "no counter to increment";
        EXPECT_FALSE(nvm_read(nvm, 0x87402, got.data(), 4)) << "a counter is not data";

        // The key space ends at 0xFFFFF; objects at 4092 bytes.
        std::vector<uint8_t> big(4093, 0xAB);
        EXPECT_TRUE(nvm_write(nvm, 0xFFFFF, big.data(), 4092));
        EXPECT_FALSE(nvm_write(nvm, 0x10000, big.data(), 4093));
        EXPECT_FALSE(nvm_write(nvm, 0x100000, bond.data(), 4));
        EXPECT_FALSE(nvm_write_counter(nvm, 0x100000, 1));
        EXPECT_FALSE(nvm_exists(nvm, 0x100000, &len));
        EXPECT_TRUE(nvm_write(nvm, 0x87501, nullptr, 0)) << "an empty object";
        ASSERT_TRUE(nvm_exists(nvm, 0x87501, &len));
        EXPECT_EQ(len, 0u);

        EXPECT_TRUE(nvm_erase_all(nvm));
        for(uint32_t key : {0x87402u, 0xFFFFFu, 0x87501u}) EXPECT_FALSE(nvm_exists(nvm, key, nullptr)) << key;
    });
}

// A thread that holds the store's lock keeps every other thread's operation waiting.
TEST(Nvm, OperationsWaitForTheLock) {
    tamber_test_run([] {
        Service service;
        static Nvm* nvm = service.get();
        static bool written = false;
        nvm3_lockBegin();
        VexoThread* writer = vexo_thread_alloc_ex("Writer", 2048, [](void*) -> int32_t {
            written = nvm_write_counter(nvm, 0x87400, 1);
            return 0;
        }, nullptr);
        vexo_thread_start(writer);
        vexo_delay_ms(1000);
        EXPECT_FALSE(written);
        nvm3_lockEnd();
        vexo_thread_join(writer);
        vexo_thread_free(writer);
        EXPECT_TRUE(written);
        uint32_t value = 0;
        EXPECT_TRUE(nvm_read_counter(nvm, 0x87400, &value));
        EXPECT_EQ(value, 1u);
    });
}

TEST(Nvm, IncrementsFromSeveralThreadsAreAllCounted) {
    tamber_test_run([] {
        Service service;
        static Nvm* nvm = service.get();
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87401, 0));
        VexoThread* threads[4];
        for(VexoThread*& t : threads) {
            t = vexo_thread_alloc_ex("Counter", 2048, [](void*) -> int32_t {
                for(int i = 0; i < 500; i++) {
                    if(!nvm_increment_counter(nvm, 0x87401, nullptr)) return 1;
                    if(i % 7 == 0) vexo_thread_yield();
                }
                return 0;
            }, nullptr);
            vexo_thread_start(t);
        }
        for(VexoThread* t : threads) {
            vexo_thread_join(t);
            EXPECT_EQ(vexo_thread_get_return_code(t), 0);
            vexo_thread_free(t);
        }
        uint32_t value = 0;
        EXPECT_TRUE(nvm_read_counter(nvm, 0x87401, &value));
        EXPECT_EQ(value, 2000u);
    });
}

// Runs one boot of the firmware in a process of its own, as a run of the firmware process;
// returns its exit code. The process ends without closing anything, as at a reset.
template <typename Body> int run_firmware_process(const std::string& image, Body body) {
    pid_t pid = fork();
    if(pid == 0) {
        int code = 1;
        if(nvm3_host_set_image(image.c_str()) == Nvm3StatusOk) {
            tamber_test_run([&] {
                vexo_record_create("wifi", &wifi_hub);
                VexoThread* hook = start_hook();
                code = body(static_cast<Nvm*>(vexo_record_open("nvm")));
                vexo_thread_join(hook);
            });
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Nvm, ObjectsAndCountersWrittenInOneRunAreThereInTheNext) {
    std::string image = ::testing::TempDir() + "nvm_service_" + std::to_string(getpid()) + ".img";
    unlink(image.c_str());
    std::vector<uint8_t> bond(116, 0x6B);
    EXPECT_EQ(run_firmware_process(image,
                                   [&](Nvm* nvm) {
                                       bool ok = nvm_write(nvm, 0x10001, bond.data(), bond.size()) &&
                                                 nvm_write_counter(nvm, 0x87400, 41) &&
                                                 nvm_increment_counter(nvm, 0x87400, nullptr) &&
                                                 nvm_write(nvm, 0x10000, "Hello World", 12);
                                       return ok ? 0 : 2;
                                   }),
              0);
    EXPECT_EQ(run_firmware_process(image,
                                   [&](Nvm* nvm) {
                                       std::vector<uint8_t> got(116);
                                       uint32_t value = 0;
                                       if(!nvm_read(nvm, 0x10001, got.data(), got.size()) || got != bond) return 2;
                                       if(!nvm_read_counter(nvm, 0x87400, &value) || value != 42) return 3;
                                       if(!nvm_delete(nvm, 0x10000)) return 4;
                                       return 0;
                                   }),
              0);
    EXPECT_EQ(run_firmware_process(image, [&](Nvm* nvm) { return nvm_exists(nvm, 0x10000, nullptr) ? 2 : 0; }), 0);
    unlink(image.c_str());
}

TEST(NvmDeathTest, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*call)(Nvm* nvm);
    };
    const Case cases[] = {
        {"null instance", [](Nvm*) { (void)nvm_exists(nullptr, 1, nullptr); }},
        {"null instance write", [](Nvm*) { (void)nvm_write(nullptr, 1, "x", 1); }},
        {"null instance erase", [](Nvm*) { (void)nvm_erase_all(nullptr); }},
        {"null read buffer", [](Nvm* nvm) { (void)nvm_read(nvm, 1, nullptr, 4); }},
        {"null partial buffer", [](Nvm* nvm) { (void)nvm_read_partial(nvm, 1, nullptr, 0, 4); }},
        {"null write data", [](Nvm* nvm) { (void)nvm_write(nvm, 1, nullptr, 4); }},
        {"null counter value", [](Nvm* nvm) { (void)nvm_read_counter(nvm, 1, nullptr); }},
        {"second start", [](Nvm*) { nvm_on_system_start(); }},
        {"unbalanced lock", [](Nvm*) { nvm3_lockEnd(); }},
    };
    for(const Case& c : cases) {
        EXPECT_DEATH(tamber_test_run([&] {
                         Service service;
                         c.call(service.get());
                     }),
                     "vexo_check failed")
            << c.what;
    }
}

TEST(NvmDeathTest, StoreThatCannotOpenStopsTheSystem) {
    EXPECT_DEATH(
        {
            (void)nvm3_host_set_image("/nonexistent-dir/nvm.img");
            tamber_test_run([] {
                vexo_record_create("wifi", &wifi_hub);
                nvm_on_system_start();
            });
        },
        "vexo_check failed");
}

} // namespace
