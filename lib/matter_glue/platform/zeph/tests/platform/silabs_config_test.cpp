// Typed configuration objects on the storage service: widths, strings, blobs, counters and key
// validity, with the error each edge answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "matter_glue/platform/zeph/SilabsConfig.h"
#include "platform_fixture.h"
#include "testing/harness.h"

namespace {

using chip::CHIP_ERROR;
using chip::DeviceLayer::Internal::SilabsConfig;
using platform_testing::Storage;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKey = SilabsConfig::kConfigKey_RegulatoryLocation; // any valid data key
constexpr uint32_t kOutsideKey = 0x20000;                              // neither range

// Runs `body` with a fresh store and SilabsConfig on it.
template <class Body>
void with_config(Body body) {
    tamber_test_run([&] {
        Storage storage;
        SilabsConfig::ResetForTesting();
        ASSERT_EQ(SilabsConfig::Init(), CHIP_NO_ERROR);
        body(storage);
    });
}

TEST(SilabsConfig, TypedReadsCheckKeyWidthAndKind) {
    struct Case {
        const char* what;
        uint32_t key;
        Bytes stored; // empty: nothing stored
        int width;    // 1 bool, 2, 4, 8
        CHIP_ERROR expected;
        uint64_t value; // when read
    };
    const Case cases[] = {
        {"absent", kKey, {}, 4, CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, 0},
        {"outside the ranges, though stored", kOutsideKey, {1, 2, 3, 4}, 4, CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, 0},
        {"u16 stored, read as u32", kKey, {0x34, 0x12}, 4, CHIP_ERROR_INVALID_ARGUMENT, 0},
        {"u32 stored, read as u16", kKey, {1, 2, 3, 4}, 2, CHIP_ERROR_INVALID_ARGUMENT, 0},
        {"u32 little-endian", kKey, {0x78, 0x56, 0x34, 0x12}, 4, CHIP_NO_ERROR, 0x12345678},
        {"u16 little-endian", kKey, {0x34, 0x12}, 2, CHIP_NO_ERROR, 0x1234},
        {"u64 little-endian", kKey, {8, 7, 6, 5, 4, 3, 2, 1}, 8, CHIP_NO_ERROR, 0x0102030405060708},
        {"bool 1", kKey, {1}, 1, CHIP_NO_ERROR, 1},
        {"bool 0", kKey, {0}, 1, CHIP_NO_ERROR, 0},
        {"bool any non-zero", kKey, {0x80}, 1, CHIP_NO_ERROR, 1},
        {"below 0x10000 is valid", 0xFFFF, {9, 0, 0, 0}, 4, CHIP_NO_ERROR, 9},
        {"last key of the range", 0x876FF, {9, 0}, 2, CHIP_NO_ERROR, 9},
    };
    with_config([&](Storage& storage) {
        for(const Case& c : cases) {
            (void)SilabsConfig::ClearConfigValue(c.key);
            if(!c.stored.empty()) storage.write(c.key, c.stored);
            constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5;
            uint64_t got = kUntouched;
            CHIP_ERROR err;
            if(c.width == 1) {
                bool v = true;
                err = SilabsConfig::ReadConfigValue(c.key, v);
                if(err == CHIP_NO_ERROR) got = v;
            } else if(c.width == 2) {
                uint16_t v = 0xA5A5;
                err = SilabsConfig::ReadConfigValue(c.key, v);
                got = err == CHIP_NO_ERROR ? v : (v == 0xA5A5 ? kUntouched : v);
            } else if(c.width == 4) {
                uint32_t v = 0xA5A5A5A5;
                err = SilabsConfig::ReadConfigValue(c.key, v);
                got = err == CHIP_NO_ERROR ? v : (v == 0xA5A5A5A5 ? kUntouched : v);
            } else {
                err = SilabsConfig::ReadConfigValue(c.key, got);
            }
            EXPECT_EQ(err, c.expected) << c.what;
            if(c.expected == CHIP_NO_ERROR) {
                EXPECT_EQ(got, c.value) << c.what;
            } else {
                EXPECT_EQ(got, kUntouched) << c.what << ": the output changed on an error";
            }
        }
        // A counter object is not a data object of four bytes.
        uint32_t value = 0;
        ASSERT_TRUE(nvm_write_counter(storage.nvm(), kKey, 5));
        EXPECT_EQ(SilabsConfig::ReadConfigValue(kKey, value), CHIP_ERROR_INTERNAL);
    });
}

TEST(SilabsConfig, TypedWritesStoreTheNaturalWidthLittleEndian) {
    with_config([](Storage& storage) {
        EXPECT_EQ(SilabsConfig::WriteConfigValue(kKey, true), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{1}));
        EXPECT_EQ(SilabsConfig::WriteConfigValue(kKey, false), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{0}));
        EXPECT_EQ(SilabsConfig::WriteConfigValue(kKey, uint16_t(0x1234)), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{0x34, 0x12}));
        EXPECT_EQ(SilabsConfig::WriteConfigValue(kKey, uint32_t(0x12345678)), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{0x78, 0x56, 0x34, 0x12}));
        EXPECT_EQ(SilabsConfig::WriteConfigValue(kKey, uint64_t(0x0102030405060708)), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

        for(uint32_t key : {0x10000u, 0x871FFu, 0x87700u, uint32_t(kOutsideKey)}) {
            EXPECT_EQ(SilabsConfig::WriteConfigValue(key, uint32_t(1)), CHIP_ERROR_INVALID_ARGUMENT) << std::hex << key;
            EXPECT_FALSE(storage.exists(key)) << std::hex << key;
        }
    });
}

