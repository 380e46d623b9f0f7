// Key storage over the simulated NWP: the record format, write-once, iteration over a full
// partition, damaged records, wrapping, public keys, CSRs, ECDSA, and power cuts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_csr.h>

#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "testing/harness.h"
#include "toolbox_quill/crc32.h"
#include "vexo/core/log.h"
#include "vexo_hal/crypto.h"
#include "vexo_hal/nwp_keys.h"

namespace {

// A P-256 scalar the tests plant; it must never show in a log.
constexpr uint8_t PLANTED[32] = {0x5A, 0x17, 0xC3, 0x9E, 0x01, 0x2B, 0x44, 0x6D, 0x88, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7,
                                 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1, 0x02};

std::string log_text;

void capture(const uint8_t* data, size_t size, void*) { log_text.append(reinterpret_cast<const char*>(data), size); }

// Each test: a blank area in memory, a seeded engine, and the log collected.
void run(const std::function<void()>& body) {
    nwp_flash_area_close();
    nwp_crypto_engine_reset();
    nwp_crypto_engine_set_seed(7);
    log_text.clear();
    tamber_test_run([&] {
        vexo_log_add_handler({capture, nullptr});
        body();
        vexo_log_remove_handler({capture, nullptr});
    });
    nwp_flash_area_close();
}

struct Key {
    VexoHalCryptoKey* key;
    explicit Key(VexoHalCryptoPartition partition = VexoHalCryptoPartitionMain)
        : key(vexo_hal_crypto_storage_alloc(partition)) {}
    ~Key() { vexo_hal_crypto_storage_free(key); }
    VexoHalCryptoKey* operator->() { return key; }
    void set(uint32_t type, uint32_t id, uint32_t flags, const void* data, uint16_t size) {
        key->header.type = type;
        key->header.id = id;
        key->header.flags = flags;
        key->header.size = size;
        if(size) memcpy(key->data, data, size);
    }
};

VexoHalCryptoStatus store(VexoHalCryptoPartition partition, uint32_t type, uint32_t id, const std::vector<uint8_t>& data,
                          uint32_t flags = 0) {
    Key k(partition);
    k.set(type, id, flags, data.data(), uint16_t(data.size()));
    return vexo_hal_crypto_storage_write(k.key);
}

std::vector<uint8_t> area() {
    const uint8_t* d = flash_sim_get_data(nwp_flash_area_get_flash());
    return {d, d + VEXO_HAL_NWP_KEY_AREA_SIZE};
}

void plant_header(uint32_t address, uint16_t size, uint32_t magic = VEXO_HAL_CRYPTO_KEY_MAGIC) {
    VexoHalCryptoKeyHeader h{magic, 0xFFFF, size, 4, 0, 0x99, 0xFFFFFFFF, 0};
    ASSERT_EQ(vexo_hal_nwp_key_area_write(address, &h, sizeof(h)), VEXO_HAL_NWP_STATUS_OK);
}

TEST(CryptoStorage, RecordLayoutCrcAndAFlippedBit) {
    run([] {
        std::vector<uint8_t> data = {0xA0, 0xB1, 0xC2};
        ASSERT_EQ(store(VexoHalCryptoPartitionUser, VexoHalCryptoKeyTypeHmacSha256, 1, data), VexoHalCryptoStatusOk);
        std::vector<uint8_t> a = area();
        const uint8_t* r = a.data() + 0x4000;
        const uint8_t header[24] = {0x42, 0x4D, 0x41, 0x54, 0xFF, 0xFF, 3, 0, 4, 0, 0, 0,
                                    0,    0,    0,    0,    1,    0,    0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(r, header, sizeof(header)), 0);
        std::vector<uint8_t> buffer(996, 0);
        memcpy(buffer.data(), data.data(), 3);
        uint32_t crc = crc32_calc_buffer(crc32_calc_buffer(0, r, 24), buffer.data(), buffer.size());
        uint32_t stored;
        memcpy(&stored, r + 24, 4);
        EXPECT_EQ(stored, crc);
        EXPECT_EQ(memcmp(r + 28, data.data(), 3), 0);
        EXPECT_EQ(r[31], 0xFF) << "nothing written past the record";

        Key k(VexoHalCryptoPartitionUser);
        ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, VexoHalCryptoKeyTypeHmacSha256, 1), VexoHalCryptoStatusOk);
        EXPECT_EQ(k->header.size, 3);
        EXPECT_EQ(k->address, 0x4000u);
        EXPECT_EQ(memcmp(k->data, data.data(), 3), 0);

        // Clearing one bit of the data (all flash can do without an erase) breaks the CRC.
        uint8_t flipped = r[29] & 0xFE;
        ASSERT_NE(flipped, r[29]);
        ASSERT_EQ(vexo_hal_nwp_key_area_write(0x4000 + 29, &flipped, 1), VEXO_HAL_NWP_STATUS_OK);
        EXPECT_EQ(vexo_hal_crypto_storage_read(k.key, VexoHalCryptoKeyTypeHmacSha256, 1), VexoHalCryptoStatusErrorCrc);
        EXPECT_NE(log_text.find("Key CRC32 mismatch"), std::string::npos);
    });
}

