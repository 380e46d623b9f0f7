// The bond in the flash store: save, load and delete across restarts, what a damaged or
// foreign object does at load, power cuts at every flash operation of a save and a delete,
// and address resolution in the radio.
#include "ble/worker/ble_security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nvm/nvm.h"
#include "nvm/nvm_testing.h"
#include "nvm3/nvm3_host.h"
#include "nwp/ble_controller.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace {

int wifi_hub; // stands for the Wi-Fi service's record, which the store waits for

// One boot of the runtime with the storage service up; `body` runs with the store open.
void boot(const std::string& image, const std::function<void(Nvm*)>& body) {
    ASSERT_EQ(nvm3_host_set_image(image.empty() ? nullptr : image.c_str()), Nvm3StatusOk);
    tamber_test_run([&] {
        vexo_record_create("wifi", &wifi_hub);
        VexoThread* hook = vexo_thread_alloc_ex(
            "Hook thread", 2048,
            [](void*) -> int32_t {
                nvm_on_system_start();
                return 0;
            },
            nullptr);
        vexo_thread_start(hook);
        Nvm* nvm = static_cast<Nvm*>(vexo_record_open("nvm"));
        body(nvm);
        vexo_record_close("nvm");
        vexo_thread_join(hook);
        vexo_thread_free(hook);
        nvm_testing_reset();
    });
}

BleSecurityData make_bond(uint8_t seed) {
    BleSecurityData bond{};
    for(size_t i = 0; i < sizeof(bond); i++) reinterpret_cast<uint8_t*>(&bond)[i] = uint8_t(seed + i * 7);
    return bond;
}

bool same(const BleSecurityData& a, const BleSecurityData& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

class BleSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = ::testing::TempDir() + "ble_security_" + std::to_string(getpid()) + ".img";
        unlink(image_.c_str());
        ble_controller_reset();
    }
    void TearDown() override { unlink(image_.c_str()); }
    std::string image_;
};

TEST_F(BleSecurity, SavedBondLoadsAfterARestartAndIsGoneAfterDelete) {
    const BleSecurityData bond = make_bond(1);
    boot(image_, [&](Nvm*) {
        BleSecurityData* data = ble_security_alloc();
        EXPECT_FALSE(ble_security_load_data(data)) << "nothing stored yet";
        EXPECT_FALSE(ble_security_rpa_present(data));
        *data = bond;
        EXPECT_TRUE(ble_security_save_data(data));
        ble_security_free(data);
    });
    boot(image_, [&](Nvm* nvm) {
        BleSecurityData* data = ble_security_alloc();
        EXPECT_TRUE(ble_security_load_data(data));
        EXPECT_TRUE(same(*data, bond));
        EXPECT_TRUE(ble_security_rpa_present(data));
        EXPECT_TRUE(ble_security_delete_data(data));
        EXPECT_FALSE(ble_security_rpa_present(data)) << "the bond in memory is zero after deleting";
        EXPECT_FALSE(nvm_exists(nvm, BLE_SECURITY_NVM_KEY, nullptr));
        ble_security_free(data);
    });
    boot(image_, [&](Nvm*) {
        BleSecurityData* data = ble_security_alloc();
        EXPECT_FALSE(ble_security_load_data(data));
        ble_security_free(data);
    });
}

// What is stored under the bond's key that is not a bond: the device starts without one.
TEST_F(BleSecurity, ForeignObjectsUnderTheKeyLeaveTheDeviceUnbonded) {
    struct Case {
        const char* what;
        std::function<void(Nvm*)> store;
        const char* log;
    };
    const std::vector<uint8_t> short_object(115, 0xAA), long_object(117, 0xAA);
    const Case cases[] = {
        {"missing", [](Nvm*) {}, "Security data missing"},
        {"one byte short",
         [&](Nvm* nvm) { ASSERT_TRUE(nvm_write(nvm, BLE_SECURITY_NVM_KEY, short_object.data(), 115)); },
         "Wrong entity size 115 != 116"},
        {"one byte long", [&](Nvm* nvm) { ASSERT_TRUE(nvm_write(nvm, BLE_SECURITY_NVM_KEY, long_object.data(), 117)); },
         "Wrong entity size 117 != 116"},
        {"a counter (the test tools' use of the key)",
         [](Nvm* nvm) { ASSERT_TRUE(nvm_write_counter(nvm, BLE_SECURITY_NVM_KEY, 7)); }, "Wrong entity size 4 != 116"},
        {"empty", [](Nvm* nvm) { ASSERT_TRUE(nvm_write(nvm, BLE_SECURITY_NVM_KEY, nullptr, 0)); },
         "Wrong entity size 0 != 116"},
    };
    for(const Case& c : cases) {
        std::optional<LogCapture> log;
        boot("", [&](Nvm* nvm) {
            log.emplace();
            c.store(nvm);
            BleSecurityData* data = ble_security_alloc();
            memset(data, 0x55, sizeof(*data));
            EXPECT_FALSE(ble_security_init(data)) << c.what;
            EXPECT_FALSE(ble_security_rpa_present(data)) << c.what;
            ble_security_free(data);
        });
        EXPECT_TRUE(log->contains(c.log)) << c.what << "\n" << log->text();
        EXPECT_TRUE(log->contains("IRK not present")) << c.what;
    }
}

