// The four identity providers over a provisioned key storage: every getter, the certification
// declaration and hardware version from the host, and the device info lists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CommissionableDataProviderImpl.h"
#include "DeviceInfoProviderImpl.h"
#include "DeviceInstanceInfoProviderImpl.h"
#include "KeyStorage.h"
#include "ZEPHDACProvider.h"
#include "memory_storage.h"
#include "providers_testing.h"

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using namespace providers_test;

constexpr uint32_t kSetup = VexoHalCryptoKeyTypeMatterSetup;
constexpr uint32_t kAttestation = VexoHalCryptoKeyTypeMatterAttestation;
constexpr uint32_t kInfo = VexoHalCryptoKeyTypeMatterDeviceInfo;

std::vector<uint8_t> le(uint32_t value, size_t size) {
    std::vector<uint8_t> bytes;
    for(size_t i = 0; i < size; i++) bytes.push_back(uint8_t(value >> (8 * i)));
    return bytes;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = uint8_t(seed + 7 * i);
    return bytes;
}

const std::vector<uint8_t> kSalt = pattern(32, 0x40);
const std::vector<uint8_t> kVerifier = pattern(97, 0x04);
const std::vector<uint8_t> kDac = pattern(480, 0x30);
const std::vector<uint8_t> kPai = pattern(450, 0x31);

// A device as the factory provisions it.
void provision() {
    ASSERT_EQ(plant(kSetup, 0, kSalt), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kSetup, 1, kVerifier), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kSetup, 2, le(1000, 4)), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kSetup, 3, le(3840, 2)), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kSetup, 4, le(20202021, 4)), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kAttestation, 0, kScalar, VexoHalCryptoKeyFlagWrap), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kAttestation, 1, kDac), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kAttestation, 2, kPai), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 0, le(0xFFF1, 2)), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 1, le(0x8000, 2)), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 2, std::string("Tamber Labs")), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 3, std::string("Desk Lamp1")), VexoHalCryptoStatusOk); // 10 bytes
    ASSERT_EQ(plant(kInfo, 4, std::string("TL-100")), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 5, std::string("https://tamber.example/lamp")), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 6, std::string("Lamp")), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 7, std::string("SN-0042")), VexoHalCryptoStatusOk);
    ASSERT_EQ(plant(kInfo, 8, std::vector<uint8_t>{0xEA, 0x07, 12, 24}), VexoHalCryptoStatusOk);
}