TEST(CryptoStorage, WriteOnceLeavesFlashUntouched) {
    run([] {
        ASSERT_EQ(store(VexoHalCryptoPartitionMain, VexoHalCryptoKeyTypeAes128, 5, std::vector<uint8_t>(16, 1)),
                  VexoHalCryptoStatusOk);
        std::vector<uint8_t> before = area();
        EXPECT_EQ(store(VexoHalCryptoPartitionMain, VexoHalCryptoKeyTypeAes128, 5, std::vector<uint8_t>(16, 2)),
                  VexoHalCryptoStatusDuplicate);
        EXPECT_EQ(area(), before);
        EXPECT_NE(log_text.find("Key with type 0 and id 0x00000005 already exists"), std::string::npos);
        // Same id, other type; same type, other partition: both are new keys.
        EXPECT_EQ(store(VexoHalCryptoPartitionMain, VexoHalCryptoKeyTypeAes192, 5, std::vector<uint8_t>(24, 3)),
                  VexoHalCryptoStatusOk);
        EXPECT_EQ(store(VexoHalCryptoPartitionUser, VexoHalCryptoKeyTypeAes128, 5, std::vector<uint8_t>(16, 4)),
                  VexoHalCryptoStatusOk);
    });
}

TEST(CryptoStorage, EmptyPartition) {
    run([] {
        for(VexoHalCryptoPartition p : {VexoHalCryptoPartitionMain, VexoHalCryptoPartitionUser}) {
            Key k(p);
            EXPECT_EQ(vexo_hal_crypto_storage_read(k.key, 8, 0x10), VexoHalCryptoStatusNotFound);
            Key it(p);
            EXPECT_EQ(vexo_hal_crypto_storage_get_next_key(it.key), VexoHalCryptoStatusNotFound);
        }
    });
}

