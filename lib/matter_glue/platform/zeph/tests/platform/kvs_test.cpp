// The key-value store on slot objects, its key map in flash, the migrations of earlier layouts,
// the configuration manager and the factory reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/KvsPersistentStorageDelegate.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"
#include "platform_fixture.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using PersistedStorage::KeyValueStoreManagerImpl;
using PersistedStorage::KeyValueStoreMgr;
using platform_testing::LogCapture;
using platform_testing::Stack;
using platform_testing::StackOptions;
using platform_testing::Storage;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKeyMap = 0x87500;
constexpr uint32_t kFirstSlot = 0x87501;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

uint16_t hash(const char* key) { return KeyValueStoreManagerImpl::hashKvsKeyString(key); }

// The map as flash holds it: entry i little-endian at 2i.
uint16_t map_entry(const Bytes& map, size_t slot) { return uint16_t(map[2 * slot] | map[2 * slot + 1] << 8); }

Bytes map_with(const std::map<size_t, uint16_t>& entries) {
    Bytes map(510, 0);
    for(auto [slot, h] : entries) {
        map[2 * slot] = uint8_t(h);
        map[2 * slot + 1] = uint8_t(h >> 8);
    }
    return map;
}

CHIP_ERROR put(const std::string& key, const std::string& value) {
    return KeyValueStoreMgr().Put(key.c_str(), value.data(), value.size());
}

// The whole value (up to 256 bytes), or the error.
std::string get(const std::string& key, CHIP_ERROR* err = nullptr) {
    char buffer[256];
    size_t read = 0;
    CHIP_ERROR e = KeyValueStoreMgr().Get(key.c_str(), buffer, sizeof(buffer), &read);
    if(err) *err = e;
    return e == CHIP_NO_ERROR ? std::string(buffer, read) : std::string();
}

TEST(MatterKvs, HashIsTheFirstNonZeroLittleEndianPairOfTheKeysSha256) {
    // SHA-256("") = e3b0c442..., SHA-256("abc") = ba7816bf... (FIPS 180-2 test vectors).
    EXPECT_EQ(hash(""), 0xB0E3);
    EXPECT_EQ(hash("abc"), 0x78BA);
}