TEST(MatterProviders, AProvisionedIdentityThroughEveryGetter) {
    run([] {
        provision();
        CommissionableDataProviderImpl& setup = ZEPH::GetCommissionableDataProvider();
        uint16_t discriminator = 0;
        uint32_t iterations = 0, passcode = 0;
        EXPECT_EQ(setup.GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        EXPECT_EQ(discriminator, 3840);
        EXPECT_EQ(setup.GetSpake2pIterationCount(iterations), CHIP_NO_ERROR);
        EXPECT_EQ(iterations, 1000u);
        EXPECT_EQ(setup.GetSetupPasscode(passcode), CHIP_NO_ERROR);
        EXPECT_EQ(passcode, 20202021u);
        uint8_t salt[64];
        MutableByteSpan saltSpan(salt);
        EXPECT_EQ(setup.GetSpake2pSalt(saltSpan), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(saltSpan.begin(), saltSpan.end()), kSalt);
        uint8_t verifier[128];
        MutableByteSpan verifierSpan(verifier);
        size_t verifierLength = 0;
        EXPECT_EQ(setup.GetSpake2pVerifier(verifierSpan, verifierLength), CHIP_NO_ERROR);
        EXPECT_EQ(verifierLength, 97u);
        EXPECT_EQ(std::vector<uint8_t>(verifierSpan.begin(), verifierSpan.end()), kVerifier);

        Credentials::ZEPH::ZEPHDACProvider& dac = Credentials::ZEPH::GetDeviceAttestationCredentialsProvider();
        uint8_t cert[600];
        MutableByteSpan certSpan(cert);
        EXPECT_EQ(dac.GetDeviceAttestationCert(certSpan), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(certSpan.begin(), certSpan.end()), kDac);
        certSpan = MutableByteSpan(cert);
        EXPECT_EQ(dac.GetProductAttestationIntermediateCert(certSpan), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(certSpan.begin(), certSpan.end()), kPai);
        certSpan = MutableByteSpan(cert);
        EXPECT_EQ(dac.GetFirmwareInformation(certSpan), CHIP_NO_ERROR);
        EXPECT_TRUE(certSpan.empty());
        const std::vector<uint8_t> challenge = pattern(200, 0x77);
        uint8_t raw[64];
        MutableByteSpan rawSpan(raw);
        EXPECT_EQ(dac.SignWithDeviceAttestationKey(ByteSpan(challenge.data(), challenge.size()), rawSpan), CHIP_NO_ERROR);
        EXPECT_TRUE(raw_signature_verifies(kScalar, challenge.data(), challenge.size(), raw));

        ZEPH::DeviceInstanceInfoProviderImpl& info = ZEPH::GetDeviceInstanceInfoProvider();
        uint16_t vendor = 0, product = 0, year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(info.GetVendorId(vendor), CHIP_NO_ERROR);
        EXPECT_EQ(vendor, 0xFFF1);
        EXPECT_EQ(info.GetProductId(product), CHIP_NO_ERROR);
        EXPECT_EQ(product, 0x8000);
        EXPECT_EQ(info.GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
        EXPECT_EQ(year, 2026);
        EXPECT_EQ(month, 12);
        EXPECT_EQ(day, 24);
        const struct {
            CHIP_ERROR (ZEPH::DeviceInstanceInfoProviderImpl::*get)(char*, size_t);
            const char* expected;
        } texts[] = {
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetVendorName, "Tamber Labs"},
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetProductName, "Desk Lamp1"},
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetPartNumber, "TL-100"},
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetProductURL, "https://tamber.example/lamp"},
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetProductLabel, "Lamp"},
            {&ZEPH::DeviceInstanceInfoProviderImpl::GetSerialNumber, "SN-0042"},
        };
        for(const auto& t : texts) {
            char buf[33];
            memset(buf, 'x', sizeof(buf)); // not zero-filled: the terminator is the provider's
            EXPECT_EQ((info.*t.get)(buf, sizeof(buf)), CHIP_NO_ERROR) << t.expected;
            EXPECT_STREQ(buf, t.expected);
        }
        MutableByteSpan uniqueId(cert);
        EXPECT_EQ(info.GetRotatingDeviceIdUniqueId(uniqueId), CHIP_NO_ERROR);
        EXPECT_TRUE(uniqueId.empty());
        DeviceInstanceInfoProvider::ProductFinish finish;
        EXPECT_EQ(info.GetProductFinish(&finish), CHIP_ERROR_NOT_IMPLEMENTED);
        DeviceInstanceInfoProvider::ProductPrimaryColor colour;
        EXPECT_EQ(info.GetProductPrimaryColor(&colour), CHIP_ERROR_NOT_IMPLEMENTED);
    });
}