// Records of every size fill a partition to its last byte but one; iteration and find
// reach every one of them, and the next write finds the partition full.
TEST(CryptoStorage, FullPartitionsIterateAndFind) {
    run([] {
        struct Case {
            VexoHalCryptoPartition partition;
            uint32_t capacity;
        };
        for(Case c : {Case{VexoHalCryptoPartitionUser, 4095}, Case{VexoHalCryptoPartitionMain, 16383}}) {
            uint32_t used = 0;
            uint32_t id = 0;
            while(c.capacity - used >= 28 + 996 + 28) {
                ASSERT_EQ(store(c.partition, 13, id, std::vector<uint8_t>(996, uint8_t(id))), VexoHalCryptoStatusOk);
                used += 28 + 996;
                id++;
            }
            uint32_t last = c.capacity - used - 28;
            ASSERT_EQ(store(c.partition, 13, id, std::vector<uint8_t>(last, 0xEE)), VexoHalCryptoStatusOk) << last;
            EXPECT_EQ(store(c.partition, 14, 0, std::vector<uint8_t>(1, 0)), VexoHalCryptoStatusStorageFull);
            EXPECT_EQ(store(c.partition, 14, 0, {}), VexoHalCryptoStatusStorageFull);

            Key it(c.partition);
            uint32_t seen = 0;
            VexoHalCryptoStatus status;
            while((status = vexo_hal_crypto_storage_get_next_key(it.key)) == VexoHalCryptoStatusOk) {
                EXPECT_EQ(it->header.id, seen);
                seen++;
            }
            EXPECT_EQ(seen, id + 1);
            EXPECT_EQ(status, VexoHalCryptoStatusStorageFull);
            Key k(c.partition);
            ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, 13, id), VexoHalCryptoStatusOk);
            EXPECT_EQ(k->header.size, last);
        }
        EXPECT_NE(log_text.find("No free space for key storage"), std::string::npos);
    });
}

// Damage planted on flash: each is logged, the scan never leaves the partition, and the
// records before it stay readable.
TEST(CryptoStorage, DamagedRecordsAreSkippedWithALogLine) {
    run([] {
        ASSERT_EQ(store(VexoHalCryptoPartitionUser, 4, 1, {1, 2, 3}), VexoHalCryptoStatusOk);
        uint32_t after = 0x4000 + 28 + 3;
        // A record claiming 2000 bytes, followed by a good one where that size says.
        plant_header(after, 2000);
        uint32_t next = after + 28 + 2000;
        ASSERT_EQ(store(VexoHalCryptoPartitionUser, 4, 2, {9}), VexoHalCryptoStatusOk);
        Key k(VexoHalCryptoPartitionUser);
        ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, 4, 2), VexoHalCryptoStatusOk);
        EXPECT_EQ(k->address, next);
        EXPECT_EQ(vexo_hal_crypto_storage_read(k.key, 4, 0x99), VexoHalCryptoStatusNotFound);
        EXPECT_NE(log_text.find("has a bad size 2000, skipped"), std::string::npos);
        Key it(VexoHalCryptoPartitionUser);
        std::vector<uint32_t> ids;
        while(vexo_hal_crypto_storage_get_next_key(it.key) == VexoHalCryptoStatusOk) ids.push_back(it->header.id);
        EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

        // A record truncated by the end of the area.
        uint32_t tail = next + 28 + 1;
        plant_header(tail, 0x0FFF);
        log_text.clear();
        EXPECT_EQ(vexo_hal_crypto_storage_read(k.key, 4, 0x99), VexoHalCryptoStatusNotFound);
        EXPECT_EQ(store(VexoHalCryptoPartitionUser, 4, 3, {1}), VexoHalCryptoStatusStorageFull);
        Key it2(VexoHalCryptoPartitionUser);
        int n = 0;
        VexoHalCryptoStatus status;
        while((status = vexo_hal_crypto_storage_get_next_key(it2.key)) == VexoHalCryptoStatusOk) n++;
        EXPECT_EQ(n, 2);
        EXPECT_EQ(status, VexoHalCryptoStatusNotFound);
        EXPECT_NE(log_text.find("runs past the partition"), std::string::npos);
        EXPECT_EQ(log_text.find("Failed to read from NWP flash"), std::string::npos) << "nothing read past the area";

        // Neither a record nor erased space: the scan stops with Fail.
        plant_header(0x0000, 4, 0x12345678);
        Key m;
        EXPECT_EQ(vexo_hal_crypto_storage_read(m.key, 4, 1), VexoHalCryptoStatusFail);
        EXPECT_EQ(store(VexoHalCryptoPartitionMain, 4, 1, {1}), VexoHalCryptoStatusFail);
        EXPECT_NE(log_text.find("no record header"), std::string::npos);
    });
}