TEST_F(BleSecurity, KeysNeverReachTheLog) {
    std::optional<LogCapture> log;
    BleSecurityData bond{};
    memset(bond.irk.local_irk, 0xA1, 16);
    memset(bond.irk.remote_irk, 0xB2, 16);
    memset(bond.irk.remote_ltk, 0xC3, 16);
    memset(bond.ltk.localltk, 0xD4, 16);
    bond.irk.Identity_addr[0] = 0x11;
    bond.irk.Identity_addr[5] = 0x66;
    boot("", [&](Nvm*) {
        log.emplace();
        ASSERT_TRUE(ble_security_save_data(&bond));
        BleSecurityData* data = ble_security_alloc();
        ASSERT_TRUE(ble_security_load_data(data));
        ble_security_free(data);
    });
    EXPECT_TRUE(log->contains("Identity addr: 66:00:00:00:00:11")) << log->text();
    for(const char* key : {"A1", "B2", "C3", "D4"}) {
        EXPECT_FALSE(log->contains(std::string(key) + ":" + key)) << key << "\n" << log->text();
        EXPECT_FALSE(log->contains(std::string(key) + key)) << key;
    }
}

// A power cut during any flash operation of a save or a delete: after the restart the store
// holds the old bond or the new state, never a mixture, and the store still takes a bond.
TEST_F(BleSecurity, BondSurvivesAPowerCutAtEveryWrite) {
    const BleSecurityData old_bond = make_bond(3), new_bond = make_bond(90);
    enum Operation { Save, Delete };
    // `fillers` bonds, then the old one, then the operation; returns the flash operations it took.
    auto run = [&](Operation operation, uint32_t fillers, uint64_t cut_at, bool* cut) {
        uint64_t operations = 0;
        unlink(image_.c_str());
        boot(image_, [&](Nvm*) {
            for(uint32_t i = 0; i < fillers; i++) {
                BleSecurityData filler = make_bond(uint8_t(i));
                ASSERT_TRUE(ble_security_save_data(&filler));
            }
            BleSecurityData data = old_bond;
            ASSERT_TRUE(ble_security_save_data(&data));
            FlashSim* flash = nvm3_host_get_flash();
            const uint64_t before = flash_sim_get_operation_count(flash);
            if(cut_at) flash_sim_cut_power_after(flash, cut_at, cut_at * 7919);
            if(operation == Save) {
                data = new_bond;
                (void)ble_security_save_data(&data);
            } else {
                (void)ble_security_delete_data(&data);
            }
            *cut = !flash_sim_has_power(flash);
            operations = flash_sim_get_operation_count(flash) - before;
        });
        return operations;
    };
    for(Operation operation : {Save, Delete}) {
        // A few bonds, and enough of them that the operation compacts a page of the store:
        // several flash operations, each a place for a cut.
        uint32_t full = 0;
        uint64_t most = 0;
        bool cut = false;
        for(uint32_t n = 250; n < 420 && most < 3; n++) {
            const uint64_t operations = run(operation, n, 0, &cut);
            if(operations > most) {
                most = operations;
                full = n;
            }
        }
        ASSERT_GE(most, 2u) << "no compaction found for operation " << operation;
        for(uint32_t fillers : {3u, full}) {
            cut = true;
            for(uint64_t at = 1; cut; at++) {
                ASSERT_LT(at, 200u) << "the operation never ended";
                run(operation, fillers, at, &cut);
                boot(image_, [&](Nvm*) {
                    BleSecurityData data{};
                    const bool loaded = ble_security_load_data(&data);
                    if(operation == Save) {
                        ASSERT_TRUE(loaded) << "cut at " << at;
                        EXPECT_TRUE(same(data, old_bond) || same(data, new_bond)) << "cut at " << at;
                        if(!cut) {
                            EXPECT_TRUE(same(data, new_bond));
                        }
                    } else {
                        EXPECT_TRUE(!loaded || same(data, old_bond)) << "cut at " << at;
                        if(!cut) {
                            EXPECT_FALSE(loaded);
                        }
                    }
                    BleSecurityData again = new_bond;
                    EXPECT_TRUE(ble_security_save_data(&again)) << "the store takes a bond after the cut at " << at;
                });
            }
        }
    }
}