TEST(MatterKvs, FirstStartOnAnEmptyStore) {
    const std::string image = platform_testing::temp_image("kvs_first_start");
    std::string unique_id;
    tamber_test_run([&] {
        StackOptions options;
        options.image = image;
        Stack stack(options);
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        Storage& s = stack.storage();
        EXPECT_EQ(s.read(0x87403), (Bytes{4, 0, 0, 0})) << "every migration ran";
        EXPECT_FALSE(s.exists(kKeyMap)) << "an empty map is not written";
        EXPECT_EQ(s.read(0x87321), (Bytes{1, 0, 0, 0})) << "boot count";
        Bytes id = s.read(0x87318);
        unique_id.assign(id.begin(), id.end());
        EXPECT_EQ(unique_id.size(), 32u);
        EXPECT_EQ(unique_id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << unique_id;
        uint32_t count = 0;
        stack.locked([&] { EXPECT_EQ(ConfigurationMgr().GetRebootCount(count), CHIP_NO_ERROR); });
        EXPECT_EQ(count, 1u);
    });
    tamber_test_run([&] {
        StackOptions options;
        options.image = image;
        Stack stack(options);
        EXPECT_EQ(stack.storage().read(0x87321), (Bytes{2, 0, 0, 0}));
        EXPECT_EQ(stack.storage().read(0x87318), bytes(unique_id)) << "kept";
    });
    unlink(image.c_str());
}

TEST(MatterKvs, SlotObjectsAndTheirMap) {
    tamber_test_run([] {
        Stack stack;
        Storage& s = stack.storage();
        stack.locked([&] {
            ASSERT_EQ(put("f/1/n", "abc"), CHIP_NO_ERROR);
            EXPECT_EQ(s.read(kFirstSlot), bytes("f/1/nabc")) << "key characters, then the value";
            EXPECT_EQ(map_entry(s.read(kKeyMap), 0), hash("f/1/n")) << "a new key's entry is written at once";
            ASSERT_EQ(put("g/a", ""), CHIP_NO_ERROR);
            EXPECT_EQ(s.read(kFirstSlot + 1), bytes("g/a"));
            EXPECT_EQ(get("f/1/n"), "abc");
            CHIP_ERROR err;
            EXPECT_EQ(get("g/a", &err), "");
            EXPECT_EQ(err, CHIP_NO_ERROR) << "an empty value";

            ASSERT_EQ(put("f/1/n", "a longer value"), CHIP_NO_ERROR);
            EXPECT_EQ(s.read(kFirstSlot), bytes("f/1/na longer value")) << "rewritten in its own slot";
            EXPECT_EQ(s.read(kKeyMap), map_with({{0, hash("f/1/n")}, {1, hash("g/a")}}));
            EXPECT_EQ(get("f/1/n"), "a longer value");

            ASSERT_EQ(KeyValueStoreMgr().Delete("f/1/n"), CHIP_NO_ERROR);
            EXPECT_FALSE(s.exists(kFirstSlot));
            get("f/1/n", &err);
            EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            EXPECT_EQ(KeyValueStoreMgr().Delete("f/1/n"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            ASSERT_EQ(put("h", "x"), CHIP_NO_ERROR);
            EXPECT_EQ(s.read(kFirstSlot), bytes("hx")) << "the first free slot";

            for(const char* bad : {static_cast<const char*>(nullptr), ""}) {
                char buffer[4];
                EXPECT_EQ(KeyValueStoreMgr().Put(bad, "x", 1), CHIP_ERROR_INVALID_ARGUMENT);
                EXPECT_EQ(KeyValueStoreMgr().Get(bad, buffer, sizeof(buffer)), CHIP_ERROR_INVALID_ARGUMENT);
                EXPECT_EQ(KeyValueStoreMgr().Delete(bad), CHIP_ERROR_INVALID_ARGUMENT);
            }
            EXPECT_EQ(KeyValueStoreMgr().Put("k", nullptr, 3), CHIP_ERROR_INVALID_ARGUMENT);
            std::string huge(4092, 'v');
            EXPECT_EQ(put("k", huge), CHIP_ERROR_INTERNAL) << "key and value beyond the store's objects";
            EXPECT_FALSE(s.exists(kFirstSlot + 1 + 1));
        });
    });
}

TEST(MatterKvs, PartialReads) {
    struct Case {
        const char* what;
        size_t value_size;
        size_t offset;
        CHIP_ERROR expected;
        std::string delivered;
    };
    const Case cases[] = {
        {"whole", 10, 0, CHIP_NO_ERROR, "0123456789"},
        {"short buffer: the first bytes", 4, 0, CHIP_ERROR_BUFFER_TOO_SMALL, "0123"},
        {"from an offset", 16, 6, CHIP_NO_ERROR, "6789"},
        {"from an offset, short", 2, 6, CHIP_ERROR_BUFFER_TOO_SMALL, "67"},
        {"at the end", 4, 10, CHIP_NO_ERROR, ""},
        {"past the end", 4, 11, CHIP_ERROR_INVALID_ARGUMENT, ""},
        {"offset that would wrap around", 4, SIZE_MAX, CHIP_ERROR_INVALID_ARGUMENT, ""},
    };
    tamber_test_run([&] {
        Stack stack;
        stack.locked([&] {
            ASSERT_EQ(put("digits", "0123456789"), CHIP_NO_ERROR);
            for(const Case& c : cases) {
                std::vector<char> buffer(c.value_size + 1, '#');
                size_t read = 99;
                EXPECT_EQ(KeyValueStoreMgr().Get("digits", buffer.data(), c.value_size, &read, c.offset), c.expected)
                    << c.what;
                if(c.expected == CHIP_NO_ERROR || c.expected == CHIP_ERROR_BUFFER_TOO_SMALL) {
                    EXPECT_EQ(std::string(buffer.data(), read), c.delivered) << c.what;
                }
                EXPECT_EQ(buffer[c.value_size], '#') << c.what << ": written past the buffer";
            }
            EXPECT_EQ(KeyValueStoreMgr().Get("digits", nullptr, 0), CHIP_NO_ERROR) << "existence only";
            char buffer[4];
            EXPECT_EQ(KeyValueStoreMgr().Get("nothing", buffer, sizeof(buffer)),
                      CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        });
    });
}

TEST(MatterKvs, AllSlotsInUse) {
    tamber_test_run([] {
        Stack stack;
        Storage& s = stack.storage();
        stack.locked([&] {
            for(int i = 0; i < 255; i++)
                ASSERT_EQ(put("key" + std::to_string(i), "v" + std::to_string(i)), CHIP_NO_ERROR) << i;
            const Bytes map = s.read(kKeyMap);
            EXPECT_EQ(put("one-more", "x"), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
            EXPECT_EQ(s.read(kKeyMap), map) << "changed by a refused put";
            CHIP_ERROR err;
            get("one-more", &err);
            EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            for(int i = 0; i < 255; i++) EXPECT_EQ(get("key" + std::to_string(i)), "v" + std::to_string(i)) << i;
            EXPECT_EQ(put("key7", "still writable"), CHIP_NO_ERROR) << "an existing key keeps its slot";
            EXPECT_EQ(get("key7"), "still writable");
            ASSERT_EQ(KeyValueStoreMgr().Delete("key100"), CHIP_NO_ERROR);
            EXPECT_EQ(put("one-more", "x"), CHIP_NO_ERROR) << "into the freed slot";
            EXPECT_EQ(s.read(kFirstSlot + 100), bytes("one-morex"));
        });
    });
}

TEST(MatterKvs, KeysWithEqualHashesTakeTwoSlots) {
    // Two keys whose 16-bit hashes collide (a few hundred tries find a pair).
    std::map<uint16_t, std::string> seen;
    std::string first, second;
    for(int i = 0; first.empty(); i++) {
        std::string key = "k" + std::to_string(i);
        auto [it, fresh] = seen.emplace(hash(key.c_str()), key);
        if(!fresh) first = it->second, second = key;
    }
    tamber_test_run([&] {
        Stack stack;
        stack.locked([&] {
            ASSERT_EQ(put(first, "first's"), CHIP_NO_ERROR);
            ASSERT_EQ(put(second, "second's"), CHIP_NO_ERROR);
            EXPECT_EQ(stack.storage().read(kKeyMap), map_with({{0, hash(first.c_str())}, {1, hash(second.c_str())}}));
            EXPECT_EQ(get(first), "first's");
            EXPECT_EQ(get(second), "second's");
            ASSERT_EQ(put(second, "second's again"), CHIP_NO_ERROR);
            EXPECT_EQ(stack.storage().read(kFirstSlot + 1), bytes(second + "second's again"));
            ASSERT_EQ(KeyValueStoreMgr().Delete(first.c_str()), CHIP_NO_ERROR);
            EXPECT_EQ(get(second), "second's again");
        });
    });
}

TEST(MatterKvs, DeletionsReachTheMapTwoSecondsAfterTheLast) {
    tamber_test_run([] {
        Stack stack;
        Storage& s = stack.storage();
        stack.locked([] {
            for(const char* key : {"a", "b", "c"}) ASSERT_EQ(put(key, "v"), CHIP_NO_ERROR);
        });
        const Bytes full = map_with({{0, hash("a")}, {1, hash("b")}, {2, hash("c")}});
        ASSERT_EQ(s.read(kKeyMap), full);
        stack.locked([] { ASSERT_EQ(KeyValueStoreMgr().Delete("a"), CHIP_NO_ERROR); });
        vexo_delay_tick(1500);
        stack.locked([] { ASSERT_EQ(KeyValueStoreMgr().Delete("b"), CHIP_NO_ERROR); });
        vexo_delay_tick(1999);
        EXPECT_EQ(s.read(kKeyMap), full) << "written before 2 s had passed after the last change";
        vexo_delay_tick(2);
        EXPECT_EQ(s.read(kKeyMap), map_with({{2, hash("c")}}));
    });
}

TEST(MatterKvs, StartDropsMapEntriesWhoseSlotIsGone) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](Storage& s) {
            s.write(0x87403, {4, 0, 0, 0});
            s.write(kKeyMap, map_with({{0, hash("kept")}, {1, hash("gone")}, {7, hash("lost")}}));
            s.write(kFirstSlot, bytes("keptK"));
        };
        Stack stack(options);
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        LogCapture log;
        // Before the clean-up has had a turn, a lookup meets the stale entry.
        stack.locked([] {
            CHIP_ERROR err;
            get("gone", &err);
            EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        });
        EXPECT_TRUE(log.contains(
            "[E][Matter] \x1b[0m\b[DL] Key Hash with no associated NVM3 entry - potential Shadow key detected"))
            << log.text();
        vexo_delay_tick(10);
        EXPECT_EQ(stack.storage().read(kKeyMap), map_with({{0, hash("kept")}}));
        stack.locked([] { EXPECT_EQ(get("kept"), "K"); });
    });
}

TEST(MatterKvs, MigrationOfTheEarlierKeyValueLayout) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](Storage& s) {
            Bytes old(3960, 0);
            auto entry = [&](size_t i, const std::string& key) { memcpy(&old[i * 33], key.data(), key.size()); };
            entry(0, "alpha");
            entry(2, "gamma/with/a/key/of/32/chars/xyz");
            entry(3, std::string(33, 'z')); // no terminator in its 33 bytes
            entry(5, "no-slot");
            s.write(kKeyMap, old);
            s.write(kFirstSlot + 0, bytes("A-value"));
            s.write(kFirstSlot + 1, bytes("orphan")); // entry 1 has no key
            s.write(kFirstSlot + 2, bytes("G"));
            s.write(kFirstSlot + 3, bytes("junk"));
        };
        Stack stack(options);
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        Storage& s = stack.storage();
        EXPECT_EQ(s.read(0x87403), (Bytes{4, 0, 0, 0}));
        EXPECT_EQ(s.read(kKeyMap), map_with({{0, hash("alpha")}, {2, hash("gamma/with/a/key/of/32/chars/xyz")}}));
        EXPECT_EQ(s.read(kFirstSlot), bytes("alphaA-value"));
        stack.locked([] {
            EXPECT_EQ(get("alpha"), "A-value");
            EXPECT_EQ(get("gamma/with/a/key/of/32/chars/xyz"), "G");
            CHIP_ERROR err;
            get("no-slot", &err);
            EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        });
    });
}