TEST(MatterProviders, NothingProvisioned) {
    run([] {
        uint16_t discriminator = 7;
        EXPECT_EQ(ZEPH::GetCommissionableDataProvider().GetSetupDiscriminator(discriminator),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(discriminator, 7);
        uint8_t cert[600];
        MutableByteSpan span(cert);
        EXPECT_EQ(Credentials::ZEPH::GetDeviceAttestationCredentialsProvider().GetDeviceAttestationCert(span),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(span.size(), sizeof(cert));
        uint8_t raw[64];
        MutableByteSpan rawSpan(raw);
        EXPECT_EQ(Credentials::ZEPH::GetDeviceAttestationCredentialsProvider().SignWithDeviceAttestationKey(ByteSpan(cert), rawSpan),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        char name[33] = "unchanged";
        EXPECT_EQ(ZEPH::GetDeviceInstanceInfoProvider().GetVendorName(name, sizeof(name)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_STREQ(name, "unchanged");
    });
}

TEST(MatterProviders, TextItemsNeedRoomForTheirTerminator) {
    run([] {
        ASSERT_EQ(plant(kInfo, 3, std::string("Desk Lamp1")), VexoHalCryptoStatusOk);
        ASSERT_EQ(plant(kInfo, 7, std::string()), VexoHalCryptoStatusOk);
        const struct {
            uint32_t id;
            size_t size;
            CHIP_ERROR error;
            const char* text;
        } cases[] = {
            {3, 33, CHIP_NO_ERROR, "Desk Lamp1"}, {3, 11, CHIP_NO_ERROR, "Desk Lamp1"},
            {3, 10, CHIP_ERROR_BUFFER_TOO_SMALL, nullptr}, {3, 0, CHIP_ERROR_BUFFER_TOO_SMALL, nullptr},
            {7, 1, CHIP_NO_ERROR, ""},
        };
        ZEPH::DeviceInstanceInfoProviderImpl& info = ZEPH::GetDeviceInstanceInfoProvider();
        for(const auto& c : cases) {
            std::vector<char> buf(c.size + 1, 'x');
            CHIP_ERROR err = c.id == 3 ? info.GetProductName(buf.data(), c.size) : info.GetSerialNumber(buf.data(), c.size);
            EXPECT_EQ(err.AsInteger(), c.error.AsInteger()) << c.id << " in " << c.size;
            if(c.text) {
                EXPECT_STREQ(buf.data(), c.text);
            }
            EXPECT_EQ(buf[c.size], 'x') << "written past the buffer";
        }
    });
}

TEST(MatterProviders, SetupDataCannotBeChanged) {
    run([] {
        provision();
        CommissionableDataProviderImpl& setup = ZEPH::GetCommissionableDataProvider();
        EXPECT_EQ(setup.SetSetupPasscode(11223344).AsInteger(), 0x2Du);
        EXPECT_EQ(setup.SetSetupDiscriminator(1), CHIP_ERROR_NOT_IMPLEMENTED);
        uint32_t passcode = 0;
        uint16_t discriminator = 0;
        EXPECT_EQ(setup.GetSetupPasscode(passcode), CHIP_NO_ERROR);
        EXPECT_EQ(passcode, 20202021u);
        EXPECT_EQ(setup.GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        EXPECT_EQ(discriminator, 3840);
        // A verifier span too short: the stored item stays unread, the length is the span's.
        uint8_t verifier[96];
        MutableByteSpan span(verifier);
        size_t length = 0;
        EXPECT_EQ(setup.GetSpake2pVerifier(span, length), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 96u);
    });
}

TEST(MatterProviders, CertificationDeclarationOncePerStart) {
    const std::vector<uint8_t> first = pattern(400, 1);
    const std::vector<uint8_t> second = pattern(300, 2);
    const std::vector<uint8_t> longest = pattern(512, 3);
    const std::vector<uint8_t> too_long = pattern(513, 4);
    const std::vector<uint8_t> none;
    const struct {
        const char* name;
        std::vector<const std::vector<uint8_t>*> sets;
        std::vector<CHIP_ERROR> results;
        const std::vector<uint8_t>* kept; // null: none
        const char* logged;
    } cases[] = {
        {"never set", {}, {}, nullptr, nullptr},
        {"empty", {&none}, {CHIP_NO_ERROR}, nullptr, nullptr},
        {"one", {&first}, {CHIP_NO_ERROR}, &first, nullptr},
        {"512 bytes", {&longest}, {CHIP_NO_ERROR}, &longest, nullptr},
        {"513 bytes", {&too_long}, {CHIP_ERROR_INVALID_ARGUMENT}, nullptr, "Certification declaration of 513 bytes refused"},
        {"a second one", {&first, &second}, {CHIP_NO_ERROR, CHIP_ERROR_INCORRECT_STATE}, &first,
         "Certification declaration already set: the new one (300 bytes) is refused"},
        {"empty, then one", {&none, &second}, {CHIP_NO_ERROR, CHIP_NO_ERROR}, &second, nullptr},
        {"one, then empty", {&first, &none}, {CHIP_NO_ERROR, CHIP_NO_ERROR}, &first, nullptr},
    };
    for(const auto& c : cases) {
        run([&] {
            Credentials::ZEPH::ZEPHDACProvider dac; // as at a start
            for(size_t i = 0; i < c.sets.size(); i++) {
                const uint8_t dummy = 0;
                const void* data = c.sets[i]->empty() ? &dummy : c.sets[i]->data();
                EXPECT_EQ(dac.SetCertificationDeclaration(data, c.sets[i]->size()).AsInteger(), c.results[i].AsInteger())
                    << c.name << " #" << i;
            }
            std::vector<uint8_t> buffer(800, 0xEE);
            MutableByteSpan span(buffer.data(), buffer.size());
            if(c.kept == nullptr) {
                EXPECT_EQ(dac.GetCertificationDeclaration(span).AsInteger(), 0x53u) << c.name;
                EXPECT_EQ(span.size(), 800u);
            } else {
                EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_NO_ERROR) << c.name;
                EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), *c.kept) << c.name;
            }
            if(c.logged) {
                EXPECT_NE(log_text.find(c.logged), std::string::npos) << c.name << log_text;
            }
        });
    }
}

TEST(MatterProviders, CertificationDeclarationLargerThanTheSpan) {
    run([] {
        Credentials::ZEPH::ZEPHDACProvider& dac = Credentials::ZEPH::GetDeviceAttestationCredentialsProvider();
        const std::vector<uint8_t> cd = pattern(400, 9);
        ASSERT_EQ(dac.SetCertificationDeclaration(cd.data(), cd.size()), CHIP_NO_ERROR);
        uint8_t small[399];
        MutableByteSpan span(small);
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(span.size(), sizeof(small));
    });
}

TEST(MatterProvidersDeathTest, NullDeclarationOrHardwareVersionStopsTheSystem) {
    EXPECT_DEATH(tamber_test_run([] {
                     (void)Credentials::ZEPH::GetDeviceAttestationCredentialsProvider().SetCertificationDeclaration(nullptr, 0);
                 }),
                 "vexo_check failed");
    EXPECT_DEATH(tamber_test_run([] { ZEPH::GetDeviceInstanceInfoProvider().SetHardwareVersion(1, nullptr); }),
                 "vexo_check failed");
}

TEST(MatterProviders, HardwareVersionFromTheHost) {
    const struct {
        const char* name;
        const char* set; // null: never set
        size_t size;     // of the caller's buffer
        CHIP_ERROR error;
        const char* text;
    } cases[] = {
        {"before the host's", nullptr, 32, CHIP_ERROR_INCORRECT_STATE, nullptr},
        {"empty text", "", 32, CHIP_ERROR_INCORRECT_STATE, nullptr},
        {"short", "rev B", 32, CHIP_NO_ERROR, "rev B"},
        {"25 characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", 32, CHIP_NO_ERROR, "ABCDEFGHIJKLMNOPQRS"},
        {"buffer shorter than the text", "rev B.2", 4, CHIP_NO_ERROR, "rev"},
        {"one byte", "rev B", 1, CHIP_NO_ERROR, ""},
        {"no buffer", "rev B", 0, CHIP_ERROR_BUFFER_TOO_SMALL, nullptr},
    };
    for(const auto& c : cases) {
        run([&] {
            ZEPH::DeviceInstanceInfoProviderImpl info; // as at a start
            if(c.set) info.SetHardwareVersion(7, c.set);
            std::vector<char> buf(c.size + 1, 'x');
            EXPECT_EQ(info.GetHardwareVersionString(c.size ? buf.data() : nullptr, c.size).AsInteger(),
                      c.error.AsInteger())
                << c.name;
            if(c.text) {
                EXPECT_STREQ(buf.data(), c.text) << c.name;
            }
            if(c.size) {
                EXPECT_EQ(buf[c.size], 'x') << c.name;
            }
            uint16_t number = 0;
            EXPECT_EQ(info.GetHardwareVersion(number).AsInteger(),
                      (c.set && *c.set ? CHIP_NO_ERROR : CHIP_ERROR_INCORRECT_STATE).AsInteger())
                << c.name;
            if(c.set && *c.set) {
                EXPECT_EQ(number, 7);
            }
        });
    }
    // The rest of a shorter text is zero, whatever the buffer held.
    run([] {
        ZEPH::DeviceInstanceInfoProviderImpl& info = ZEPH::GetDeviceInstanceInfoProvider();
        info.SetHardwareVersion(1, "A long hardware text");
        info.SetHardwareVersion(2, "B");
        char buf[24];
        memset(buf, 'x', sizeof(buf));
        ASSERT_EQ(info.GetHardwareVersionString(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string("B") + std::string(23, '\0'));
    });
}

TEST(MatterProviders, InstalledIntoTheStack) {
    run([] {
        SetCommissionableDataProvider(&ZEPH::GetCommissionableDataProvider());
        SetDeviceInstanceInfoProvider(&ZEPH::GetDeviceInstanceInfoProvider());
        SetDeviceInfoProvider(&ZEPH::GetDeviceInfoProvider());
        Credentials::SetDeviceAttestationCredentialsProvider(&Credentials::ZEPH::GetDeviceAttestationCredentialsProvider());
        EXPECT_EQ(GetCommissionableDataProvider(), &ZEPH::GetCommissionableDataProvider());
        EXPECT_EQ(GetDeviceInstanceInfoProvider(), &ZEPH::GetDeviceInstanceInfoProvider());
        EXPECT_EQ(GetDeviceInfoProvider(), &ZEPH::GetDeviceInfoProvider());
        EXPECT_EQ(Credentials::GetDeviceAttestationCredentialsProvider(),
                  &Credentials::ZEPH::GetDeviceAttestationCredentialsProvider());
    });
}

// The provider with its stored form in reach.
struct Labels : DeviceInfoProviderImpl {
    using DeviceInfoProviderImpl::DeleteUserLabelAt;
    using DeviceInfoProviderImpl::GetUserLabelLength;
    using DeviceInfoProviderImpl::SetUserLabelAt;
    using DeviceInfoProviderImpl::SetUserLabelLength;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs read_labels(DeviceInfoProvider& provider, EndpointId endpoint, size_t* count = nullptr) {
    Pairs pairs;
    DeviceInfoProvider::UserLabelIterator* it = provider.IterateUserLabel(endpoint);
    if(it == nullptr) return pairs;
    if(count) *count = it->Count();
    DeviceInfoProvider::UserLabelType label;
    while(it->Next(label)) {
        pairs.emplace_back(std::string(label.label.data(), label.label.size()),
                           std::string(label.value.data(), label.value.size()));
        if(pairs.size() > 100) break;
    }
    it->Release();
    return pairs;
}

TEST(MatterDeviceInfo, UserLabelsKeptInTheStorage) {
    run([] {
        MemoryStorage storage;
        Labels provider;
        provider.SetStorageDelegate(&storage);
        const DeviceInfoProvider::UserLabelType three[] = {
            {CharSpanFromLiteral("room"), CharSpanFromLiteral("kitchen")},
            {CharSpanFromLiteral("sixteen-chars-ab"), CharSpanFromLiteral("0123456789abcdef")},
            {CharSpanFromLiteral(""), CharSpanFromLiteral("")},
        };
        ASSERT_EQ(provider.SetUserLabelList(1, Span<const DeviceInfoProvider::UserLabelType>(three, 3)), CHIP_NO_ERROR);
        size_t count = 0;
        EXPECT_EQ(read_labels(provider, 1, &count),
                  (Pairs{{"room", "kitchen"}, {"sixteen-chars-ab", "0123456789abcdef"}, {"", ""}}));
        EXPECT_EQ(count, 3u);
        // The stored form: the count, and each label as a TLV structure.
        EXPECT_EQ(storage.values["g/userlbl/1"], (std::vector<uint8_t>{3, 0, 0, 0}));
        EXPECT_EQ(storage.values["g/userlbl/1/0"],
                  (std::vector<uint8_t>{0x15, 0x2C, 0x00, 4, 'r', 'o', 'o', 'm', 0x2C, 0x01, 7, 'k', 'i', 't', 'c', 'h',
                                        'e', 'n', 0x18}));
        EXPECT_LE(storage.values["g/userlbl/1/1"].size(), DeviceInfoProviderImpl::kUserLabelTLVMaxSize);
        EXPECT_TRUE(read_labels(provider, 2).empty());

        // A shorter list leaves no stale labels; an append goes to the end; a clear empties.
        ASSERT_EQ(provider.SetUserLabelList(1, Span<const DeviceInfoProvider::UserLabelType>(three, 1)), CHIP_NO_ERROR);
        EXPECT_EQ(storage.values.count("g/userlbl/1/1"), 0u);
        EXPECT_EQ(storage.values.count("g/userlbl/1/2"), 0u);
        ASSERT_EQ(provider.AppendUserLabel(0x1f, three[0]), CHIP_NO_ERROR);
        ASSERT_EQ(provider.AppendUserLabel(0x1f, three[1]), CHIP_NO_ERROR);
        EXPECT_EQ(read_labels(provider, 0x1f), (Pairs{{"room", "kitchen"}, {"sixteen-chars-ab", "0123456789abcdef"}}));
        EXPECT_EQ(storage.values.count("g/userlbl/1f/1"), 1u);
        ASSERT_EQ(provider.ClearUserLabelList(0x1f), CHIP_NO_ERROR);
        EXPECT_TRUE(read_labels(provider, 0x1f).empty());
        EXPECT_EQ(storage.values.count("g/userlbl/1f/0"), 0u);
        EXPECT_EQ(read_labels(provider, 1), (Pairs{{"room", "kitchen"}}));
    });
}

TEST(MatterDeviceInfo, UserLabelsThatCannotBeStored) {
    run([] {
        MemoryStorage storage;
        Labels provider;
        const DeviceInfoProvider::UserLabelType label{CharSpanFromLiteral("a"), CharSpanFromLiteral("b")};
        // No storage yet.
        size_t count = 9;
        EXPECT_EQ(provider.SetUserLabelAt(0, 0, label), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(provider.GetUserLabelLength(0, count), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_TRUE(read_labels(provider, 0, &count).empty());
        EXPECT_EQ(count, 0u);
        provider.SetStorageDelegate(&storage);
        const struct {
            const char* name;
            CHIP_ERROR error;
        } cases[] = {
            {"index past the list index type",
             provider.SetUserLabelAt(0, 0x10000, label)},
            {"delete past the list index type", provider.DeleteUserLabelAt(0, 0x10000)},
            {"length past the list index type", provider.SetUserLabelLength(0, 0x10001)},
            {"name of 17 bytes",
             provider.SetUserLabelAt(0, 0, {CharSpanFromLiteral("seventeen-chars-x"), CharSpanFromLiteral("v")})},
            {"value of 17 bytes",
             provider.SetUserLabelAt(0, 0, {CharSpanFromLiteral("n"), CharSpanFromLiteral("seventeen-chars-x")})},
        };
        for(const auto& c : cases) EXPECT_EQ(c.error, CHIP_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_TRUE(storage.values.empty());
        EXPECT_EQ(provider.SetUserLabelAt(0, 0xFFFF, label), CHIP_NO_ERROR);
        EXPECT_EQ(provider.SetUserLabelLength(0, 0x10000), CHIP_NO_ERROR);
    });
}

TEST(MatterDeviceInfo, DamagedStoredLabelsEndTheList) {
    const std::vector<uint8_t> good = {0x15, 0x2C, 0x00, 1, 'n', 0x2C, 0x01, 1, 'v', 0x18};
    const struct {
        const char* name;
        std::vector<uint8_t> second; // the entry at index 1; empty: missing
        size_t listed;
    } cases[] = {
        {"intact", good, 3},
        {"missing", {}, 1},
        {"tags swapped", {0x15, 0x2C, 0x01, 1, 'v', 0x2C, 0x00, 1, 'n', 0x18}, 3},
        {"not a structure", {0x17, 0x2C, 0x00, 1, 'n', 0x2C, 0x01, 1, 'v', 0x18}, 1},
        {"no end", {0x15, 0x2C, 0x00, 1, 'n', 0x2C, 0x01, 1, 'v'}, 1},
        {"bytes after the end", {0x15, 0x2C, 0x00, 1, 'n', 0x2C, 0x01, 1, 'v', 0x18, 0x00}, 1},
        {"no value", {0x15, 0x2C, 0x00, 1, 'n', 0x18}, 1},
        {"name twice", {0x15, 0x2C, 0x00, 1, 'n', 0x2C, 0x00, 1, 'm', 0x18}, 1},
        {"unknown tag", {0x15, 0x2C, 0x02, 1, 'n', 0x2C, 0x01, 1, 'v', 0x18}, 1},
        {"length past the entry", {0x15, 0x2C, 0x00, 9, 'n', 0x2C, 0x01, 1, 'v', 0x18}, 1},
        {"an integer", {0x15, 0x24, 0x00, 1, 0x2C, 0x01, 1, 'v', 0x18}, 1},
        {"name of 17 bytes", [] {
             std::vector<uint8_t> e = {0x15, 0x2C, 0x00, 17};
             e.resize(e.size() + 17, 'n');
             for(uint8_t b : {uint8_t(0x2C), uint8_t(0x01), uint8_t(1), uint8_t('v'), uint8_t(0x18)}) e.push_back(b);
             return e;
         }(), 1},
        {"longer than any entry", std::vector<uint8_t>(43, 0x15), 1},
    };
    for(const auto& c : cases) {
        run([&] {
            MemoryStorage storage;
            DeviceInfoProviderImpl provider;
            provider.SetStorageDelegate(&storage);
            storage.values["g/userlbl/3"] = {3, 0, 0, 0};
            storage.values["g/userlbl/3/0"] = good;
            if(!c.second.empty()) storage.values["g/userlbl/3/1"] = c.second;
            storage.values["g/userlbl/3/2"] = good;
            size_t count = 0;
            EXPECT_EQ(read_labels(provider, 3, &count).size(), c.listed) << c.name;
            EXPECT_EQ(count, 3u) << c.name;
        });
    }
    // A count that is not 4 bytes, or beyond any list, reads as no labels.
    for(const std::vector<uint8_t>& stored : {std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{1, 0, 2, 0}}) {
        run([&] {
            MemoryStorage storage;
            DeviceInfoProviderImpl provider;
            provider.SetStorageDelegate(&storage);
            storage.values["g/userlbl/3"] = stored;
            storage.values["g/userlbl/3/0"] = good;
            size_t count = 9;
            EXPECT_TRUE(read_labels(provider, 3, &count).empty());
            EXPECT_EQ(count, 0u);
        });
    }
}

TEST(MatterDeviceInfo, FixedLabelsLocalesAndCalendars) {
    run([] {
        DeviceInfoProviderImpl& provider = ZEPH::GetDeviceInfoProvider();
        for(EndpointId endpoint : {EndpointId(0), EndpointId(1)}) {
            DeviceInfoProvider::FixedLabelIterator* fixed = provider.IterateFixedLabel(endpoint);
            ASSERT_NE(fixed, nullptr);
            DeviceInfoProvider::FixedLabelType label;
            EXPECT_EQ(fixed->Count(), 0u);
            EXPECT_FALSE(fixed->Next(label));
            fixed->Release();
        }
        DeviceInfoProvider::SupportedLocalesIterator* locales = provider.IterateSupportedLocales();
        ASSERT_NE(locales, nullptr);
        EXPECT_EQ(locales->Count(), 3u);
        std::vector<std::string> seen;
        CharSpan locale;
        while(locales->Next(locale)) seen.emplace_back(locale.data(), locale.size());
        EXPECT_EQ(seen, (std::vector<std::string>{"en-US", "zh-CN", "ru-RU"}));
        EXPECT_FALSE(locales->Next(locale));
        locales->Release();
        DeviceInfoProvider::SupportedCalendarTypesIterator* calendars = provider.IterateSupportedCalendarTypes();
        ASSERT_NE(calendars, nullptr);
        EXPECT_EQ(calendars->Count(), 1u);
        DeviceInfoProvider::CalendarType type;
        ASSERT_TRUE(calendars->Next(type));
        EXPECT_EQ(uint8_t(type), 4);
        EXPECT_FALSE(calendars->Next(type));
        calendars->Release();
    });
}

} // namespace