TEST_F(BleSecurity, ResolutionOfTheBondedPeerInTheRadio) {
    BleSecurityData bond = make_bond(5);
    boot("", [&](Nvm*) {
        ASSERT_TRUE(ble_security_rpa_init(&bond));
        const BleControllerState& radio = ble_controller_state();
        EXPECT_EQ(0, memcmp(radio.local_irk.data(), bond.irk.local_irk, 16));
        ASSERT_EQ(radio.resolving_list.size(), 1u);
        EXPECT_EQ(0, memcmp(radio.resolving_list[0].identity.data(), bond.irk.Identity_addr, 6));
        EXPECT_EQ(0, memcmp(radio.resolving_list[0].peer_irk.data(), bond.irk.remote_irk, 16));
        EXPECT_TRUE(radio.address_resolution);
        EXPECT_EQ(radio.rpa_timeout_s, 900);
        ASSERT_TRUE(ble_security_rpa_disable());
        EXPECT_TRUE(radio.resolving_list.empty());
        EXPECT_FALSE(radio.address_resolution);
    });
}

// Only the bonded peer gets the bond's key: by its identity address once it gave one, by the
// address it paired from before, and for the key's EDIV and Rand.
TEST_F(BleSecurity, TheBondedPeerIsKnownByItsIdentityAndTheKeysIdentifiers) {
    const uint8_t identity[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const uint8_t paired_from[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x45}; // a private address
    const uint8_t stranger[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const uint8_t zero_rand[8] = {}, rand[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        bool has_identity;
        const uint8_t* address;
        uint16_t ediv;
        const uint8_t* rand;
        bool bonded;
    };
    const Case cases[] = {
        {"identity", true, identity, 0, zero_rand, true},
        {"stranger", true, stranger, 0, zero_rand, false},
        {"the old private address once an identity is known", true, paired_from, 0, zero_rand, false},
        {"another EDIV", true, identity, 0x1234, zero_rand, false},
        {"another Rand", true, identity, 0, rand, false},
        {"no identity: the address paired from", false, paired_from, 0, zero_rand, true},
        {"no identity: a stranger", false, stranger, 0, zero_rand, false},
    };
    for(const Case& c : cases) {
        BleSecurityData bond{};
        memcpy(bond.ltk.dev_addr, paired_from, 6);
        memcpy(bond.irk.dev_addr, paired_from, 6);
        if(c.has_identity) memcpy(bond.irk.Identity_addr, identity, 6);
        EXPECT_EQ(ble_security_is_bonded_peer(&bond, c.address, c.ediv, c.rand), c.bonded) << c.name;
    }
}

TEST_F(BleSecurity, RadioFailuresAreLoggedAndReported) {
    struct Case {
        const char* operation;
        const char* log;
        bool disable; // the failure is in switching resolution off
    };
    const Case cases[] = {
        {"set_irk", "Failed to set IRK: 00004E01", false},
        {"resolvlist", "rsi_ble_resolvlist status: 0x00004e01", false},
        {"resolution", "line 255 -> status: 0x4e01", false},
        {"privacy", "line 263 -> status: 0x4e01", false},
        {"resolution", "line 278 -> status: 0x4e01", true},
        {"resolvlist", "Unable to clear resolvlist 00004E01", true},
    };
    for(const Case& c : cases) {
        std::optional<LogCapture> log;
        BleSecurityData bond = make_bond(9);
        boot("", [&](Nvm*) {
            log.emplace();
            ble_controller_reset();
            ble_controller_fail(c.operation, NWP_BLE_STATUS_INVALID_PARAMETER);
            if(c.disable) {
                EXPECT_FALSE(ble_security_rpa_disable()) << c.log;
            } else {
                EXPECT_FALSE(ble_security_rpa_init(&bond)) << c.log;
            }
        });
        EXPECT_TRUE(log->contains(c.log)) << c.log << "\n" << log->text();
        if(!c.disable) {
            EXPECT_TRUE(log->contains("RPA init failed") || log->contains("Failed to set IRK")) << c.log;
        }
    }
}

} // namespace