TEST(MatterKvs, AnUnreadableEarlierMapErasesTheStore) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](Storage& s) {
            s.write(kKeyMap, Bytes(3961, 'x'));
            s.write(kFirstSlot, bytes("value"));
            s.write(0x875FF, bytes("last"));
        };
        LogCapture log;
        Stack stack(options);
        ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR);
        EXPECT_TRUE(log.contains("[E][Matter] \x1b[0m\b[DL] Migration failed ! Kvs Key map could not be recovered 19"))
            << log.text();
        for(uint32_t key : {kKeyMap, kFirstSlot, 0x875FFu})
            EXPECT_FALSE(stack.storage().exists(key)) << std::hex << key;
    });
}

TEST(MatterKvs, MigrationsOfConfigurationObjects) {
    struct Case {
        const char* what;
        Bytes counter; // the migration counter as stored ({}: none)
        bool moves_credentials;
        bool moves_counters;
    };
    const Case cases[] = {
        {"fresh device", {}, true, true},
        {"unreadable counter counts as none", {2, 0}, true, true},
        {"two done: the third and fourth run", {2, 0, 0, 0}, false, true},
        {"all done", {4, 0, 0, 0}, false, false},
    };
    for(const Case& c : cases) {
        tamber_test_run([&] {
            StackOptions options;
            options.before_start = [&](Storage& s) {
                if(!c.counter.empty()) s.write(0x87403, c.counter);
                for(uint8_t i = 0; i < 8; i++) s.write(0x87321 + i, {uint8_t(100 + i), 0, 0, 0});
                s.write(0x87400, {41, 0, 0, 0});
                s.write(0x87401, {5, 0, 0, 0});
                s.write(0x87308, {7, 0});
            };
            Stack stack(options);
            ASSERT_EQ(stack.init_error(), CHIP_NO_ERROR) << c.what;
            Storage& s = stack.storage();
            EXPECT_EQ(s.read(0x87403), (Bytes{4, 0, 0, 0})) << c.what;
            for(uint8_t i = 0; i < 8; i++) {
                EXPECT_EQ(s.exists(0x87220 + i), c.moves_credentials) << c.what << " " << int(i);
                if(c.moves_credentials) {
                    EXPECT_EQ(s.read(0x87220 + i), (Bytes{uint8_t(100 + i), 0, 0, 0})) << c.what;
                }
            }
            if(c.moves_counters) {
                EXPECT_EQ(s.read(0x87321), (Bytes{42, 0, 0, 0})) << c.what << ": boot count moved, then counted";
                EXPECT_EQ(s.read(0x87322), (Bytes{5, 0, 0, 0})) << c.what;
                EXPECT_EQ(s.read(0x87218), (Bytes{7, 0})) << c.what;
                for(uint32_t key : {0x87400u, 0x87401u, 0x87308u}) EXPECT_FALSE(s.exists(key)) << c.what;
            } else {
                EXPECT_EQ(s.read(0x87321), (Bytes{101, 0, 0, 0})) << c.what << ": the stored boot count, counted";
                EXPECT_EQ(s.read(0x87400), (Bytes{41, 0, 0, 0})) << c.what;
                EXPECT_FALSE(s.exists(0x87218)) << c.what;
            }
        });
    }
}