TEST(CryptoStorage, WrappedKeysAndSpaceForTheWrappedSize) {
    run([] {
        struct Case {
            uint32_t type;
            uint16_t size;
            uint16_t stored;
        };
        const Case cases[] = {{VexoHalCryptoKeyTypeAes128, 20, 32}, {VexoHalCryptoKeyTypeAes256, 32, 32},
                              {VexoHalCryptoKeyTypeHmacSha256, 3, 16}, {VexoHalCryptoKeyTypeHmacSha1, 32, 48}};
        uint32_t id = 0;
        for(const Case& c : cases) {
            std::vector<uint8_t> plain(c.size, 0x3C);
            ASSERT_EQ(store(VexoHalCryptoPartitionMain, c.type, id, plain, VexoHalCryptoKeyFlagWrap), VexoHalCryptoStatusOk);
            Key k;
            ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, c.type, id), VexoHalCryptoStatusOk);
            EXPECT_EQ(k->header.size, c.stored) << c.type;
            EXPECT_EQ(k->header.flags, uint32_t(VexoHalCryptoKeyFlagWrap));
            EXPECT_NE(memcmp(k->data, plain.data(), c.size), 0) << "stored wrapped";
            id++;
        }
        // 994 bytes fit as they are but not once wrapped (1008).
        EXPECT_EQ(store(VexoHalCryptoPartitionMain, VexoHalCryptoKeyTypeAes128, 50, std::vector<uint8_t>(994, 1),
                        VexoHalCryptoKeyFlagWrap),
                  VexoHalCryptoStatusFail);
    });
}