TEST(SilabsConfig, StringReads) {
    struct Case {
        const char* what;
        Bytes stored; // {}: absent
        bool buffer;
        size_t bufSize;
        CHIP_ERROR expected;
        size_t outLen;
        const char* text; // what the buffer holds, terminated
    };
    const Case cases[] = {
        {"absent", {}, true, 8, CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, 0, nullptr},
        {"stored empty object", {0xEE}, true, 8, CHIP_ERROR_INVALID_STRING_LENGTH, 0, nullptr},
        {"fits with its terminator", {'a', 'b', 'c'}, true, 4, CHIP_NO_ERROR, 3, "abc"},
        {"buffer exactly as long as the text", {'a', 'b', 'c'}, true, 3, CHIP_ERROR_BUFFER_TOO_SMALL, 0, nullptr},
        {"empty string", {0}, true, 2, CHIP_NO_ERROR, 0, ""},
        {"empty string, one-byte buffer", {0}, true, 1, CHIP_ERROR_BUFFER_TOO_SMALL, 0, nullptr},
        {"length only", {'a', 'b', 'c'}, false, 0, CHIP_NO_ERROR, 3, nullptr},
        {"length only, empty string", {0}, false, 0, CHIP_NO_ERROR, 0, nullptr},
        {"length only, one character", {'x'}, false, 0, CHIP_NO_ERROR, 1, nullptr},
    };
    with_config([&](Storage& storage) {
        for(const Case& c : cases) {
            (void)SilabsConfig::ClearConfigValue(kKey);
            if(c.stored == Bytes{0xEE}) {
                storage.write(kKey, {});
            } else if(!c.stored.empty()) {
                storage.write(kKey, c.stored);
            }
            // Exactly the size asked for, so that an overrun by one shows under the sanitizer.
            std::vector<char> buffer(c.bufSize, '#');
            size_t outLen = 99;
            CHIP_ERROR err =
                SilabsConfig::ReadConfigValueStr(kKey, c.buffer ? buffer.data() : nullptr, c.bufSize, outLen);
            EXPECT_EQ(err, c.expected) << c.what;
            EXPECT_EQ(outLen, c.outLen) << c.what;
            if(c.text) {
                EXPECT_STREQ(buffer.data(), c.text) << c.what;
            }
        }
        size_t outLen = 99;
        char buffer[8];
        storage.write_text(kOutsideKey, "abc");
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(kOutsideKey, buffer, sizeof(buffer), outLen),
                  CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        EXPECT_EQ(outLen, 0u);
    });
}

TEST(SilabsConfig, StringWrites) {
    struct Case {
        const char* what;
        const char* str;
        size_t strLen;
        Bytes stored; // {}: nothing written
    };
    const Case cases[] = {
        {"own length", "abc", 0, {'a', 'b', 'c'}},
        {"given length", "abcdef", 3, {'a', 'b', 'c'}},
        {"empty: one zero byte", "", 0, {0}},
        {"null: nothing", nullptr, 3, {}},
    };
    with_config([&](Storage& storage) {
        for(const Case& c : cases) {
            (void)SilabsConfig::ClearConfigValue(kKey);
            EXPECT_EQ(SilabsConfig::WriteConfigValueStr(kKey, c.str, c.strLen), CHIP_NO_ERROR) << c.what;
            EXPECT_EQ(storage.exists(kKey), !c.stored.empty()) << c.what;
            if(!c.stored.empty()) {
                EXPECT_EQ(storage.read(kKey), c.stored) << c.what;
            }
        }
        EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x87700, "abc"), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        EXPECT_FALSE(storage.exists(0x87700));
    });
}

