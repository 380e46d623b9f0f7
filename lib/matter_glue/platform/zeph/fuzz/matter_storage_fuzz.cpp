// Whatever flash holds in the Matter range when the stack starts: key maps of this layout or
// of the earlier one, slot objects, the migration counter and configuration objects of any size.
// The start must never stop the system; once started, the store keeps what it is given.
//
// The input is a list of objects: a key selector, a 16-bit little-endian length and the bytes.
// Findings: any stop of the firmware, sanitizer report, deadlock on the virtual clock, a map
// entry left without its slot object after the clean-up, and a key that does not read back
// what was written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matter/platform/KeyValueStoreManager.h"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"
#include "platform_fixture.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using PersistedStorage::KeyValueStoreMgr;
using PersistedStorage::KeyValueStoreMgrImpl;

constexpr size_t INPUT_MAX = 16384;

// Objects the start reads: the key map, the first slots and the last, the migration counter and
// what the migrations move, the boot count, hours and unique id.
constexpr uint32_t KEYS[] = {
    0x87500, 0x87501, 0x87502, 0x87503, 0x87504, 0x87505, 0x87506, 0x87507, 0x87508, 0x875FE, 0x875FF,
    0x87403, 0x87400, 0x87401, 0x87308, 0x87321, 0x87322, 0x87323, 0x87328, 0x87318, 0x87309,
};

void fail(const char* what) { firmware_fuzz::finding(what, ""); }

void run(const uint8_t* data, size_t size) {
    tamber_test_run([&] {
        platform_testing::StackOptions options;
        options.before_start = [&](platform_testing::Storage& storage) {
            size_t at = 0;
            while(at + 3 <= size) {
                const uint32_t key = KEYS[data[at] % (sizeof(KEYS) / sizeof(KEYS[0]))];
                size_t length = data[at + 1] | size_t(data[at + 2]) << 8;
                at += 3;
                if(length > size - at) length = size - at;
                (void)nvm_write(storage.nvm(), key, data + at, length); // too long for the store: not there
                at += length;
            }
        };
        platform_testing::Stack stack(options);
        if(stack.init_error() != CHIP_NO_ERROR) return; // refusing to start is an answer
        vexo_delay_ms(100);                             // the clean-up has run

        stack.locked([&] {
            for(size_t slot = 0; slot < PersistedStorage::KeyValueStoreManagerImpl::kMaxEntries; slot++) {
                if(KeyValueStoreMgrImpl().GetKeyMapEntry(slot) != 0 &&
                   !stack.storage().exists(0x87501 + uint32_t(slot))) {
                    fail("a map entry without its slot object after the clean-up");
                }
            }
            for(int i = 0; i < 4; i++) {
                const std::string key = "fz/" + std::to_string(i);
                const std::string value(size_t(i) * 40, char('a' + i));
                CHIP_ERROR err = KeyValueStoreMgr().Put(key.c_str(), value.data(), value.size());
                if(err == CHIP_ERROR_PERSISTED_STORAGE_FAILED) continue; // every slot taken
                if(err != CHIP_NO_ERROR) fail("a write refused");
                char buffer[200];
                size_t read = 0;
                if(KeyValueStoreMgr().Get(key.c_str(), buffer, sizeof(buffer), &read) != CHIP_NO_ERROR ||
                   std::string(buffer, read) != value) {
                    fail("a key does not read back what was written");
                }
            }
            if(KeyValueStoreMgr().Delete("fz/0") == CHIP_NO_ERROR &&
               KeyValueStoreMgr().Get("fz/0", nullptr, 0) != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
                fail("a deleted key is still there");
            }
        });
    });
}

} // namespace

FIRMWARE_FUZZ_TARGET("matter_storage_fuzz", INPUT_MAX, run)
