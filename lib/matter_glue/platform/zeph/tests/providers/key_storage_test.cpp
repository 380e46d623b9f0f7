// The providers' access to the key storage: status translation, items into spans, signatures
// by the storage's engine, and DER signatures to raw r||s.
#include <gtest/gtest.h>

#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "KeyStorage.h"
#include "providers_testing.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer::ZEPH;
using namespace providers_test;

TEST(MatterKeyStorage, StatusesTranslate) {
    const struct {
        int status;
        CHIP_ERROR error;
    } cases[] = {
        {VexoHalCryptoStatusOk, CHIP_NO_ERROR},
        {VexoHalCryptoStatusFail, CHIP_ERROR_PERSISTED_STORAGE_FAILED},
        {VexoHalCryptoStatusFailWrite, CHIP_ERROR_WRITE_FAILED},
        {VexoHalCryptoStatusStorageFull, CHIP_ERROR_NO_MEMORY},
        {VexoHalCryptoStatusDuplicate, CHIP_ERROR_DUPLICATE_KEY_ID},
        {VexoHalCryptoStatusNotFound, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND},
        {VexoHalCryptoStatusErrorCrc, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {7, CHIP_ERROR_INTERNAL},
        {255, CHIP_ERROR_INTERNAL},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(TranslateVexoHalCryptoStatus(VexoHalCryptoStatus(c.status)).AsInteger(), c.error.AsInteger())
            << c.status;
    }
    // The numbers other parts of the system rely on.
    EXPECT_EQ(CHIP_ERROR_PERSISTED_STORAGE_FAILED.AsInteger(), 0x9Fu);
    EXPECT_EQ(CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.AsInteger(), 0xA0u);
    EXPECT_EQ(CHIP_ERROR_INTEGRITY_CHECK_FAILED.AsInteger(), 0x13u);
}

TEST(MatterKeyStorage, ItemsIntoSpansOfEverySize) {
    run([] {
        const std::vector<uint8_t> item = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterDeviceInfo, 3, item), VexoHalCryptoStatusOk);
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterDeviceInfo, 4, nullptr, 0), VexoHalCryptoStatusOk);
        const struct {
            uint32_t id;
            size_t capacity;
            CHIP_ERROR error;
            size_t length; // of the span afterwards
        } cases[] = {
            {3, 10, CHIP_NO_ERROR, 10}, {3, 64, CHIP_NO_ERROR, 10},
            {3, 9, CHIP_ERROR_BUFFER_TOO_SMALL, 9}, {3, 0, CHIP_ERROR_BUFFER_TOO_SMALL, 0},
            {4, 8, CHIP_NO_ERROR, 0}, {5, 8, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 8},
        };
        for(const auto& c : cases) {
            std::vector<uint8_t> buffer(c.capacity + 1, 0xEE);
            MutableByteSpan span(buffer.data(), c.capacity);
            EXPECT_EQ(LoadCryptoStorageKey(VexoHalCryptoKeyTypeMatterDeviceInfo, c.id, span).AsInteger(),
                      c.error.AsInteger())
                << c.id << " into " << c.capacity;
            EXPECT_EQ(span.size(), c.length) << c.id << " into " << c.capacity;
            if(c.error == CHIP_NO_ERROR && c.length > 0) {
                EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(c.length)), item);
            }
            EXPECT_EQ(buffer[c.capacity], 0xEE) << "written past the span";
        }
    });
}

TEST(MatterKeyStorage, IntegerRecordsOfTheirOwnSizeOnly) {
    run([] {
        const uint8_t two[] = {0x34, 0x12};
        const uint8_t one[] = {0x34};
        const uint8_t four[] = {0x34, 0x12, 0, 0};
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterDeviceInfo, 0, two, 2), VexoHalCryptoStatusOk);
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterDeviceInfo, 1, one, 1), VexoHalCryptoStatusOk);
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterDeviceInfo, 2, four, 4), VexoHalCryptoStatusOk);
        const struct {
            uint32_t id;
            CHIP_ERROR error;
            uint16_t value; // 0xBEEF: left as it was
        } cases[] = {
            {0, CHIP_NO_ERROR, 0x1234},
            {1, CHIP_ERROR_INVALID_INTEGER_VALUE, 0xBEEF},
            {2, CHIP_ERROR_BUFFER_TOO_SMALL, 0xBEEF},
            {9, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0xBEEF},
        };
        for(const auto& c : cases) {
            uint16_t value = 0xBEEF;
            EXPECT_EQ(LoadCryptoStorageValue(VexoHalCryptoKeyTypeMatterDeviceInfo, c.id, value).AsInteger(),
                      c.error.AsInteger())
                << c.id;
            EXPECT_EQ(value, c.value) << c.id;
        }
        EXPECT_NE(log_text.find("Key 15:1 holds 1 bytes, not 2"), std::string::npos) << log_text;
    });
}

TEST(MatterKeyStorage, ByteViews) {
    char text[8];
    EXPECT_EQ(ToMutableByteSpan(text, sizeof(text)).size(), 8u);
    EXPECT_EQ(static_cast<void*>(ToMutableByteSpan(text, sizeof(text)).data()), static_cast<void*>(text));
    EXPECT_TRUE(ToMutableByteSpan(nullptr, 0).empty());
    uint32_t count = 0;
    EXPECT_EQ(ToMutableByteSpan(count).size(), 4u);
    ManufacturingDate date{};
    EXPECT_EQ(ToMutableByteSpan(date).size(), 4u);
}