TEST(SilabsConfig, BlobReadsFromAnOffset) {
    const Bytes stored = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* what;
        size_t bufSize;
        size_t offset;
        CHIP_ERROR expected;
        size_t outLen; // bytes from `offset` delivered
    };
    const Case cases[] = {
        {"whole", 10, 0, CHIP_NO_ERROR, 10},
        {"larger buffer", 16, 0, CHIP_NO_ERROR, 10},
        {"short buffer: its worth, then too small", 4, 0, CHIP_ERROR_BUFFER_TOO_SMALL, 4},
        {"rest from an offset", 4, 6, CHIP_NO_ERROR, 4},
        {"short rest from an offset", 3, 6, CHIP_ERROR_BUFFER_TOO_SMALL, 3},
        {"offset at the end", 4, 10, CHIP_NO_ERROR, 0},
        {"offset past the end", 4, 11, CHIP_ERROR_INVALID_ARGUMENT, 0},
        {"empty buffer", 0, 0, CHIP_ERROR_BUFFER_TOO_SMALL, 0},
    };
    with_config([&](Storage& storage) {
        storage.write(kKey, stored);
        for(const Case& c : cases) {
            std::vector<uint8_t> buffer(c.bufSize + 1, 0xEE); // one guard byte
            size_t outLen = 99;
            EXPECT_EQ(SilabsConfig::ReadConfigValueBin(kKey, buffer.data(), c.bufSize, outLen, c.offset), c.expected)
                << c.what;
            EXPECT_EQ(outLen, c.outLen) << c.what;
            for(size_t i = 0; i < c.outLen; i++) EXPECT_EQ(buffer[i], stored[c.offset + i]) << c.what;
            EXPECT_EQ(buffer[c.bufSize], 0xEE) << c.what << ": written past the buffer";
        }
        size_t outLen = 99;
        EXPECT_EQ(SilabsConfig::ReadConfigValueBin(kKey, nullptr, 4, outLen), CHIP_NO_ERROR) << "no buffer";
        EXPECT_EQ(outLen, 0u);
        uint8_t buffer[4];
        EXPECT_EQ(SilabsConfig::ReadConfigValueBin(kKey + 1, buffer, 4, outLen), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        storage.write(kOutsideKey, stored);
        EXPECT_EQ(SilabsConfig::ReadConfigValueBin(kOutsideKey, buffer, 4, outLen), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    });
}

TEST(SilabsConfig, BlobWrites) {
    with_config([](Storage& storage) {
        const uint8_t data[] = {1, 2, 3};
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(kKey, data, 3), CHIP_NO_ERROR);
        EXPECT_EQ(storage.read(kKey), (Bytes{1, 2, 3}));
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(kKey, nullptr, 3), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(storage.read(kKey), (Bytes{1, 2, 3})) << "a refused write changed the object";
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(kKey, nullptr, 0), CHIP_NO_ERROR) << "an empty blob";
        EXPECT_TRUE(storage.exists(kKey));
        EXPECT_EQ(storage.read(kKey), Bytes{});
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(0x87700, data, 3), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        std::vector<uint8_t> big(4093, 1);
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(kKey, big.data(), big.size()), CHIP_ERROR_INTERNAL)
            << "larger than the store's objects";
    });
}

TEST(SilabsConfig, CountersClearAndExistence) {
    with_config([](Storage& storage) {
        uint32_t value = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValueCounter(7, value), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        EXPECT_EQ(SilabsConfig::WriteConfigValueCounter(7, 41), CHIP_NO_ERROR);
        ASSERT_TRUE(nvm_increment_counter(storage.nvm(), 0x87407, nullptr)) << "not a counter of the store";
        EXPECT_EQ(SilabsConfig::ReadConfigValueCounter(7, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 42u);
        storage.write(0x87408, {1, 2, 3, 4});
        EXPECT_EQ(SilabsConfig::ReadConfigValueCounter(8, value), CHIP_ERROR_INTERNAL) << "data, not a counter";

        EXPECT_EQ(SilabsConfig::ClearConfigValue(kKey), CHIP_NO_ERROR) << "absent";
        storage.write(kOutsideKey, {1});
        EXPECT_EQ(SilabsConfig::ClearConfigValue(kOutsideKey), CHIP_NO_ERROR) << "clears any key";
        EXPECT_FALSE(storage.exists(kOutsideKey));

        size_t length = 0;
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(kKey));
        storage.write(kKey, {1, 2, 3});
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(kKey));
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(kKey, length));
        EXPECT_EQ(length, 3u);
    });
}

TEST(SilabsConfig, ValidKeys) {
    const std::pair<uint32_t, bool> cases[] = {
        {0x0, true},     {0xFFFF, true},  {0x10000, false}, {0x871FF, false}, {0x87200, true},
        {0x87322, true}, {0x876FF, true}, {0x87700, false}, {0xFFFFF, false}, {0x100000, false},
    };
    for(auto [key, valid] : cases) EXPECT_EQ(SilabsConfig::ValidConfigKey(key), valid) << std::hex << key;
}

} // namespace