TEST(MatterKvs, FactoryResetKeepsFactoryDataAndCounters) {
    tamber_test_run([] {
        StackOptions options;
        options.before_start = [](Storage& s) {
            s.write_text(0x87200, "SN-0042");
            s.write_text(0x87204, "2024-05-01");
            s.write(0x87218, {3, 0});
            ASSERT_TRUE(nvm_write_counter(s.nvm(), 0x87402, 9));
        };
        Stack stack(options);
        Storage& s = stack.storage();
        stack.locked([] {
            ASSERT_EQ(put("fabric", "F"), CHIP_NO_ERROR);
            ASSERT_EQ(put("acl", "A"), CHIP_NO_ERROR);
            ASSERT_EQ(ConfigurationMgr().StoreTotalOperationalHours(12), CHIP_NO_ERROR);
            ASSERT_EQ(ConfigurationMgr().StoreCountryCode("CH", 2), CHIP_NO_ERROR);
            ASSERT_EQ(ConfigurationMgr().SetFailSafeArmed(true), CHIP_NO_ERROR);
        });
        LogCapture log;
        ASSERT_TRUE(ConfigurationMgr().CanFactoryReset());
        stack.locked([] { ConfigurationMgr().InitiateFactoryReset(); });
        vexo_delay_tick(10);
        EXPECT_TRUE(log.contains("[I][Matter] \x1b[0m\b[DL] Performing factory reset")) << log.text();
        EXPECT_FALSE(log.contains("Factory reset failed"));
        EXPECT_EQ(s.read(0x87200), bytes("SN-0042"));
        EXPECT_EQ(s.read(0x87204), bytes("2024-05-01"));
        EXPECT_EQ(s.read(0x87218), (Bytes{3, 0}));
        uint32_t counter = 0;
        EXPECT_TRUE(nvm_read_counter(s.nvm(), 0x87402, &counter));
        EXPECT_EQ(counter, 9u);
        EXPECT_EQ(s.read(0x87403), (Bytes{4, 0, 0, 0})) << "the migration counter stays";
        for(uint32_t key = 0x87300; key <= 0x87322; key++) EXPECT_FALSE(s.exists(key)) << std::hex << key;
        for(uint32_t key = kKeyMap; key <= 0x875FF; key++) EXPECT_FALSE(s.exists(key)) << std::hex << key;
        stack.locked([] {
            CHIP_ERROR err;
            get("fabric", &err);
            EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            EXPECT_EQ(put("fabric", "new"), CHIP_NO_ERROR) << "the store works on";
            EXPECT_EQ(get("fabric"), "new");
        });
    });
}

