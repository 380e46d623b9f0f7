// Power cuts at every flash operation of a key-value write, a deletion and a factory reset
// (each cut leaving that operation partly done): after the next start, whatever had returned
// success is there, nothing holds a value that never was, and the store works on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "nvm3/flash_sim.h"
#include "nvm3/nvm3_host.h"
#include "platform_fixture.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using PersistedStorage::KeyValueStoreMgr;
using platform_testing::Stack;
using platform_testing::StackOptions;

// What a key holds after a start: its value, or nothing.
using Value = std::optional<std::string>;

const std::map<std::string, std::string> kCommitted = {{"fabric", "F0"}, {"acl", "A0"}, {"keep", "K"}};
const std::string kSerial = "SN-77";

Value get(const char* key) {
    char buffer[64];
    size_t read = 0;
    CHIP_ERROR err = KeyValueStoreMgr().Get(key, buffer, sizeof(buffer), &read);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(err, CHIP_NO_ERROR) << key;
    return std::string(buffer, read);
}

CHIP_ERROR put(const char* key, const std::string& value) {
    return KeyValueStoreMgr().Put(key, value.data(), value.size());
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

StackOptions on_image(const std::string& image) {
    StackOptions options;
    options.image = image;
    return options;
}

// The store every case starts from: three committed keys (their map written) and a serial number.
void make_base(const std::string& image) {
    tamber_test_run([&] {
        Stack stack(on_image(image));
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        stack.storage().write_text(0x87200, kSerial);
        stack.locked([] {
            for(const auto& [key, value] : kCommitted) ASSERT_EQ(put(key.c_str(), value), CHIP_NO_ERROR);
        });
        vexo_delay_ms(3000);
    });
}

struct Operation {
    const char* name;
    // Runs the operation on a started stack; its result.
    std::function<CHIP_ERROR(Stack&)> run;
    // After the next start: what each key may hold, given whether the operation succeeded.
    std::function<void(bool succeeded)> check;
};

// A key holds its committed value, or `changed` when the operation reached it (which it must
// have when it succeeded).
void expect_value(const char* key, const Value& before, const Value& changed, bool succeeded, const char* where) {
    Value got = get(key);
    if(succeeded) {
        EXPECT_EQ(got, changed) << where << ": " << key;
    } else {
        EXPECT_TRUE(got == before || got == changed) << where << ": " << key << " holds " << got.value_or("(none)");
    }
}

const Operation kOperations[] = {
    {"write of a new key",
     [](Stack& stack) {
         CHIP_ERROR err;
         stack.locked([&] { err = put("new", "N"); });
         return err;
     },
     [](bool ok) {
         expect_value("new", std::nullopt, std::string("N"), ok, "new key");
         for(const auto& [key, value] : kCommitted) EXPECT_EQ(get(key.c_str()), value) << key;
     }},
    {"rewrite of a key",
     [](Stack& stack) {
         CHIP_ERROR err;
         stack.locked([&] { err = put("fabric", "F1-longer"); });
         return err;
     },
     [](bool ok) {
         expect_value("fabric", std::string("F0"), std::string("F1-longer"), ok, "rewrite");
         EXPECT_EQ(get("acl"), std::string("A0"));
         EXPECT_EQ(get("keep"), std::string("K"));
     }},
    {"deletion",
     [](Stack& stack) {
         CHIP_ERROR err;
         stack.locked([&] { err = KeyValueStoreMgr().Delete("acl"); });
         return err;
     },
     [](bool ok) {
         expect_value("acl", std::string("A0"), std::nullopt, ok, "deletion");
         EXPECT_EQ(get("fabric"), std::string("F0"));
         EXPECT_EQ(get("keep"), std::string("K"));
     }},
    {"factory reset",
     [](Stack& stack) {
         stack.locked([] { ConfigurationMgr().InitiateFactoryReset(); });
         vexo_delay_ms(10);
         return CHIP_NO_ERROR; // its outcome shows in what is left
     },
     [](bool) {
         for(const auto& [key, value] : kCommitted) expect_value(key.c_str(), value, std::nullopt, false, "reset");
     }},
};

// Runs `op` on a copy of the base store with the power cut at flash operation `cut` (0: no cut);
// returns whether the power went, and checks the next start.
bool run_with_cut(const Operation& op, const std::string& base, const std::string& work, uint64_t cut,
                  uint64_t* operations = nullptr) {
    copy_file(base, work);
    bool cut_happened = false;
    bool succeeded = false;
    tamber_test_run([&] {
        Stack stack(on_image(work));
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        vexo_delay_ms(100); // the start's own writes and clean-up are done
        FlashSim* flash = nvm3_host_get_flash();
        const uint64_t before = flash_sim_get_operation_count(flash);
        if(cut) flash_sim_cut_power_after(flash, cut, cut * 7919);
        succeeded = op.run(stack) == CHIP_NO_ERROR;
        vexo_delay_ms(3000); // a deferred save of the map comes into it too
        cut_happened = !flash_sim_has_power(flash);
        if(operations) *operations = flash_sim_get_operation_count(flash) - before;
    });
    tamber_test_run([&] {
        Stack stack(on_image(work));
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR) << op.name << ", cut at " << cut;
        vexo_delay_ms(100);
        EXPECT_EQ(stack.storage().read(0x87200), std::vector<uint8_t>(kSerial.begin(), kSerial.end()));
        stack.locked([&] {
            SCOPED_TRACE(std::string(op.name) + ", cut at " + std::to_string(cut));
            op.check(succeeded);
            // The store works on, and a reset after the interrupted one completes.
            ASSERT_EQ(put("after", "Z"), CHIP_NO_ERROR);
            EXPECT_EQ(get("after"), std::string("Z"));
        });
        stack.locked([] { ConfigurationMgr().InitiateFactoryReset(); });
        vexo_delay_ms(10);
        stack.locked([] {
            for(const char* key : {"fabric", "acl", "keep", "new", "after"}) EXPECT_EQ(get(key), std::nullopt) << key;
        });
    });
    return cut_happened;
}

TEST(MatterKvsPowerCut, EveryFlashOperationOfWritesDeletionsAndResets) {
    const std::string base = platform_testing::temp_image("kvs_cut_base");
    const std::string work = platform_testing::temp_image("kvs_cut_work");
    nvm3_host_set_log_callback(nullptr, nullptr); // its recovery lines are expected here
    make_base(base);
    for(const Operation& op : kOperations) {
        uint64_t operations = 0;
        EXPECT_FALSE(run_with_cut(op, base, work, 0, &operations)) << op.name;
        ASSERT_GT(operations, 0u) << op.name;
        for(uint64_t cut = 1; cut <= operations; cut++) {
            EXPECT_TRUE(run_with_cut(op, base, work, cut)) << op.name << ": no cut at " << cut;
            if(::testing::Test::HasFatalFailure()) return;
        }
    }
    unlink(base.c_str());
    unlink(work.c_str());
}

} // namespace