TEST(CryptoStorage, PublicKeyCsrAndSignatures) {
    run([] {
        Key priv;
        priv.set(VexoHalCryptoKeyTypeEcdsaPriv256, 0x10, 0, PLANTED, 32);
        ASSERT_EQ(vexo_hal_crypto_storage_gen_asymmetric_pub_key(priv.key), VexoHalCryptoStatusOk);
        ASSERT_EQ(vexo_hal_crypto_storage_gen_csr_der_ecdsa256(priv.key, "CN=tamber test,O=Tamber"), VexoHalCryptoStatusOk);
        Key pub;
        ASSERT_EQ(vexo_hal_crypto_storage_read(pub.key, VexoHalCryptoKeyTypeEcdsaPub256, 0x10), VexoHalCryptoStatusOk);
        ASSERT_EQ(pub->header.size, 65);
        EXPECT_EQ(pub->data[0], 0x04);

        // The CSR parses, carries the subject and the same public key, and its signature holds.
        Key csr;
        ASSERT_EQ(vexo_hal_crypto_storage_read(csr.key, VexoHalCryptoKeyTypeCsrDerEcdsa256, 0x10), VexoHalCryptoStatusOk);
        mbedtls_x509_csr parsed;
        mbedtls_x509_csr_init(&parsed);
        ASSERT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr->data, csr->header.size), 0);
        char subject[128];
        ASSERT_GT(mbedtls_x509_dn_gets(subject, sizeof(subject), &parsed.subject), 0);
        EXPECT_STREQ(subject, "CN=tamber test, O=Tamber");
        uint8_t point[65];
        size_t point_size = 0;
        ASSERT_EQ(mbedtls_ecp_point_write_binary(&mbedtls_pk_ec(parsed.pk)->grp, &mbedtls_pk_ec(parsed.pk)->Q,
                                                 MBEDTLS_ECP_PF_UNCOMPRESSED, &point_size, point, sizeof(point)),
                  0);
        EXPECT_EQ(memcmp(point, pub->data, 65), 0);
        mbedtls_x509_csr_free(&parsed);

        // Sign plain and wrapped; both verify against the stored public key; a changed
        // message does not.
        const uint8_t message[130] = {0x20, 0x20, 'T', 'L', 'S'};
        uint8_t wrapped[32];
        vexo_hal_crypto_wrap_key(32, PLANTED, wrapped);
        struct Case {
            const uint8_t* key;
            VexoHalCryptoWrappingMode mode;
        };
        for(Case c : {Case{PLANTED, VexoHalCryptoWrappingModeOff}, Case{wrapped, VexoHalCryptoWrappingModeOn}}) {
            VexoHalCryptoEcdsa* s = vexo_hal_crypto_ecdsa_sign_init(VexoHalCryptoEcdsaModeSha256, c.key, 32, c.mode);
            uint8_t sig[80];
            size_t sig_size = sizeof(sig);
            ASSERT_TRUE(vexo_hal_crypto_ecdsa_sign(s, message, sizeof(message), sig, &sig_size));
            vexo_hal_crypto_ecdsa_deinit(s);
            EXPECT_EQ(sig[0], 0x30) << "DER";
            VexoHalCryptoEcdsa* v = vexo_hal_crypto_ecdsa_verify_init(VexoHalCryptoEcdsaModeSha256, pub->data, 65);
            EXPECT_TRUE(vexo_hal_crypto_ecdsa_verify(v, message, sizeof(message), sig, sig_size));
            uint8_t other[130] = {0x21};
            EXPECT_FALSE(vexo_hal_crypto_ecdsa_verify(v, other, sizeof(other), sig, sig_size));
            vexo_hal_crypto_ecdsa_deinit(v);
        }
        EXPECT_EQ(vexo_hal_crypto_ecdsa_sign_init(VexoHalCryptoEcdsaModeSha256, PLANTED, 31, VexoHalCryptoWrappingModeOff),
                  nullptr);
        EXPECT_NE(log_text.find("Invalid key size"), std::string::npos);

        // A CSR needs an unwrapped P-256 key.
        priv->header.flags = VexoHalCryptoKeyFlagWrap;
        EXPECT_EQ(vexo_hal_crypto_storage_gen_csr_der_ecdsa256(priv.key, "CN=x"), VexoHalCryptoStatusFail);

        // P-224 too.
        Key p224;
        p224.set(VexoHalCryptoKeyTypeEcdsaPriv224, 0x20, 0, PLANTED, 28);
        ASSERT_EQ(vexo_hal_crypto_storage_gen_asymmetric_pub_key(p224.key), VexoHalCryptoStatusOk);
        Key pub224;
        ASSERT_EQ(vexo_hal_crypto_storage_read(pub224.key, VexoHalCryptoKeyTypeEcdsaPub224, 0x20), VexoHalCryptoStatusOk);
        EXPECT_EQ(pub224->header.size, 57);

        std::string hex;
        for(uint8_t b : PLANTED) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", b);
            hex += two;
        }
        EXPECT_EQ(log_text.find(hex.substr(0, 16)), std::string::npos) << "a key byte sequence in the log";
    });
}

TEST(CryptoStorage, RandomBuffer) {
    run([] {
        std::vector<uint8_t> a(1024), b(1024);
        EXPECT_EQ(vexo_hal_crypto_storage_gen_random_buf(a.data(), a.size()), 0);
        EXPECT_EQ(vexo_hal_crypto_storage_gen_random_buf(b.data(), b.size()), 0);
        EXPECT_NE(a, b);
        EXPECT_EQ(vexo_hal_crypto_storage_gen_random_buf(a.data(), 0), 1);
        EXPECT_EQ(vexo_hal_crypto_storage_gen_random_buf(a.data(), 1025), 1);
    });
}