TEST(MatterConfigurationManager, Answers) {
    tamber_test_run([] {
        Stack stack;
        stack.locked([&] {
            ConfigurationManager& config = ConfigurationMgr();
            uint32_t u32 = 0;
            uint16_t u16 = 0;
            char text[40];
            EXPECT_EQ(config.GetSoftwareVersion(u32), CHIP_NO_ERROR);
            EXPECT_EQ(u32, 3u);
            char two[2];
            EXPECT_EQ(config.GetSoftwareVersionString(two, sizeof(two)), CHIP_NO_ERROR);
            EXPECT_STREQ(two, "3");
            EXPECT_EQ(config.GetSoftwareVersionString(two, 1), CHIP_ERROR_BUFFER_TOO_SMALL);
            uint8_t mac[6];
            EXPECT_EQ(config.GetPrimaryWiFiMACAddress(mac), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
            EXPECT_EQ(config.GetBootReason(u32), CHIP_NO_ERROR);
            EXPECT_EQ(u32, 0u);
            EXPECT_TRUE(config.IsFullyProvisioned());
            EXPECT_FALSE(config.IsCommissionableDeviceTypeEnabled());
            EXPECT_EQ(config.GetDeviceTypeId(u32), CHIP_NO_ERROR);
            EXPECT_EQ(u32, 0xFFFFu);
            EXPECT_FALSE(config.IsCommissionableDeviceNameEnabled());
            EXPECT_EQ(config.GetCommissionableDeviceName(text, sizeof(text)), CHIP_NO_ERROR);
            EXPECT_STREQ(text, "Test Kitchen");
            EXPECT_EQ(config.GetCommissionableDeviceName(text, 12), CHIP_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(config.GetInitialPairingHint(u16), CHIP_NO_ERROR);
            EXPECT_EQ(u16, 0x21);
            EXPECT_EQ(config.GetSecondaryPairingHint(u16), CHIP_NO_ERROR);
            EXPECT_EQ(u16, 0x24);
            EXPECT_EQ(config.GetInitialPairingInstruction(text, sizeof(text)), CHIP_NO_ERROR);
            EXPECT_STREQ(text, "");
            EXPECT_EQ(config.GetSecondaryPairingInstruction(text, sizeof(text)), CHIP_NO_ERROR);
            EXPECT_STREQ(text, "");

            // Counters kept for the stack: the key's low byte names the counter.
            EXPECT_EQ(config.ReadPersistedStorageValue(0x1234, u32), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            EXPECT_EQ(config.WritePersistedStorageValue(0x1205, 77), CHIP_NO_ERROR);
            EXPECT_EQ(config.ReadPersistedStorageValue(0x05, u32), CHIP_NO_ERROR);
            EXPECT_EQ(u32, 77u);
        });
        uint32_t counter = 0;
        EXPECT_TRUE(nvm_read_counter(stack.storage().nvm(), 0x87405, &counter));
        EXPECT_EQ(counter, 77u);
    });
}

TEST(MatterConfigurationManager, SettingsLiveUnderTheirKeys) {
    tamber_test_run([] {
        Stack stack;
        Storage& s = stack.storage();
        stack.locked([&] {
            ConfigurationManager& config = ConfigurationMgr();
            EXPECT_EQ(config.StoreSerialNumber("SN-1", 4), CHIP_NO_ERROR);
            EXPECT_EQ(config.StoreManufacturingDate("2024-01-31", 10), CHIP_NO_ERROR);
            EXPECT_EQ(config.StoreHardwareVersion(0x0102), CHIP_NO_ERROR);
            EXPECT_EQ(config.StoreRegulatoryLocation(2), CHIP_NO_ERROR);
            EXPECT_EQ(config.StoreCountryCode("XX", 2), CHIP_NO_ERROR);
            EXPECT_EQ(config.SetFailSafeArmed(true), CHIP_NO_ERROR);
        });
        EXPECT_EQ(s.read(0x87200), bytes("SN-1"));
        EXPECT_EQ(s.read(0x87204), bytes("2024-01-31"));
        EXPECT_EQ(s.read(0x87218), (Bytes{2, 1}));
        EXPECT_EQ(s.read(0x87309), (Bytes{2, 0, 0, 0}));
        EXPECT_EQ(s.read(0x8730A), bytes("XX"));
        EXPECT_EQ(s.read(0x87306), (Bytes{1}));
        stack.locked([&] {
            ConfigurationManager& config = ConfigurationMgr();
            char text[16];
            size_t length = 0;
            uint16_t version = 0;
            uint8_t location = 0;
            bool armed = false;
            EXPECT_EQ(config.GetSerialNumber(text, sizeof(text)), CHIP_NO_ERROR);
            EXPECT_STREQ(text, "SN-1");
            EXPECT_EQ(config.GetManufacturingDate(text, sizeof(text), length), CHIP_NO_ERROR);
            EXPECT_EQ(length, 10u);
            EXPECT_EQ(config.GetHardwareVersion(version), CHIP_NO_ERROR);
            EXPECT_EQ(version, 0x0102);
            EXPECT_EQ(config.GetRegulatoryLocation(location), CHIP_NO_ERROR);
            EXPECT_EQ(location, 2);
            EXPECT_EQ(config.GetCountryCode(text, sizeof(text), length), CHIP_NO_ERROR);
            EXPECT_EQ(std::string(text, length), "XX");
            EXPECT_EQ(config.GetFailSafeArmed(armed), CHIP_NO_ERROR);
            EXPECT_TRUE(armed);
            char id[ConfigurationManager::kUniqueIdBufferSize];
            EXPECT_EQ(config.GetUniqueId(id, sizeof(id)), CHIP_NO_ERROR);
            EXPECT_EQ(strlen(id), 32u);
        });
        s.write(0x87309, {0, 1, 0, 0});
        stack.locked([] {
            uint8_t location = 0;
            EXPECT_EQ(ConfigurationMgr().GetRegulatoryLocation(location), CHIP_ERROR_INVALID_INTEGER_VALUE);
        });
    });
}

TEST(MatterKvs, PersistentStorageDelegateOverTheStore) {
    tamber_test_run([] {
        Stack stack;
        stack.locked([] {
            KvsPersistentStorageDelegate storage;
            uint16_t size = 8;
            char buffer[8];
            EXPECT_EQ(storage.SyncGetKeyValue("k", buffer, size), CHIP_ERROR_INCORRECT_STATE) << "before Init";
            ASSERT_EQ(storage.Init(&KeyValueStoreMgr()), CHIP_NO_ERROR);
            EXPECT_FALSE(storage.SyncDoesKeyExist("g/fidx"));
            EXPECT_EQ(storage.SyncGetKeyValue("g/fidx", buffer, size), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            ASSERT_EQ(storage.SyncSetKeyValue("g/fidx", "123456", 6), CHIP_NO_ERROR);
            EXPECT_TRUE(storage.SyncDoesKeyExist("g/fidx"));
            size = sizeof(buffer);
            EXPECT_EQ(storage.SyncGetKeyValue("g/fidx", buffer, size), CHIP_NO_ERROR);
            EXPECT_EQ(std::string(buffer, size), "123456");
            size = 4;
            EXPECT_EQ(storage.SyncGetKeyValue("g/fidx", buffer, size), CHIP_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(std::string(buffer, 4), "1234");
            ASSERT_EQ(storage.SyncSetKeyValue("empty", nullptr, 0), CHIP_NO_ERROR);
            EXPECT_TRUE(storage.SyncDoesKeyExist("empty"));
            ASSERT_EQ(storage.SyncDeleteKeyValue("g/fidx"), CHIP_NO_ERROR);
            EXPECT_FALSE(storage.SyncDoesKeyExist("g/fidx"));

            const std::string longest(32, 'k'), too_long(33, 'k');
            EXPECT_EQ(storage.SyncSetKeyValue(longest.c_str(), "x", 1), CHIP_NO_ERROR);
            EXPECT_EQ(storage.SyncSetKeyValue(too_long.c_str(), "x", 1), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(storage.SyncSetKeyValue("", "x", 1), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(storage.SyncSetKeyValue("k", nullptr, 1), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(storage.SyncDeleteKeyValue(nullptr), CHIP_ERROR_INVALID_ARGUMENT);
        });
    });
}

} // namespace