TEST(MatterKeyStorageDeathTest, NullTextBufferWithASizeStopsTheSystem) {
    EXPECT_DEATH(tamber_test_run([] { (void)ToMutableByteSpan(nullptr, 4); }), "vexo_check failed");
}

TEST(MatterKeyStorage, SignaturesVerifyWithTheKeysPublicHalf) {
    const struct {
        const char* name;
        uint32_t flags;
        bool warned;
    } cases[] = {
        {"wrapped", VexoHalCryptoKeyFlagWrap, false},
        {"unwrapped", 0, true},
        {"flags none", VexoHalCryptoKeyFlagNone, true},
    };
    for(const auto& c : cases) {
        run([&] {
            ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterAttestation, 0, kScalar, c.flags), VexoHalCryptoStatusOk);
            const std::vector<uint8_t> message(300, 0x5C);
            uint8_t raw[80];
            MutableByteSpan out(raw);
            ASSERT_EQ(SignWithECDSA256Key(VexoHalCryptoKeyTypeMatterAttestation, 0, ByteSpan(message.data(), message.size()), out),
                      CHIP_NO_ERROR)
                << c.name;
            ASSERT_EQ(out.size(), 64u);
            EXPECT_TRUE(raw_signature_verifies(kScalar, message.data(), message.size(), raw)) << c.name;
            EXPECT_FALSE(raw_signature_verifies(kScalar, message.data(), message.size() - 1, raw)) << c.name;
            EXPECT_EQ(log_text.find("WARNING: Using unwrapped private key") != std::string::npos, c.warned)
                << c.name << log_text;
        });
    }
}

TEST(MatterKeyStorage, SigningFailures) {
    run([] {
        const std::vector<uint8_t> p224(28, 0x21);
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterAttestation, 5, p224, 0), VexoHalCryptoStatusOk);
        ASSERT_EQ(plant(VexoHalCryptoKeyTypeMatterAttestation, 6, kScalar, 0), VexoHalCryptoStatusOk);
        const uint8_t message[] = {1, 2, 3};
        const struct {
            uint32_t id;
            size_t room;
            CHIP_ERROR error;
            bool logged; // "Failed to sign ..."
        } cases[] = {
            {9, 64, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, false}, // nothing provisioned
            {5, 64, CHIP_ERROR_INTERNAL, true},                           // not a P-256 key
            {6, 63, CHIP_ERROR_BUFFER_TOO_SMALL, false},                  // signed, but no room for r||s
        };
        for(const auto& c : cases) {
            log_text.clear();
            uint8_t raw[64];
            MutableByteSpan out(raw, c.room);
            EXPECT_EQ(SignWithECDSA256Key(VexoHalCryptoKeyTypeMatterAttestation, c.id, ByteSpan(message), out).AsInteger(),
                      c.error.AsInteger())
                << c.id;
            EXPECT_EQ(out.size(), c.room) << c.id;
            EXPECT_EQ(log_text.find("Failed to sign message with device private key") != std::string::npos, c.logged)
                << c.id << log_text;
        }
    });
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for(const auto& part : parts) {
        for(uint8_t b : part) out.push_back(b);
    }
    return out;
}

TEST(EcdsaAsn1SignatureToRaw, DerForms) {
    // r and s as the DER writer leaves them: a sign octet before a high bit, short values.
    const std::vector<uint8_t> high(32, 0x80);
    const std::vector<uint8_t> der = cat({{0x30, 0x45, 0x02, 0x21, 0x00}, high, {0x02, 0x20}, std::vector<uint8_t>(32, 0x11)});
    const struct {
        const char* name;
        std::vector<uint8_t> der;
        CHIP_ERROR error;
        std::vector<uint8_t> raw;
    } cases[] = {
        {"sign octet", der, CHIP_NO_ERROR, cat({high, std::vector<uint8_t>(32, 0x11)})},
        {"short halves padded", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}, CHIP_NO_ERROR, [] {
             std::vector<uint8_t> r(64, 0);
             r[31] = 5;
             r[63] = 7;
             return r;
         }()},
        {"empty", {}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"trailing byte", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0x00}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"length past the end", {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"one integer", {0x30, 0x03, 0x02, 0x01, 0x05}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"negative r", {0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x07}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"not minimal", {0x30, 0x07, 0x02, 0x02, 0x00, 0x05, 0x02, 0x01, 0x07}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"zero length", {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x07}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}, CHIP_ERROR_INVALID_ARGUMENT, {}},
        {"r too long", cat({{0x30, 0x25, 0x02, 0x21, 0x01}, std::vector<uint8_t>(32, 0x01), {0x02, 0x01, 0x07}}),
         CHIP_ERROR_INVALID_ARGUMENT, {}},
    };
    for(const auto& c : cases) {
        uint8_t out[70];
        memset(out, 0xEE, sizeof(out));
        MutableByteSpan span(out);
        EXPECT_EQ(Crypto::EcdsaAsn1SignatureToRaw(32, ByteSpan(c.der.data(), c.der.size()), span).AsInteger(),
                  c.error.AsInteger())
            << c.name;
        if(c.error == CHIP_NO_ERROR) {
            EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), c.raw) << c.name;
        } else {
            EXPECT_EQ(span.size(), sizeof(out)) << c.name;
        }
    }
    uint8_t small[63];
    MutableByteSpan span(small);
    EXPECT_EQ(Crypto::EcdsaAsn1SignatureToRaw(32, ByteSpan(der.data(), der.size()), span), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Crypto::EcdsaAsn1SignatureToRaw(0, ByteSpan(der.data(), der.size()), span), CHIP_ERROR_INVALID_ARGUMENT);
}

} // namespace