// Headers a power cut leaves behind, planted after a good record: each is stepped over, the
// record before stays readable, and the partition takes new records behind it.
TEST(CryptoStorage, TornHeadersAreSteppedOver) {
    struct Case {
        const char* name;
        uint32_t magic;
        uint16_t size;
        uint32_t next; // offset of the next record from the torn header
    };
    const Case cases[] = {
        {"size torn past the partition, magic erased", 0xFFFFFFFF, 23912, 28},
        {"size torn past a key's capacity, magic erased", 0xFFFFFFFF, 1000, 28},
        {"size torn to the last byte of the partition, magic erased", 0xFFFFFFFF, 0x4000 - 31 - 28 - 28, 28},
        {"size torn but plausible, magic erased", 0xFFFFFFFF, 40, 28 + 40},
        {"magic half programmed, size whole", 0xFFFF4D42, 3, 28 + 3},
    };
    for(const Case& c : cases) {
        run([&] {
            ASSERT_EQ(store(VexoHalCryptoPartitionMain, 4, 1, {1, 2, 3}), VexoHalCryptoStatusOk);
            const uint32_t torn = 28 + 3;
            plant_header(torn, c.size, c.magic);
            ASSERT_EQ(store(VexoHalCryptoPartitionMain, 4, 2, {9, 8}), VexoHalCryptoStatusOk) << c.name;
            Key k;
            ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, 4, 2), VexoHalCryptoStatusOk) << c.name;
            EXPECT_EQ(k->address, torn + c.next) << c.name;
            EXPECT_EQ(vexo_hal_crypto_storage_read(k.key, 4, 1), VexoHalCryptoStatusOk) << c.name;
            Key it;
            std::vector<uint32_t> ids;
            while(vexo_hal_crypto_storage_get_next_key(it.key) == VexoHalCryptoStatusOk) ids.push_back(it->header.id);
            EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2})) << c.name;
            EXPECT_NE(log_text.find("Interrupted record at 0x001f, skipped"), std::string::npos) << c.name;
        });
    }
}

// Power fails at every flash operation of a sequence of writes, each cut torn in many ways:
// each record is then either readable with its bytes, or reported (not found or CRC error),
// the records written before stay, and the storage takes new records after the power is back.
TEST(CryptoStorage, PowerCutDuringWrites) {
    const std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(32, 0x11), std::vector<uint8_t>(700, 0x22),
                                                    std::vector<uint8_t>(5, 0x33)};
    constexpr uint64_t OPERATIONS = 3 * 3; // header, data and magic of each record
    constexpr uint64_t SEEDS = 64;
    run([&] {
        for(uint64_t cut = 1; cut <= OPERATIONS; cut++) {
            for(uint64_t seed = 1; seed <= SEEDS; seed++) {
                SCOPED_TRACE("cut " + std::to_string(cut) + " seed " + std::to_string(seed));
                nwp_flash_area_close();
                FlashSim* flash = nwp_flash_area_get_flash();
                flash_sim_cut_power_after(flash, cut, seed * 977 + cut);
                size_t done = 0;
                for(size_t i = 0; i < keys.size(); i++) {
                    if(store(VexoHalCryptoPartitionMain, 13, uint32_t(i), keys[i]) != VexoHalCryptoStatusOk) break;
                    done++;
                }
                flash_sim_power_on(flash);
                for(size_t i = 0; i < keys.size(); i++) {
                    Key k;
                    VexoHalCryptoStatus s = vexo_hal_crypto_storage_read(k.key, 13, uint32_t(i));
                    if(i < done) {
                        ASSERT_EQ(s, VexoHalCryptoStatusOk) << "key " << i;
                    }
                    if(s == VexoHalCryptoStatusOk) {
                        ASSERT_EQ(k->header.size, keys[i].size());
                        EXPECT_EQ(memcmp(k->data, keys[i].data(), keys[i].size()), 0);
                    } else {
                        EXPECT_TRUE(s == VexoHalCryptoStatusNotFound || s == VexoHalCryptoStatusErrorCrc) << int(s);
                    }
                }
                ASSERT_EQ(store(VexoHalCryptoPartitionMain, 14, 99, {1, 2}), VexoHalCryptoStatusOk);
                Key k;
                ASSERT_EQ(vexo_hal_crypto_storage_read(k.key, 14, 99), VexoHalCryptoStatusOk);
            }
        }
    });
}

} // namespace
