// "nvm_test" on the live store, through the remote shell as a factory engineer types it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "nvm/nvm.h"
#include "nvm_test/nvm_test_config.h"
#include "vexo/core/record.h"

namespace {

const char* PROMPT = "\r\n917>: ";
const char* NVM_PROMPT = "nvm_test>: ";

// The store opens once the Wi-Fi service exists; without one in this build a stand-in record
// lets it.
void wifi_stand_in() {
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++) {
        if(strcmp(TAMBER_SERVICES[i].name, "WifiSrv") == 0) return;
    }
    intercom_testing_start_thread("WifiStandIn", [] { vexo_record_create("wifi", nullptr); });
}

// Runs `body` with the store in a firmware thread and waits for it.
void with_store(const std::function<void(Nvm*)>& body) {
    bool done = false;
    intercom_testing_start_thread("Store", [&] {
        auto* nvm = static_cast<Nvm*>(vexo_record_open("nvm"));
        body(nvm);
        vexo_record_close("nvm");
        done = true;
    });
    ASSERT_TRUE(intercom_testing_wait_until([&] { return done; }, 5000));
}

struct NvmShell {
    explicit NvmShell(RemoteShell& shell) : shell(shell) {}
    // Types a line and returns what it printed up to the next prompt.
    std::string run(const std::string& line) {
        size_t mark = shell.output.size();
        EXPECT_TRUE(shell.type(line + "\r"));
        EXPECT_TRUE(shell.read_until(NVM_PROMPT, 5000, mark + 1)) << line;
        return shell.output.substr(mark);
    }
    RemoteShell& shell;
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(NvmTestShell, ReadWriteDeleteOnTheLiveStore) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        wifi_stand_in();
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("nvm_test\r"));
        ASSERT_TRUE(shell.read_until(NVM_PROMPT, 5000));
        EXPECT_TRUE(has(shell.output, "+----------------------------+\r\n| Welcome to nvm test shell! |\r"));
        // The addresses the build configured (the documentation test follows them).
        EXPECT_TRUE(has(shell.output, "Flash object store: " TAMBER_NVM_TEST_DOCS_STORE "\r\nKeys in use: "
                                      TAMBER_NVM_TEST_DOCS_KEYS "\r\n"))
            << shell.output;
        NvmShell nvm(shell);

        EXPECT_TRUE(has(nvm.run("write 5 0a0B"), "Wrote 2 bytes to key 0x5\r\n"));
        EXPECT_TRUE(has(nvm.run("read 5"), "Read 2 bytes: AB\r"));
        for(const char* bad : {"write 5 0a0", "write 5 0g", "write 5", "write x 00", "write"}) {
            EXPECT_TRUE(has(nvm.run(bad), "Usage: write <key> <hex data>\r")) << bad;
        }
        EXPECT_TRUE(has(nvm.run("write 6 " + std::string(202, 'f')), "Data too long: 101 > 100\r\n"));
        EXPECT_TRUE(has(nvm.run("read 6"), "Failed to find key 0x6\r\n")) << "nothing written";
        EXPECT_TRUE(has(nvm.run("read 5"), "Read 2 bytes: AB\r")) << "the bad writes left it alone";
        EXPECT_TRUE(has(nvm.run("read"), "Usage: read <key>\r"));
        EXPECT_TRUE(has(nvm.run("del"), "Usage: del <key>\r"));

        with_store([](Nvm* store) {
            uint8_t big[150];
            for(size_t i = 0; i < sizeof big; i++) big[i] = uint8_t(i);
            EXPECT_TRUE(nvm_write(store, 8, big, sizeof big));
        });
        std::string read = nvm.run("read 8");
        std::string expected = "Read 100 bytes: ";
        for(int i = 0; i < 100; i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%X", i);
            expected += hex;
        }
        EXPECT_TRUE(has(read, expected + "\r")) << read;

        EXPECT_TRUE(has(nvm.run("del 5"), "Deleted key 0x5\r\n"));
        EXPECT_TRUE(has(nvm.run("del 5"), "Failed to find key 0x5\r\n"));
        EXPECT_TRUE(has(nvm.run("read 1048576"), "Failed to find key 0x100000\r\n")) << "beyond the key space";
        EXPECT_TRUE(has(nvm.run("write 1048576 00"), "Failed to write 1 bytes to key 0x100000\r\n"));

        size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("exit\r"));
        EXPECT_TRUE(shell.read_until(PROMPT, 2000, mark));
    });
}

TEST(NvmTestShell, SelfTestAndEraseActOnTheStoreOtherServicesUse) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        wifi_stand_in();
        ASSERT_TRUE(shell.read_until(PROMPT));
        ASSERT_TRUE(shell.type("nvm_test\r"));
        ASSERT_TRUE(shell.read_until(NVM_PROMPT, 5000));
        NvmShell nvm(shell);

        std::string test = nvm.run("test");
        EXPECT_TRUE(has(test, "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nCounter 0x10001 OK\r\n")) << test;
        with_store([](Nvm* store) {
            EXPECT_FALSE(nvm_exists(store, 0x10000, nullptr));
            uint32_t value = 0;
            EXPECT_TRUE(nvm_read_counter(store, 0x10001, &value));
            EXPECT_EQ(value, 7u);
            EXPECT_TRUE(nvm_write(store, 0x87200, "matter", 6));
        });

        std::string erase = nvm.run("erase");
        EXPECT_TRUE(has(erase, "Erasing nvm storage...\rSuccessfully erased nvm storage\r")) << erase;
        with_store([](Nvm* store) {
            EXPECT_FALSE(nvm_exists(store, 0x87200, nullptr));
            EXPECT_FALSE(nvm_exists(store, 0x10001, nullptr));
        });
    });
}

} // namespace
