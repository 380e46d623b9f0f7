// The BLE peripheral from the host's side of the link, with the peer central of the simulated
// air speaking ATT to the network processor: the System commands and status reports, the five
// GATT services' frames, pairing and the bond across restarts, and what the channel does with
// malformed frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble.h"
#include "ble/worker/ble_worker_i.h"
#include "bluetooth/smp.h"
#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "host_link/ble_client.h"
#include "nvm/nvm.h"
#include "nvm/nvm_testing.h"
#include "nvm3/nvm3_host.h"
#include "nwp/ble_controller.h"
#include "nwp/crypto_engine.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/record.h"
#include "world/ble_central.h"
#include "world/medium.h"
#include "world/world.h"

namespace {

using namespace host_link;

constexpr uint32_t kAnswerMs = 2000;

const BleAddress kPhone = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const char kPhoneText[] = "66:55:44:33:22:11";
const BtKey kPhoneIrk = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                         0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};
const MediumBleAddress kPhoneIdentity{kPhone, MEDIUM_BLE_ADDRESS_PUBLIC};

int wifi_stand_in;

// The store opens once the Wi-Fi service exists; a firmware without one gets a stand-in.
void provide_wifi_record() {
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++)
        if(strcmp(TAMBER_SERVICES[i].name, "WifiSrv") == 0) return;
    vexo_record_create("wifi", &wifi_stand_in);
}

// The initial values of each service, a valid pack per service.
std::vector<uint8_t> initial_values(uint16_t index) {
    switch(index) {
    case BleServiceIndexDeviceInfo:
        return ble_pack({{0, {'S', 'N', '1'}}, {1, {'H', 'W', '2'}}, {2, {'S', 'W', '3', '.', '1'}}});
    case BleServiceIndexBattery:
        return ble_pack({{0, {100}}, {1, {0, 0, 0}}});
    case BleServiceIndexNordicUart:
        return ble_pack({{0, {0}}, {1, {'h', 'i'}}, {2, {0, 0, 0, 0}}});
    case BleServiceIndexHm10Uart:
        return ble_pack({{0, {0}}, {1, {0}}});
    default:
        return ble_pack({{0, {0, 0, 0, 0}}});
    }
}

// A fresh radio and worker for each boot of the firmware in this process.
void boot(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host,
          const std::function<void()>& before_boot = {}) {
    ble_controller_reset();
    ble_central_reset();
    ble_central_set_identity(kPhoneIdentity, kPhoneIrk);
    ble_worker_testing_reset();
    firmware_test_run(
        firmware,
        [&](FirmwareTest& fw) {
            host(fw);
            nvm_testing_reset(); // the next boot starts the storage service again
        },
        before_boot);
}

// A radio whose filter lets anyone connect while the device is bonded (the firmware advertises
// to its peer only): what then keeps the bond is address resolution and the firmware itself.
void advertise_to_anyone() {
    NwpBleAdvertiseParams open = ble_controller_state().advertise_params;
    open.filter_type = NWP_BLE_ADV_FILTER_ANY;
    open.direct_addr_type = 0;
    memset(open.direct_addr, 0, sizeof open.direct_addr);
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&open), NWP_STATUS_OK);
}

struct BleHost {
    explicit BleHost(FirmwareTest& fw) : firmware(fw), transport(fw.intercom), link(transport), client(link) {
        provide_wifi_record();
        EXPECT_TRUE(link.sync());
        std::string error;
        EXPECT_TRUE(client.open(kAnswerMs, &error)) << error;
    }

    BleFrame command(BleSystemCommand code, const std::vector<uint8_t>& data = {}) {
        BleFrame frame;
        EXPECT_TRUE(client.send_system(code, data));
        EXPECT_TRUE(client.wait_response(code, frame, kAnswerMs)) << "no answer to command " << int(code);
        return frame;
    }

    BleFrame service(uint16_t index, BleServiceCommandEnum code, const std::vector<uint8_t>& data) {
        BleFrame frame;
        EXPECT_TRUE(client.send_service(index, code, data));
        EXPECT_TRUE(client.wait_service(index, code, BleIntercomFrameTypeResponse, frame, kAnswerMs))
            << "no answer from service " << index;
        return frame;
    }

    BleState status() {
        BleState state{};
        EXPECT_TRUE(ble_state_of(command(BleCommandGetStatus), state));
        return state;
    }

    void init_all() {
        command(BleCommandInit);
        for(uint16_t i = 0; i < BleServiceIndexCount; i++)
            EXPECT_TRUE(service(i, BleServiceCommandInit, initial_values(i)).result);
        EXPECT_EQ(status().status, BleServiceStatusReady);
    }

    uint8_t enable() {
        BleFrame answer = command(BleCommandEnable);
        EXPECT_EQ(answer.data.size(), 1u);
        return answer.data.empty() ? 0xFF : answer.data[0];
    }

    // The next status report, if one comes within `ms`.
    bool report(BleState& state, uint32_t ms = kAnswerMs) {
        BleFrame frame;
        if(!client.wait_for([](const BleFrame& f) { return f.is_status_report(); }, frame, ms)) return false;
        EXPECT_TRUE(frame.result);
        return ble_state_of(frame, state);
    }

    // Lets the firmware run for `ms`; frames arriving meanwhile are kept.
    void idle(uint32_t ms) {
        const uint64_t deadline = transport.now_ms() + ms;
        while(transport.now_ms() < deadline) link.pump(uint32_t(deadline - transport.now_ms()));
    }

    bool log_has(const std::string& text, uint32_t ms = 500) {
        return intercom_testing_wait_until([&] { return firmware.log.find(text) != std::string::npos; }, ms);
    }

    // Pairing with key distribution, as a phone bonds.
    void pair() { EXPECT_EQ(ble_central_pair(), BleCentralStatus::Ok); }

    // The phone connects and bonds with the device, which reports it Connected.
    void bond() {
        init_all();
        enable();
        EXPECT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        pair();
        BleState state{};
        EXPECT_TRUE(report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
    }

    // The phone bonds and leaves: the device advertises to it only.
    BleCentralBond bond_and_leave() {
        bond();
        const BleCentralBond bond = ble_central_bond();
        ble_central_disconnect();
        BleState state{};
        EXPECT_TRUE(report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnectable);
        return bond;
    }

    FirmwareTest& firmware;
    PeerTransport transport;
    Link link;
    BleClient client;
};

bool bond_stored() {
    auto* nvm = static_cast<Nvm*>(vexo_record_open("nvm"));
    size_t size = 0;
    bool stored = nvm_exists(nvm, BLE_SECURITY_NVM_KEY, &size) && size == sizeof(BleSecurityData);
    vexo_record_close("nvm");
    return stored;
}

TEST(Ble, ReadyAfterTheLastOfTheFiveServiceInitsInAnyOrder) {
    const std::vector<std::vector<uint16_t>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
    for(const auto& order : orders) {
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            BleHost host(fw);
            BleFrame init = host.command(BleCommandInit, {1, 2, 3});
            EXPECT_EQ(init.data, (std::vector<uint8_t>{1, 2, 3})) << "Init is echoed";
            for(size_t i = 0; i < order.size(); i++) {
                EXPECT_EQ(host.status().status, BleServiceStatusReset) << "before service " << order[i];
                BleFrame answer = host.service(order[i], BleServiceCommandInit, initial_values(order[i]));
                EXPECT_TRUE(answer.result) << order[i];
                EXPECT_TRUE(answer.data.empty()) << std::string(answer.data.begin(), answer.data.end());
            }
            EXPECT_EQ(host.status().status, BleServiceStatusReady);
        });
    }
}

TEST(Ble, AnEmptyServiceInitLeavesTheServiceAndTheDeviceNotReady) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.command(BleCommandInit);
        BleFrame empty = host.service(BleServiceIndexBattery, BleServiceCommandInit, {});
        EXPECT_FALSE(empty.result);
        EXPECT_EQ(std::string(empty.data.begin(), empty.data.end()), "Empty init data");
        for(uint16_t i : {0, 2, 3, 4}) EXPECT_TRUE(host.service(i, BleServiceCommandInit, initial_values(i)).result);
        EXPECT_EQ(host.status().status, BleServiceStatusReset);
        EXPECT_TRUE(host.service(BleServiceIndexBattery, BleServiceCommandInit, initial_values(1)).result);
        EXPECT_EQ(host.status().status, BleServiceStatusReady);
    });
}

TEST(Ble, EnableAdvertisesOpenlyWithoutABond) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        BleState before = host.status();
        EXPECT_EQ(std::string(before.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'));
        EXPECT_EQ(host.enable(), BleServiceStatusAdvertising);
        const BleControllerState& radio = ble_controller_state();
        EXPECT_TRUE(radio.advertising);
        EXPECT_EQ(radio.advertise_params.filter_type, NWP_BLE_ADV_FILTER_ANY);
        EXPECT_EQ(radio.advertise_params.adv_int_min, 0x100);
        EXPECT_EQ(radio.advertise_params.adv_int_max, 0x200);
        const std::vector<uint8_t> expected = {0x02, 0x01, 0x06, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF, 0xFF, 0xFF,
                                               0x03, 0x02, 0x8A, 0x30, 0x06, 0x09, 'N',  'i',  'm',  'b',  'o'};
        EXPECT_EQ(radio.advertise_data, expected);
        EXPECT_EQ(host.status().status, BleServiceStatusAdvertising);
        EXPECT_EQ(host.enable(), BleServiceStatusAdvertising) << "a second Enable changes nothing";
        EXPECT_TRUE(host.log_has("BLE not in Idle state, skip advertise start"));
        EXPECT_EQ(radio.advertising_starts, 1u);
        EXPECT_EQ(host.command(BleCommandDisable).result, true);
        EXPECT_FALSE(radio.advertising);
        EXPECT_EQ(host.status().status, BleServiceStatusReady);
        EXPECT_EQ(host.enable(), BleServiceStatusAdvertising) << "the worker starts again";
        EXPECT_TRUE(radio.advertising);
    });
}

TEST(Ble, DeviceNamesLongerThan14CharactersAreAdvertisedCut) {
    struct Case {
        std::string name;
        std::string advertised;
    };
    const Case cases[] = {
        {"Kitchen", "Kitchen"},
        {"Fourteen chars", "Fourteen chars"},
        {"Fifteen chars!!", "Fifteen cha..."},
        {"Twenty characters!!!", "Twenty char..."},
        {"", ""},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        for(const Case& c : cases) {
            std::vector<uint8_t> text(c.name.begin(), c.name.end());
            text.push_back(0);
            BleFrame answer = host.command(BleCommandSetDeviceName, text);
            EXPECT_TRUE(answer.result);
            EXPECT_EQ(answer.data, text) << "echoed";
            const BleControllerState& radio = ble_controller_state();
            ASSERT_EQ(radio.advertise_data.size(), 17 + c.advertised.size()) << c.name;
            EXPECT_EQ(radio.advertise_data[15], c.advertised.size() + 1) << c.name;
            EXPECT_EQ(std::string(radio.advertise_data.begin() + 17, radio.advertise_data.end()), c.advertised);
            EXPECT_EQ(radio.local_name, c.name);
            EXPECT_TRUE(radio.advertising) << "advertising again after the rename";
        }
    });
}

TEST(Ble, APhonePairsBondsAndComesBackUnderANewPrivateAddress) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        ASSERT_EQ(host.enable(), BleServiceStatusAdvertising);
        ASSERT_EQ(ble_central_connect("Nimbo"), BleCentralStatus::Ok);
        BleState state{};
        EXPECT_FALSE(host.report(state, 500)) << "a connection without pairing is not reported";

        host.pair();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        EXPECT_STREQ(state.remote_device_address, kPhoneText);
        EXPECT_EQ(ble_controller_state().pair_responses, 1u);
        EXPECT_TRUE(bond_stored());
        BleState now = host.status();
        EXPECT_EQ(now.status, BleServiceStatusConnected);
        EXPECT_STREQ(now.remote_device_address, kPhoneText);

        EXPECT_TRUE(ble_central_encrypted());
        ble_central_disconnect();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnectable);
        EXPECT_EQ(std::string(state.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'));
        const BleControllerState& radio = ble_controller_state();
        EXPECT_TRUE(radio.advertising);
        EXPECT_EQ(radio.advertise_params.filter_type, NWP_BLE_ADV_FILTER_ACCEPT_LIST) << "directed to the bond";
        ASSERT_EQ(radio.accept_list.size(), 1u);
        EXPECT_EQ(radio.accept_list[0], kPhone);

        // What the air hears: directed advertising from a private address of the device, aimed
        // at a private address of the phone.
        std::vector<BleCentralAdvertiser> heard = ble_central_scan();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_TRUE(heard[0].directed);
        EXPECT_TRUE(heard[0].for_us);
        EXPECT_TRUE(heard[0].bonded) << "the device's address resolves with the IRK it gave";
        EXPECT_EQ(heard[0].address.type, MEDIUM_BLE_ADDRESS_RANDOM);
        EXPECT_TRUE(rpa_is_resolvable(heard[0].address.bytes));

        // Others: a stranger sees advertising that is not for it; one that connects anyway is
        // kept out by the accept list, and so is a private address that does not resolve.
        const BtKey other_irk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const MediumBleAddress stranger{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, MEDIUM_BLE_ADDRESS_PUBLIC};
        ble_central_set_identity(stranger, other_irk);
        EXPECT_FALSE(ble_central_scan()[0].for_us);
        EXPECT_EQ(ble_central_connect(), BleCentralStatus::Refused);
        const MediumBleCentral rude{nullptr, nullptr, nullptr, nullptr};
        EXPECT_FALSE(medium_ble_connect(&rude, stranger)) << "the accept list keeps others out";
        const MediumBleAddress other_rpa{rpa_generate(other_irk, 77), MEDIUM_BLE_ADDRESS_RANDOM};
        EXPECT_FALSE(medium_ble_connect(&rude, other_rpa)) << "an address that does not resolve";

        ble_central_set_identity(kPhoneIdentity, kPhoneIrk);
        const MediumBleAddress new_rpa = ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok) << "the phone's new address resolves";
        EXPECT_EQ(medium_ble_central_address(), new_rpa);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Ok);
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        EXPECT_STREQ(state.remote_device_address, kPhoneText) << "reported under its identity";
        ASSERT_EQ(radio.ltk_replies.size(), 1u);
        EXPECT_EQ(radio.ltk_replies[0].reply_type, 0x81);
        EXPECT_EQ(radio.ltk_replies[0].ltk, ble_central_bond().ltk);
        EXPECT_TRUE(ble_central_encrypted());

        // The phone lost its keys and pairs again, many times: the one bond is replaced each time.
        for(int i = 0; i < 10; i++) {
            host.pair();
            ASSERT_TRUE(host.report(state)) << "pairing " << i;
            EXPECT_EQ(state.status, BleServiceStatusConnected);
        }
        EXPECT_EQ(radio.resolving_list.size(), 1u);
        EXPECT_FALSE(host.log_has("Failed to save Security", 0));
    });
}

TEST(Ble, AnUnknownCentralAskingForAKeyGetsANegativeReply) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        // A phone that kept keys of a bond the device does not have.
        BleCentralBond stale;
        stale.valid = true;
        stale.ltk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        stale.ediv = 0x1234;
        stale.rand = {1, 2, 3, 4, 5, 6, 7, 8};
        ble_central_set_bond(stale);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Refused);
        EXPECT_FALSE(ble_central_connected()) << "the link fails encryption and goes down";
        EXPECT_EQ(ble_central_disconnect_reason(), MEDIUM_BLE_REASON_KEY_MISSING);
        ASSERT_EQ(ble_controller_state().ltk_replies.size(), 1u);
        EXPECT_EQ(ble_controller_state().ltk_replies[0].reply_type, 0);
        EXPECT_TRUE(host.log_has("Not paired device"));
        BleState state{};
        ASSERT_TRUE(host.report(state)) << "the disconnection";
        EXPECT_EQ(state.status, BleServiceStatusAdvertising) << "never Connected";
        EXPECT_EQ(std::string(state.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'));
    });
}

// A phone whose stored key differs from the device's: both encrypt, the first packet fails its
// check and the link goes down on both sides.
TEST(Ble, AKeyThatDiffersFromTheBondsEndsTheLink) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        host.pair();
        ble_central_disconnect();
        BleState state{};
        ASSERT_TRUE(host.report(state)); // Connected, from the pairing
        ASSERT_TRUE(host.report(state));
        ASSERT_EQ(state.status, BleServiceStatusConnectable);
        BleCentralBond wrong = ble_central_bond();
        wrong.ltk[0] ^= 0xFF;
        ble_central_set_bond(wrong);
        (void)ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Refused);
        EXPECT_FALSE(ble_central_connected());
        EXPECT_EQ(ble_central_disconnect_reason(), MEDIUM_BLE_REASON_MIC_FAILURE);
        EXPECT_FALSE(ble_controller_state().connected);
        EXPECT_TRUE(host.log_has("Disconnected, str_remote_address"));
        EXPECT_TRUE(ble_controller_state().advertising) << "advertising again for the bonded peer";
    });
}

TEST(Ble, ABondedDeviceGivesItsKeyToTheBondedPeerOnly) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        const BleCentralBond bond = host.bond_and_leave();
        BleState state{};
        // A stranger let through, that guessed the key's identifiers and holds some key.
        advertise_to_anyone();
        const MediumBleAddress stranger{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, MEDIUM_BLE_ADDRESS_PUBLIC};
        ble_central_set_identity(stranger, BtKey{1, 2, 3});
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        BleCentralBond guessed = bond;
        guessed.ltk[0] ^= 0xFF;
        ble_central_set_bond(guessed);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Refused);
        ASSERT_EQ(ble_controller_state().ltk_replies.size(), 1u);
        EXPECT_EQ(ble_controller_state().ltk_replies[0].reply_type, 0) << "a negative reply";
        EXPECT_TRUE(host.log_has("LTK request from FF:EE:DD:CC:BB:AA, not the bonded peer"));
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(std::string(state.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'))
            << "no Connected report for a stranger, only the disconnection";

        // The bonded phone asking with other identifiers than its key's gets nothing either.
        ble_central_set_identity(kPhoneIdentity, kPhoneIrk);
        ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        BleCentralBond other = bond;
        other.rand[0] = 9;
        ble_central_set_bond(other);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Refused);
        ASSERT_EQ(ble_controller_state().ltk_replies.size(), 2u);
        EXPECT_EQ(ble_controller_state().ltk_replies[1].reply_type, 0);
        ASSERT_TRUE(host.report(state));
        ble_central_set_bond(bond);
        ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Ok);
        ASSERT_TRUE(host.report(state));
        EXPECT_STREQ(state.remote_device_address, kPhoneText);
        EXPECT_EQ(ble_controller_state().ltk_replies[2].reply_type, 0x81);
    });
}

// What the device's security manager answers a central that pairs in a way it cannot, or out
// of turn: Pairing Failed with the reason, no bond, the link and a later pairing unharmed.
TEST(Ble, PairingTheDeviceCannotHonourFailsWithoutABond) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        struct Case {
            const char* name;
            std::vector<uint8_t> pdu;
            uint8_t reason;
        };
        std::vector<uint8_t> confirm(17, 0x5A);
        confirm[0] = 0x03;
        const Case cases[] = {
            {"legacy pairing", {0x01, 0x03, 0x00, 0x01, 0x10, 0x03, 0x03}, 0x03},   // Authentication Requirements
            {"a 7-octet key", {0x01, 0x03, 0x00, 0x09, 0x07, 0x03, 0x03}, 0x06},    // Encryption Key Size
            {"out-of-band data", {0x01, 0x03, 0x01, 0x09, 0x10, 0x03, 0x03}, 0x02}, // OOB Not Available
            {"a confirm out of turn", confirm, 0x08},                               // Unspecified Reason
            {"an unknown command", {0x20}, 0x07},                                   // Command Not Supported
            {"a request cut short", {0x01, 0x03}, 0x0A},                            // Invalid Parameters
        };
        for(const Case& c : cases) {
            ASSERT_TRUE(ble_central_send_smp(c.pdu)) << c.name;
            host.idle(50); // the firmware answers a well-formed request first
            const std::vector<std::vector<uint8_t>> answers = ble_central_take_smp();
            ASSERT_EQ(answers.size(), 1u) << c.name;
            EXPECT_EQ(answers[0], (std::vector<uint8_t>{0x05, c.reason})) << c.name;
        }
        EXPECT_TRUE(ble_central_connected()) << "the link stays up";
        EXPECT_EQ(ble_controller_state().pair_responses, 1u) << "asked only about the out-of-band request";
        EXPECT_EQ(ble_controller_state().smp_failures, 3u) << "three requests failed; strays are only answered";
        EXPECT_TRUE(host.log_has("rsi_ble_on_smp_failed status: 3"));
        BleState state{};
        EXPECT_FALSE(host.report(state, 500));
        EXPECT_FALSE(bond_stored());

        host.pair();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        EXPECT_TRUE(bond_stored());
    });
}

TEST(Ble, APairingLeftHalfWayEndsAfter30SecondsAndTheNextLinkPairs) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        ASSERT_TRUE(ble_central_send_smp({0x01, 0x01, 0x00, 0x0D, 0x10, 0x03, 0x03}));
        host.idle(100);
        std::vector<std::vector<uint8_t>> answers = ble_central_take_smp();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], (std::vector<uint8_t>{0x02, 0x03, 0x00, 0x0D, 0x10, 0x03, 0x03}))
            << "Pairing Response: no input or output, bonding, MITM asked, Secure Connections, identity keys";
        EXPECT_EQ(ble_controller_state().pair_responses, 1u);

        // The central goes quiet; 30 s after the device's last PDU its security manager is done
        // with this link and ignores what comes after.
        host.idle(30000);
        std::vector<uint8_t> key(65, 0x11);
        key[0] = 0x0C;
        ASSERT_TRUE(ble_central_send_smp(key));
        host.idle(100);
        EXPECT_TRUE(ble_central_take_smp().empty());
        EXPECT_TRUE(host.log_has("rsi_ble_on_smp_failed status: 8"));
        EXPECT_EQ(ble_controller_state().smp_failures, 1u);
        EXPECT_EQ(ble_central_pair(), BleCentralStatus::Timeout) << "no more pairing on this link";
        EXPECT_FALSE(ble_central_connected()) << "the central gave the link up";
        EXPECT_FALSE(bond_stored());

        BleState state{};
        ASSERT_TRUE(host.report(state));
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        host.pair();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
    });
}

TEST(Ble, ForgetPairingOpensAdvertisingAndTheBondIsGoneAcrossARestart) {
    const std::string image = ::testing::TempDir() + "ble_system_" + std::to_string(getpid()) + ".img";
    unlink(image.c_str());
    ASSERT_EQ(nvm3_host_set_image(image.c_str()), Nvm3StatusOk);
    FirmwareTest first, second, third;
    boot(first, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.bond();
    });
    boot(second, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        EXPECT_EQ(host.enable(), BleServiceStatusConnectable) << "the bond was loaded";
        EXPECT_EQ(ble_controller_state().advertise_params.filter_type, NWP_BLE_ADV_FILTER_ACCEPT_LIST);
        EXPECT_EQ(ble_controller_state().resolving_list.size(), 1u);
        BleFrame forget = host.command(BleCommandForgetPairing);
        EXPECT_TRUE(forget.result);
        EXPECT_EQ(ble_controller_state().advertise_params.filter_type, NWP_BLE_ADV_FILTER_ANY);
        EXPECT_TRUE(ble_controller_state().advertising);
        EXPECT_TRUE(ble_controller_state().resolving_list.empty());
        EXPECT_EQ(host.status().status, BleServiceStatusAdvertising);
        EXPECT_FALSE(bond_stored());
    });
    boot(third, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        EXPECT_EQ(host.enable(), BleServiceStatusAdvertising);
        EXPECT_FALSE(bond_stored());
    });
    EXPECT_NE(third.log.find("Security data missing"), std::string::npos);
    (void)nvm3_host_set_image(nullptr);
    unlink(image.c_str());
}

// A bonded device, and centrals that would take its bond: one showing the bonded phone's
// identity address is not even let in (the phone gave its IRK, so it is heard under private
// addresses only), any other that gets a link is refused at its Pairing Request. The bond stays
// the phone's, which comes back as ever.
TEST(BleBond, NoOtherCentralTakesTheBondOver) {
    const BtKey other_irk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const MediumBleAddress stranger{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, MEDIUM_BLE_ADDRESS_PUBLIC};
    struct Case {
        const char* what;
        MediumBleAddress identity;
        BtKey irk;
        bool private_address;
        bool connects;
    };
    const Case cases[] = {
        {"the phone's identity address and IRK", kPhoneIdentity, kPhoneIrk, false, false},
        {"the phone's identity address, another IRK", kPhoneIdentity, other_irk, false, false},
        {"a stranger's public address", stranger, other_irk, false, true},
        {"a stranger's private address", stranger, other_irk, true, true},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        const BleCentralBond bond = host.bond_and_leave();
        BleState state{};
        const BleControllerState& radio = ble_controller_state();
        for(const Case& c : cases) {
            advertise_to_anyone();
            ble_central_set_identity(c.identity, c.irk);
            ble_central_set_bond(BleCentralBond{});
            const MediumBleAddress address = ble_central_use_private_address(c.private_address);
            const uint32_t refused_before = radio.refused_connections;
            const BleCentralStatus connected = ble_central_connect();
            if(!c.connects) {
                EXPECT_EQ(connected, BleCentralStatus::Refused) << c.what;
                EXPECT_EQ(radio.refused_connections, refused_before + 1) << c.what;
                continue;
            }
            ASSERT_EQ(connected, BleCentralStatus::Ok) << c.what;
            EXPECT_EQ(ble_central_pair(), BleCentralStatus::Refused) << c.what;
            EXPECT_EQ(ble_central_pairing_error(), SmpReasonPairingNotSupported) << c.what;
            EXPECT_TRUE(host.log_has("Pairing request from " + ble_central_address_text(address.bytes) +
                                     " refused: bonded to another peer"))
                << c.what;
            EXPECT_FALSE(host.report(state, 200)) << c.what << ": no Connected report";
            ble_central_disconnect();
            ASSERT_TRUE(host.report(state)) << c.what;
            EXPECT_EQ(state.status, BleServiceStatusConnectable) << c.what;
        }
        EXPECT_EQ(radio.pair_responses, 1u) << "only the phone's pairing was answered";
        ASSERT_EQ(radio.resolving_list.size(), 1u);
        EXPECT_EQ(radio.resolving_list[0].peer_irk, kPhoneIrk);

        ble_central_set_identity(kPhoneIdentity, kPhoneIrk);
        ble_central_set_bond(bond);
        ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Ok);
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        EXPECT_STREQ(state.remote_device_address, kPhoneText);
    });
}

// The host forgets the bond while its phone pairs again: however far the pairing had come, none
// of it is kept, so the bond does not come back after the host was told it is gone.
TEST(BleBond, ABondForgottenWhileItsPhonePairsStaysForgotten) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.bond();
        ASSERT_TRUE(bond_stored());
        const size_t pairing_starts = fw.log.size();

        bool paired = false;
        BleState state{};
        tamber_test_party("Phone", [&] {
            (void)ble_central_pair();
            paired = true;
        });
        ASSERT_TRUE(intercom_testing_wait_until(
            [&] { return fw.log.find("BLEWorkerSmpResponse", pairing_starts) != std::string::npos; }, 1000));
        EXPECT_TRUE(host.command(BleCommandForgetPairing).result);
        while(!paired) host.idle(10);
        host.idle(100);

        EXPECT_FALSE(bond_stored());
        EXPECT_EQ(host.status().status, BleServiceStatusConnected) << "the link itself stays";
        ble_central_disconnect();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusAdvertising);
        EXPECT_EQ(ble_controller_state().advertise_params.filter_type, NWP_BLE_ADV_FILTER_ANY);
        ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        EXPECT_EQ(ble_central_resume_encryption(), BleCentralStatus::Refused) << "the device has no key for it";
    });
}

// The controller's keys and nonces come from the crypto engine: the same seed pairs with the
// same keys (runs repeat), another seed with others; the device's IRK is not made from its
// address.
TEST(BleBond, PairingKeysAndTheDeviceIrkComeFromTheCryptoEngine) {
    auto bond_under = [](uint64_t seed) {
        BleCentralBond bond;
        FirmwareTest firmware;
        boot(
            firmware,
            [&](FirmwareTest& fw) {
                BleHost host(fw);
                host.init_all();
                host.enable();
                ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
                host.pair();
                bond = ble_central_bond();
            },
            [seed] { nwp_crypto_engine_set_seed(seed); });
        return bond;
    };
    const BleCentralBond first = bond_under(1);
    const BleCentralBond again = bond_under(1);
    const BleCentralBond other = bond_under(2);
    ASSERT_TRUE(first.valid && again.valid && other.valid);
    EXPECT_EQ(first.ltk, again.ltk);
    EXPECT_EQ(first.peer_irk, again.peer_irk);
    EXPECT_NE(first.ltk, other.ltk);
    EXPECT_NE(first.peer_irk, other.peer_irk) << "the same device address, another IRK";
}

BleCentralCharacteristic find_characteristic(const std::vector<BleCentralService>& services, const char* uuid_text) {
    AttUuid uuid;
    EXPECT_TRUE(att_uuid_parse(uuid_text, &uuid));
    for(const BleCentralService& service : services)
        for(const BleCentralCharacteristic& c : service.characteristics)
            if(c.uuid == uuid) return c;
    ADD_FAILURE() << "no characteristic " << uuid_text;
    return {};
}

// A connected central that discovered the database, and the Nordic UART service's handles.
struct Connected {
    explicit Connected(BleHost& host) {
        host.init_all();
        host.enable();
        EXPECT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        host.idle(10);
        EXPECT_EQ(ble_central_discover(&services), BleCentralStatus::Ok);
        rx = characteristic("6E400002-B5A3-F393-E0A9-E50E24DCCA9E").value_handle;
        tx = characteristic("6E400003-B5A3-F393-E0A9-E50E24DCCA9E").value_handle;
        tx_cccd = characteristic("6E400003-B5A3-F393-E0A9-E50E24DCCA9E").cccd;
        EXPECT_NE(rx, 0);
        EXPECT_NE(tx, 0);
        EXPECT_EQ(tx_cccd, tx + 1);
    }
    BleCentralCharacteristic characteristic(const char* uuid_text) const {
        return find_characteristic(services, uuid_text);
    }
    // The central subscribes to Uart Tx's indications and holds their confirmations back
    // (ble_central_confirm gives each).
    void withhold_confirmations() {
        EXPECT_EQ(ble_central_subscribe(tx_cccd, false, true), BleCentralStatus::Ok);
        ble_central_set_auto_confirm(false);
    }
    // An Update of Uart Tx: "BleSrv" waits for its indication's confirmation.
    static void hold_up_ble_srv(BleHost& host) {
        EXPECT_TRUE(
            host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'z'}}})));
        host.idle(10);
    }
    std::vector<BleCentralService> services;
    uint16_t rx = 0;
    uint16_t tx = 0;
    uint16_t tx_cccd = 0;
};

TEST(BleGatt, DiscoveryFindsTheFiveServicesAndReadsTheirValues) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        std::vector<std::string> names;
        for(const BleCentralService& service : peer.services) names.push_back(ble_central_uuid_name(service.uuid));
        EXPECT_EQ(names, (std::vector<std::string>{"Generic Access", "Generic Attribute", "Device Information",
                                                   "Battery Service", "Nordic UART", "HM10 UART", "Device Events"}));
        ASSERT_EQ(peer.services.size(), 7u);
        const BleCentralService& uart = peer.services[4];
        ASSERT_EQ(uart.characteristics.size(), 3u);
        EXPECT_EQ(uart.characteristics[0].properties, 0x08);
        EXPECT_EQ(uart.characteristics[1].properties, 0x22);
        EXPECT_EQ(uart.characteristics[0].cccd, 0) << "Uart Rx is written, not notified";
        EXPECT_EQ(peer.services.back().end, ble_controller_state().attributes.back().handle);

        struct Read {
            const char* uuid;
            std::vector<uint8_t> value;
        };
        const Read reads[] = {
            {"2A25", {'S', 'N', '1'}},
            {"2A26", {'S', 'W', '3', '.', '1'}},
            {"2A19", {100}},
            {"6E400003-B5A3-F393-E0A9-E50E24DCCA9E", {'h', 'i'}},
            {"2A00", {'N', 'i', 'm', 'b', 'o'}},
            {"2A01", {0xC0, 0x00}},
        };
        for(const Read& r : reads) {
            std::vector<uint8_t> value;
            EXPECT_EQ(ble_central_read(peer.characteristic(r.uuid).value_handle, &value), BleCentralStatus::Ok)
                << r.uuid;
            EXPECT_EQ(value, r.value) << r.uuid;
        }
        std::vector<uint8_t> value;
        EXPECT_EQ(ble_central_read(peer.rx, &value), BleCentralStatus::AttError) << "Uart Rx is not readable";
        EXPECT_EQ(ble_central_att_error(), AttErrorReadNotPermitted);
        EXPECT_EQ(ble_central_read(0x7F, &value), BleCentralStatus::AttError);
        EXPECT_EQ(ble_central_att_error(), AttErrorInvalidHandle);
    });
}

TEST(BleGatt, ALongValueIsReadInPiecesOfTheMtu) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.command(BleCommandInit);
        const std::vector<uint8_t> serial(100, 'S');
        for(uint16_t i = 0; i < BleServiceIndexCount; i++) {
            host.service(i, BleServiceCommandInit,
                         i == BleServiceIndexDeviceInfo ? ble_pack({{0, serial}, {1, {'H'}}, {2, {'W'}}})
                                                        : initial_values(i));
        }
        host.enable();
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        std::vector<uint8_t> value;
        ASSERT_EQ(ble_central_read(ble_controller_find(0x2A25), &value), BleCentralStatus::Ok);
        EXPECT_EQ(value, serial) << "Read, then Read Blob at 22, 44, 66 and 88";
    });
}

TEST(BleGatt, APeerWriteOnUartRxReachesTheHostOnceAndIsAnsweredAfterItsConfirmation) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        ASSERT_EQ(ble_central_write_begin(peer.rx, {'p', 'i', 'n', 'g'}), BleCentralStatus::Ok);
        BleFrame update;
        ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeRequest, update, kAnswerMs));
        EXPECT_TRUE(update.result);
        std::vector<BlePackEntry> entries;
        ASSERT_TRUE(ble_unpack(update.data, entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, 0);
        EXPECT_EQ(entries[0].second, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
        host.idle(500);
        EXPECT_EQ(ble_central_write_end(0), BleCentralStatus::Busy) << "the central waits for the host";
        BleFrame second;
        EXPECT_FALSE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                              BleIntercomFrameTypeRequest, second, 0))
            << "exactly one report";

        ASSERT_TRUE(host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, {1, 0},
                                             BleIntercomFrameTypeResponse));
        EXPECT_EQ(ble_central_write_end(100), BleCentralStatus::Ok) << "the Write Response after the confirmation";

        // A write command reaches the firmware, which only notes it; nothing is answered.
        ASSERT_EQ(ble_central_write(peer.rx, {'c'}, false), BleCentralStatus::Ok);
        EXPECT_TRUE(host.log_has("CMD event"));
        EXPECT_FALSE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                              BleIntercomFrameTypeRequest, second, 200));
    });
}

// Writes answered without the host: by the server (handles it does not have, values it does
// not let be written) or by the firmware (handles it does not own, subscriptions, values that do
// not fit).
TEST(BleGatt, WritesAnsweredWithoutTheHost) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        ASSERT_EQ(ble_central_exchange_mtu(247), BleCentralStatus::Ok);
        const uint16_t battery_level = peer.characteristic("2A19").value_handle;
        const uint16_t service_changed_cccd = peer.characteristic("2A05").cccd;
        ASSERT_NE(service_changed_cccd, 0);
        struct Case {
            const char* what;
            uint16_t handle;
            std::vector<uint8_t> data;
            uint8_t error; // 0: a Write Response
            const char* log;
        };
        const Case cases[] = {
            {"a handle the database does not have", 0x7F, {1}, AttErrorInvalidHandle, nullptr},
            {"a handle the firmware does not own", service_changed_cccd, {2, 0}, 0, "Not found: 0009"},
            {"a read-only value", battery_level, {1}, AttErrorWriteNotPermitted, nullptr},
            {"subscription", peer.tx_cccd, {2, 0}, 0, nullptr},
            {"subscription of one byte", peer.tx_cccd, {2}, AttErrorInvalidAttributeValueLength, nullptr},
            {"empty value", peer.rx, {}, AttErrorInvalidAttributeValueLength, "Write of 0 bytes"},
            {"value one byte too long", peer.rx, std::vector<uint8_t>(238, 7), AttErrorInvalidAttributeValueLength,
             "Write of 238 bytes"},
        };
        for(const Case& c : cases) {
            ASSERT_EQ(ble_central_write_begin(c.handle, c.data), BleCentralStatus::Ok) << c.what;
            const BleCentralStatus answer = ble_central_write_end(10);
            ASSERT_NE(answer, BleCentralStatus::Busy) << c.what << ": answered at once";
            if(c.error) {
                EXPECT_EQ(answer, BleCentralStatus::AttError) << c.what;
                EXPECT_EQ(ble_central_att_error(), c.error) << c.what;
            } else {
                EXPECT_EQ(answer, BleCentralStatus::Ok) << c.what;
            }
            if(c.log) {
                EXPECT_TRUE(host.log_has(c.log)) << c.what;
            }
        }
        BleFrame none;
        EXPECT_FALSE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                              BleIntercomFrameTypeRequest, none, 200))
            << "nothing reached the host";
        EXPECT_TRUE(ble_central_connected());
    });
}

TEST(BleGatt, MalformedAndUnsupportedRequestsGetAnErrorAndTheLinkGoesOn) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        const uint32_t malformed_before = ble_central_malformed();
        // Sent raw: a Read without its handle, a Prepare Write, an unknown request, a command
        // nobody serves, a confirmation of nothing.
        for(const std::vector<uint8_t>& pdu : std::vector<std::vector<uint8_t>>{
                {0x0A, 0x03}, {0x16, 0x03, 0x00, 0x00, 0x00, 1}, {0x30, 1, 2}, {0x72, 1}, {0x1E}})
            EXPECT_TRUE(ble_central_send_att(pdu));
        EXPECT_EQ(ble_controller_state().malformed_pdus, 1u);
        EXPECT_EQ(ble_central_malformed(), malformed_before + 3) << "three error responses to no request of ours";
        std::vector<uint8_t> value;
        EXPECT_EQ(ble_central_read(peer.tx, &value), BleCentralStatus::Ok);
        EXPECT_EQ(value, (std::vector<uint8_t>{'h', 'i'}));
    });
}

TEST(BleGatt, NotificationsFollowTheHostsUpdatesWhileSubscribed) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        const BleCentralCharacteristic level = peer.characteristic("2A19");
        auto update = [&](uint8_t percent) {
            EXPECT_TRUE(
                host.service(BleServiceIndexBattery, BleServiceCommandUpdate, ble_pack({{0, {percent}}})).result);
        };
        update(90);
        EXPECT_TRUE(ble_central_values().empty()) << "not subscribed";
        ASSERT_EQ(ble_central_subscribe(level.cccd, true, false), BleCentralStatus::Ok);
        update(80);
        ASSERT_EQ(ble_central_values().size(), 1u);
        EXPECT_EQ(ble_central_values()[0].handle, level.value_handle);
        EXPECT_EQ(ble_central_values()[0].data, (std::vector<uint8_t>{80}));
        EXPECT_FALSE(ble_central_values()[0].indication);
        std::vector<uint8_t> value;
        EXPECT_EQ(ble_central_read(level.value_handle, &value), BleCentralStatus::Ok);
        EXPECT_EQ(value, (std::vector<uint8_t>{80}));
        ASSERT_EQ(ble_central_subscribe(level.cccd, false, false), BleCentralStatus::Ok);
        update(70);
        EXPECT_EQ(ble_central_values().size(), 1u) << "unsubscribed";
    });
}

TEST(BleGatt, IndicationsGoInChunksOfThePayloadAndEachWaitsForItsConfirmation) {
    struct Case {
        uint16_t mtu;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {100, {97, 97, 43}},
        {247, {237}},
        {23, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 17}},
        {0, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 17}}, // a peer that never exchanges the MTU
    };
    for(const Case& c : cases) {
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            BleHost host(fw);
            Connected peer(host);
            if(c.mtu) {
                ASSERT_EQ(ble_central_exchange_mtu(c.mtu), BleCentralStatus::Ok);
                EXPECT_EQ(ble_central_mtu(), c.mtu);
            }
            ASSERT_EQ(ble_central_subscribe(peer.tx_cccd, false, true), BleCentralStatus::Ok);
            if(c.mtu) {
                EXPECT_TRUE(host.log_has("Max payload size: " + std::to_string(c.mtu - 3)));
            }
            ble_central_set_auto_confirm(false);
            std::vector<uint8_t> value(237);
            for(size_t i = 0; i < value.size(); i++) value[i] = uint8_t(i);
            ASSERT_TRUE(
                host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, value}})));
            std::vector<uint8_t> received;
            for(size_t i = 0; i < c.chunks.size(); i++) {
                host.idle(50);
                const auto& values = ble_central_values();
                ASSERT_EQ(values.size(), i + 1) << "mtu " << c.mtu << ": one chunk at a time";
                EXPECT_EQ(values[i].handle, peer.tx);
                EXPECT_TRUE(values[i].indication);
                EXPECT_EQ(values[i].data.size(), c.chunks[i]) << "mtu " << c.mtu << " chunk " << i;
                received.insert(received.end(), values[i].data.begin(), values[i].data.end());
                BleFrame early;
                EXPECT_FALSE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                                      BleIntercomFrameTypeResponse, early, 0))
                    << "answered before the confirmation of chunk " << i;
                ASSERT_TRUE(ble_central_confirm());
            }
            BleFrame answer;
            ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                                 BleIntercomFrameTypeResponse, answer, kAnswerMs));
            EXPECT_TRUE(answer.result);
            EXPECT_EQ(received, value);
        });
    }
}

// A bonded phone's subscriptions last one connection too: back under a new address with its
// key, it finds every CCCD at 0 and gets no indication until it subscribes again.
TEST(BleGatt, ABondedPhoneComingBackFindsEverySubscriptionEnded) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        host.pair();
        BleState state{};
        ASSERT_TRUE(host.report(state));
        ASSERT_EQ(ble_central_subscribe(peer.tx_cccd, false, true), BleCentralStatus::Ok);
        ble_central_disconnect();
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(std::string(state.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'));
        EXPECT_EQ(state.status, BleServiceStatusConnectable);

        ble_central_use_private_address(true);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        ASSERT_EQ(ble_central_resume_encryption(), BleCentralStatus::Ok);
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        std::vector<uint8_t> cccd;
        ASSERT_EQ(ble_central_read(peer.tx_cccd, &cccd), BleCentralStatus::Ok);
        EXPECT_EQ(cccd, (std::vector<uint8_t>{0, 0}));
        ble_central_clear_values();
        ASSERT_TRUE(
            host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'z'}}})));
        BleFrame answer;
        EXPECT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeResponse, answer, kAnswerMs));
        EXPECT_TRUE(ble_central_values().empty()) << "no indication without a new subscription";
    });
}

TEST(BleGatt, DisconnectionEndsEverySubscriptionAndReleasesWaits) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        ASSERT_EQ(ble_central_subscribe(peer.tx_cccd, false, true), BleCentralStatus::Ok);
        ble_central_set_auto_confirm(false);
        // An indication the peer never confirms, and a write the host never confirms.
        ASSERT_TRUE(
            host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'x'}}})));
        host.idle(50);
        ASSERT_EQ(ble_central_values().size(), 1u);
        ble_central_disconnect();
        host.idle(10);
        BleFrame answer;
        EXPECT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeResponse, answer, kAnswerMs))
            << "the disconnection ended the wait for the confirmation";

        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        host.idle(10);
        ASSERT_TRUE(
            host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'y'}}})));
        EXPECT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeResponse, answer, kAnswerMs));
        EXPECT_EQ(ble_central_values().size(), 1u) << "the new link has no subscription";
        std::vector<uint8_t> value;
        EXPECT_EQ(ble_central_read(peer.tx, &value), BleCentralStatus::Ok);
        EXPECT_EQ(value, (std::vector<uint8_t>{'y'}));

        ASSERT_EQ(ble_central_write_begin(peer.rx, {'a'}), BleCentralStatus::Ok);
        BleFrame update;
        ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeRequest, update, kAnswerMs));
        ble_central_disconnect();
        host.idle(10);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        host.idle(10);
        ASSERT_EQ(ble_central_write_begin(peer.rx, {'b'}), BleCentralStatus::Ok);
        EXPECT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeRequest, update, kAnswerMs))
            << "an unconfirmed write of the old link does not hold up the new one";
    });
}

// An indication nobody confirms holds the host's Update for the ATT time-out at most: then the
// device gives up on the peer.
TEST(BleGatt, AnIndicationNeverConfirmedIsReleasedAfterTheTimeOut) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        ASSERT_EQ(ble_central_subscribe(peer.tx_cccd, false, true), BleCentralStatus::Ok);
        ble_central_set_auto_confirm(false);
        const uint64_t sent = host.transport.now_ms();
        ASSERT_TRUE(
            host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'x'}}})));
        BleFrame answer;
        EXPECT_FALSE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                              BleIntercomFrameTypeResponse, answer, 29000));
        ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeResponse, answer, 2000));
        EXPECT_GE(host.transport.now_ms(), sent + 30000);
        EXPECT_TRUE(host.log_has("Indicate fail"));
        EXPECT_FALSE(ble_central_connected()) << "the device disconnected the peer";
        EXPECT_EQ(ble_central_disconnect_reason(), MEDIUM_BLE_REASON_LOCAL_HOST);
        BleState state{};
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusAdvertising);
    });
}

constexpr const char* kHm10Rx = "0000FFE2-0000-1000-8000-00805F9B34FB";
constexpr const char* kHm10Tx = "0000FFE1-0000-1000-8000-00805F9B34FB";
constexpr const char* kUartTx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

// What the central heard since it last cleared, pieces joined.
std::vector<uint8_t> heard(uint16_t handle, bool indications) {
    std::vector<uint8_t> joined;
    for(const BleCentralValue& v : ble_central_values()) {
        EXPECT_EQ(v.handle, handle);
        EXPECT_EQ(v.indication, indications);
        joined.insert(joined.end(), v.data.begin(), v.data.end());
    }
    return joined;
}

// However an Update goes out (to nobody, notified or indicated piece by piece), the attribute
// holds the whole new value after it, as far as an attribute holds (240 bytes).
TEST(BleGatt, AReadAfterAnUpdateReturnsTheWholeValue) {
    struct Case {
        const char* what;
        uint16_t service;
        uint8_t index;
        const char* uuid;
        size_t size;
        bool notify;
        bool indicate;
    };
    const Case cases[] = {
        {"HM10 Tx, nobody subscribed", BleServiceIndexHm10Uart, 1, kHm10Tx, 100, false, false},
        {"HM10 Tx, notified", BleServiceIndexHm10Uart, 1, kHm10Tx, 100, true, false},
        {"Uart Tx, indicated", BleServiceIndexNordicUart, 1, kUartTx, 237, false, true},
        {"Serial Number, longer than an attribute", BleServiceIndexDeviceInfo, 0, "2A25", 250, false, false},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        host.command(BleCommandInit);
        for(uint16_t i = 0; i < BleServiceIndexCount; i++) {
            host.service(i, BleServiceCommandInit,
                         i == BleServiceIndexDeviceInfo
                             ? ble_pack({{0, std::vector<uint8_t>(250, 'S')}, {1, {'H'}}, {2, {'W'}}})
                             : initial_values(i));
        }
        host.enable();
        const std::vector<uint8_t> unlinked(250, 'u');
        EXPECT_TRUE(host.service(BleServiceIndexDeviceInfo, BleServiceCommandUpdate, ble_pack({{0, unlinked}})).result);
        ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
        std::vector<BleCentralService> services;
        ASSERT_EQ(ble_central_discover(&services), BleCentralStatus::Ok);
        auto find = [&](const char* uuid_text) { return find_characteristic(services, uuid_text); };
        std::vector<uint8_t> value;
        ASSERT_EQ(ble_central_read(find("2A25").value_handle, &value), BleCentralStatus::Ok);
        EXPECT_EQ(value, std::vector<uint8_t>(240, 'u')) << "an Update with nobody connected";

        uint8_t seed = 0;
        for(const Case& c : cases) {
            const BleCentralCharacteristic characteristic = find(c.uuid);
            if(c.notify || c.indicate) {
                ASSERT_EQ(ble_central_subscribe(characteristic.cccd, c.notify, c.indicate), BleCentralStatus::Ok);
            }
            ble_central_clear_values();
            std::vector<uint8_t> sent(c.size);
            for(size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(seed + i);
            seed += 61;
            EXPECT_TRUE(host.service(c.service, BleServiceCommandUpdate, ble_pack({{c.index, sent}})).result) << c.what;
            ASSERT_EQ(ble_central_read(characteristic.value_handle, &value), BleCentralStatus::Ok) << c.what;
            const size_t kept = std::min<size_t>(c.size, NWP_BLE_ATT_VALUE_MAX);
            EXPECT_EQ(value, std::vector<uint8_t>(sent.begin(), sent.begin() + long(kept))) << c.what;
            if(c.notify || c.indicate) {
                EXPECT_EQ(heard(characteristic.value_handle, c.indicate), sent) << c.what;
                EXPECT_EQ(ble_central_values().size(), (c.size + 19) / 20) << c.what << ": pieces of 20 bytes";
                ASSERT_EQ(ble_central_subscribe(characteristic.cccd, false, false), BleCentralStatus::Ok);
            } else {
                EXPECT_TRUE(ble_central_values().empty()) << c.what;
            }
        }
    });
}

// A host value for a characteristic the peer has just written, taken in before the write is
// reported: the report still carries the peer's bytes, the write is answered once the host
// confirms it, and a read returns the later of the two values.
TEST(BleGatt, APeerWriteOvertakenByAHostValueIsStillReportedAndAnswered) {
    const std::vector<uint8_t> written = {'p', 'e', 'e', 'r'};
    const std::vector<uint8_t> host_value = {'h', 'o', 's', 't'};
    struct Case {
        const char* what;
        BleServiceCommandEnum command;
        std::vector<uint8_t> pack;
        std::vector<uint8_t> read_back;
    };
    const Case cases[] = {
        {"an Update of the written characteristic", BleServiceCommandUpdate, ble_pack({{0, host_value}}), host_value},
        {"an Init with new values", BleServiceCommandInit, ble_pack({{0, host_value}, {1, {'t'}}}), host_value},
        {"an Update of the other characteristic", BleServiceCommandUpdate, ble_pack({{1, host_value}}), written},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        const uint16_t rx = peer.characteristic(kHm10Rx).value_handle;
        peer.withhold_confirmations();
        for(const Case& c : cases) {
            // "BleSrv" waits for an indication's confirmation; meanwhile the host's frame and then
            // the peer's write queue up for it, in that order.
            Connected::hold_up_ble_srv(host);
            ASSERT_TRUE(host.client.send_service(BleServiceIndexHm10Uart, c.command, c.pack)) << c.what;
            host.idle(10);
            ASSERT_EQ(ble_central_write_begin(rx, written), BleCentralStatus::Ok) << c.what;
            host.idle(10);
            ASSERT_TRUE(ble_central_confirm()) << c.what;

            BleFrame frame;
            ASSERT_TRUE(host.client.wait_service(BleServiceIndexHm10Uart, c.command, BleIntercomFrameTypeResponse,
                                                 frame, kAnswerMs))
                << c.what;
            EXPECT_TRUE(frame.result) << c.what;
            ASSERT_TRUE(host.client.wait_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                                                 BleIntercomFrameTypeRequest, frame, kAnswerMs))
                << c.what;
            std::vector<BlePackEntry> entries;
            ASSERT_TRUE(ble_unpack(frame.data, entries)) << c.what << ": the write was reported";
            ASSERT_EQ(entries.size(), 1u) << c.what;
            EXPECT_EQ(entries[0], BlePackEntry(0, written)) << c.what;
            EXPECT_EQ(ble_central_write_end(0), BleCentralStatus::Busy) << c.what;
            ASSERT_TRUE(host.client.send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate, {1, 0},
                                                 BleIntercomFrameTypeResponse));
            EXPECT_EQ(ble_central_write_end(100), BleCentralStatus::Ok) << c.what;
            std::vector<uint8_t> value;
            ASSERT_EQ(ble_central_read(rx, &value), BleCentralStatus::Ok) << c.what;
            EXPECT_EQ(value, c.read_back) << c.what;
            ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                                 BleIntercomFrameTypeResponse, frame, kAnswerMs));
        }
    });
}

// An Update whose value does not reach the peer, or not even the radio, is answered with
// result 0 and the reason: the host is never told a value went out that did not.
TEST(BleGatt, AnUpdateThatDoesNotReachThePeerIsAnsweredFalse) {
    struct Case {
        const char* what;
        bool subscribe;
        const char* operation; // of the radio, made to fail
        std::function<void(BleHost&)> meanwhile;
        const char* log;
    };
    const Case cases[] = {
        {"the peer never confirms", true, nullptr, [](BleHost&) {}, "Indicate fail"},
        {"the link drops before the confirmation", true, nullptr,
         [](BleHost& host) {
             host.idle(50);
             ble_central_disconnect();
         },
         "Indicate fail"},
        {"the radio refuses the indication", true, "indicate", [](BleHost&) {}, "Indicate fail 00004E0D"},
        {"the radio refuses the value", false, "set_local", [](BleHost&) {}, "Send fail 00004E0D"},
    };
    for(const Case& c : cases) {
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            BleHost host(fw);
            Connected peer(host);
            if(c.subscribe) {
                ASSERT_EQ(ble_central_subscribe(peer.tx_cccd, false, true), BleCentralStatus::Ok);
            }
            ble_central_set_auto_confirm(false);
            if(c.operation) ble_controller_fail(c.operation, NWP_BLE_STATUS_BUSY);
            ASSERT_TRUE(
                host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, ble_pack({{1, {'x'}}})));
            c.meanwhile(host);
            BleFrame answer;
            ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                                 BleIntercomFrameTypeResponse, answer, 31000))
                << c.what;
            EXPECT_FALSE(answer.result) << c.what;
            EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "Failed to send Uart Tx") << c.what;
            EXPECT_TRUE(host.log_has(c.log)) << c.what;
        });
    }
}

// A subscription asks for what its characteristic offers, by Write Request or Write Command
// alike; anything else is refused (a request is answered Value Not Allowed) and changes nothing.
TEST(BleGatt, SubscriptionsAreCheckedAndTakenFromWriteCommandsToo) {
    struct Case {
        const char* what;
        const char* uuid;
        std::vector<uint8_t> cccd;
        bool request;
        bool taken;
    };
    const Case cases[] = {
        {"indications of a notified value", "2A19", {2, 0}, true, false},
        {"notifications of an indicated value", kUartTx, {1, 0}, true, false},
        {"a reserved bit", "2A19", {5, 0}, true, false},
        {"notifications, by command", "2A19", {1, 0}, false, true},
        {"indications, by command", kUartTx, {2, 0}, false, true},
        {"indications of a notified value, by command", "2A19", {2, 0}, false, false},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        uint8_t level = 50;
        for(const Case& c : cases) {
            const BleCentralCharacteristic characteristic = peer.characteristic(c.uuid);
            const bool battery = characteristic.uuid == att_uuid16(0x2A19);
            if(c.request) {
                const BleCentralStatus answer = ble_central_write(characteristic.cccd, c.cccd);
                if(c.taken) {
                    EXPECT_EQ(answer, BleCentralStatus::Ok) << c.what;
                } else {
                    EXPECT_EQ(answer, BleCentralStatus::AttError) << c.what;
                    EXPECT_EQ(ble_central_att_error(), AttErrorValueNotAllowed) << c.what;
                }
            } else {
                ASSERT_EQ(ble_central_write(characteristic.cccd, c.cccd, false), BleCentralStatus::Ok) << c.what;
                host.idle(10);
            }
            std::vector<uint8_t> cccd;
            ASSERT_EQ(ble_central_read(characteristic.cccd, &cccd), BleCentralStatus::Ok) << c.what;
            EXPECT_EQ(cccd, c.taken ? c.cccd : std::vector<uint8_t>(2, 0)) << c.what;

            ble_central_clear_values();
            const std::vector<uint8_t> value = {level++};
            EXPECT_TRUE(host.service(battery ? BleServiceIndexBattery : BleServiceIndexNordicUart,
                                     BleServiceCommandUpdate, ble_pack({{battery ? 0 : 1, value}}))
                            .result)
                << c.what;
            if(c.taken) {
                EXPECT_EQ(heard(characteristic.value_handle, c.cccd[0] == 2), value) << c.what;
            } else {
                EXPECT_TRUE(ble_central_values().empty()) << c.what;
            }
            ASSERT_EQ(ble_central_subscribe(characteristic.cccd, false, false), BleCentralStatus::Ok);
        }
    });
}

// Advertising that cannot restart after a disconnection leaves the worker in Error, and the
// host is told so; Disable and Enable bring the device back.
TEST(Ble, AdvertisingThatCannotRestartIsReportedAsAnError) {
    for(const bool bonded : {false, true}) {
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            BleHost host(fw);
            host.init_all();
            host.enable();
            ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
            BleState state{};
            if(bonded) {
                host.pair();
                ASSERT_TRUE(host.report(state));
            }
            ble_controller_fail("start_advertising", NWP_BLE_STATUS_BUSY);
            ble_central_disconnect();
            ASSERT_TRUE(host.report(state)) << bonded;
            EXPECT_EQ(state.status, BleServiceStatusError) << bonded;
            EXPECT_EQ(std::string(state.remote_device_address, BLE_ADDRESS_TEXT_SIZE), std::string(18, '\0'));
            EXPECT_EQ(host.status().status, BleServiceStatusError) << bonded;
            EXPECT_EQ(host.enable(), BleServiceStatusError) << bonded << ": the worker is not idle";

            ble_controller_fail("start_advertising", NWP_STATUS_OK);
            EXPECT_TRUE(host.command(BleCommandDisable).result);
            EXPECT_EQ(host.status().status, BleServiceStatusReady);
            EXPECT_EQ(host.enable(), bonded ? BleServiceStatusConnectable : BleServiceStatusAdvertising) << bonded;
            EXPECT_TRUE(ble_controller_state().advertising);
        });
    }
}

// Status reports while "BleSrv" is held up by an indication: none is lost when more come than
// its queue holds, and a Disable that comes meanwhile is answered after them.
TEST(Ble, StatusReportsAreNeitherLostNorDiscarded) {
    struct Case {
        const char* what;
        int pairings;
        bool disable;
    };
    const Case cases[] = {
        {"more reports than the queue holds", 9, false},
        {"a Disable among them", 3, true},
    };
    for(const Case& c : cases) {
        FirmwareTest firmware;
        boot(firmware, [&](FirmwareTest& fw) {
            BleHost host(fw);
            Connected peer(host);
            peer.withhold_confirmations();
            Connected::hold_up_ble_srv(host);
            for(int i = 0; i < c.pairings; i++) ASSERT_EQ(ble_central_pair(), BleCentralStatus::Ok) << c.what << i;
            if(c.disable) {
                ASSERT_TRUE(host.client.send_system(BleCommandDisable));
            }
            host.idle(500);
            ASSERT_TRUE(ble_central_confirm());
            int reports = 0;
            bool disabled = false;
            BleFrame frame;
            while(host.client.receive(frame, 500) == RxStatus::Ok) {
                if(frame.is_status_report()) {
                    EXPECT_FALSE(disabled) << c.what << ": a report after the Disable's answer";
                    BleState state{};
                    ASSERT_TRUE(ble_state_of(frame, state));
                    EXPECT_EQ(state.status, BleServiceStatusConnected) << c.what;
                    reports++;
                } else if(frame.source == BleIntercomFrameSourceSystem && frame.command == BleCommandDisable) {
                    disabled = true;
                }
            }
            EXPECT_EQ(reports, c.pairings) << c.what;
            EXPECT_EQ(disabled, c.disable) << c.what;
            EXPECT_FALSE(host.log_has("Status report lost", 0)) << c.what;
        });
    }
}

// The radio's GATT error event is logged with the status it carries.
TEST(Ble, AGattErrorIsLoggedWithItsStatus) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        ble_controller_gatt_error(0x4A0A, 0x0021, 0x0001);
        EXPECT_TRUE(host.log_has("Status: 4A0A, err: 0001, handle: 0021"));
    });
}

// The device's name as a phone's scan shows it.
TEST(BleGatt, TheAdvertisedNameIsCutTo11CharactersAndDots) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ASSERT_EQ(ble_central_scan().size(), 1u);
        EXPECT_EQ(ble_central_scan()[0].name, "Nimbo");
        EXPECT_EQ(ble_central_scan()[0].interval_min_us, 160000u) << "the firmware's advertising parameters";
        EXPECT_EQ(ble_central_scan()[0].interval_max_us, 320000u);
        const std::string name = "Twenty characters!!!";
        std::vector<uint8_t> text(name.begin(), name.end());
        text.push_back(0);
        EXPECT_TRUE(host.command(BleCommandSetDeviceName, text).result);
        const std::vector<BleCentralAdvertiser> heard = ble_central_scan();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].name, "Twenty char...");
        EXPECT_EQ(heard[0].address.bytes, ble_controller_state().local_address) << "open advertising: public address";
        EXPECT_FALSE(heard[0].directed);
        ASSERT_EQ(ble_central_connect("Twenty char..."), BleCentralStatus::Ok);
        std::vector<BleCentralService> services;
        ASSERT_EQ(ble_central_discover(&services), BleCentralStatus::Ok);
        std::vector<uint8_t> value;
        ASSERT_EQ(ble_central_read(3, &value), BleCentralStatus::Ok);
        EXPECT_EQ(std::string(value.begin(), value.end()), name) << "the Device Name characteristic has it whole";
    });
}

// Long tick of the log line holding `needle`, or -1.
long tick_of(const std::string& log, const std::string& needle) {
    size_t at = log.find(needle);
    if(at == std::string::npos) return -1;
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return strtol(log.c_str() + start, nullptr, 10);
}

TEST(Ble, ASecondSystemFrameWhileOneIsProcessedIsDroppedAfter100ms) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        Connected peer(host);
        peer.withhold_confirmations();
        // "BleSrv" waits for the peer's confirmation of an indication: the next System frame
        // stays in the mailbox, and the one after it finds the mailbox taken.
        Connected::hold_up_ble_srv(host);
        ASSERT_TRUE(host.client.send_system(BleCommandGetStatus));
        host.idle(10);
        const uint64_t sent = host.transport.now_ms();
        ASSERT_TRUE(host.client.send_system(BleCommandGetStatus));
        ASSERT_TRUE(host.log_has("Packet lost!", 1000));
        const long lost = tick_of(fw.log, "Packet lost!");
        EXPECT_GE(lost, long(sent) + 100);
        EXPECT_LE(lost, long(sent) + 102);
        ASSERT_TRUE(ble_central_confirm());
        BleFrame answer;
        EXPECT_TRUE(host.client.wait_response(BleCommandGetStatus, answer, kAnswerMs));
        EXPECT_FALSE(host.client.wait_response(BleCommandGetStatus, answer, 500)) << "the second was dropped";
        EXPECT_EQ(host.status().status, BleServiceStatusAdvertising) << "the channel still works";
    });
}

// Frames the service cannot serve: each is logged and dropped or refused, and the channel
// goes on answering.
TEST(Ble, MalformedFramesAreLoggedAndDroppedNeverAStop) {
    auto frame = [](uint8_t source, uint8_t type, uint8_t command, uint16_t index, std::vector<uint8_t> data,
                    bool result = true) {
        BleFrame f;
        f.source = source;
        f.frame_type = type;
        f.command = command;
        f.service_index = index;
        f.result = result;
        f.data = std::move(data);
        return ble_encode(f);
    };
    auto with_size = [](std::vector<uint8_t> bytes, uint32_t declared) {
        const uint32_t le = ble_wire_le32(declared);
        memcpy(bytes.data() + 8, &le, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        const char* log;
    };
    const Case cases[] = {
        {"empty", {}, "Frame of 0 bytes dropped"},
        {"header one byte short", std::vector<uint8_t>(11, 1), "Frame of 11 bytes dropped"},
        {"500 bytes", frame(1, 1, 4, 0, std::vector<uint8_t>(488)), "Frame of 500 bytes dropped"},
        {"source 0", frame(0, 1, 4, 0, {}), "Malformed frame dropped (source 0"},
        {"type 0", frame(1, 0, 4, 0, {}), "Malformed frame dropped (source 1, type 0"},
        {"size beyond the payload", with_size(frame(1, 1, 7, 0, {'a'}), 2), "size 2 of 1"},
        {"huge size", with_size(frame(2, 1, 1, 1, {}), 0xFFFFFFFF), "Malformed frame dropped"},
        {"service 5", frame(2, 1, 1, 5, initial_values(0)), "Frame for service 5 dropped"},
        {"service 0xFFFF", frame(2, 1, 1, 0xFFFF, initial_values(0)), "Frame for service 65535 dropped"},
        {"command 0", frame(1, 1, 0, 0, {}), "Unknown command 0 dropped"},
        {"command 8", frame(1, 1, 8, 0, {}), "Unknown command 8 dropped"},
        {"SetStatus from the host", frame(1, 1, 5, 0, {}), "Command 5 of type 1 not served"},
        {"type 3", frame(1, 3, 4, 0, {}), "Command 4 of type 3 not served"},
        {"service command 0", frame(2, 1, 0, 2, {1}), "Nordic UART - unknown command 0"},
        {"service command 4", frame(2, 1, 4, 2, {1}), "Nordic UART - unknown command 4"},
        {"update confirmation too short", frame(2, 2, 3, 2, {1}), "Nordic UART - invalid update confirmation"},
        {"update confirmation of index 9", frame(2, 2, 3, 2, {1, 9}), "Nordic UART - invalid update confirmation"},
    };
    FirmwareTest firmware;
    boot(firmware, [&](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        for(const Case& c : cases) {
            ASSERT_TRUE(host.client.send_raw(c.payload)) << c.what;
            EXPECT_TRUE(host.log_has(c.log)) << c.what << "\n"
                                             << fw.log.substr(fw.log.size() > 2000 ? fw.log.size() - 2000 : 0);
            EXPECT_EQ(host.status().status, BleServiceStatusReady) << c.what;
        }
        BleFrame stray;
        EXPECT_FALSE(host.client.wait_for([](const BleFrame& f) { return !f.is_status_report(); }, stray, 200))
            << "no answer to any of them: " << ble_frame_text(stray);
    });
}

// Requests that are well-formed but cannot be served are answered with result false.
TEST(Ble, RequestsThatCannotBeServedAreRefused) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        for(BleSystemCommand code :
            {BleCommandEnable, BleCommandDisable, BleCommandForgetPairing, BleCommandSetDeviceName})
            EXPECT_FALSE(host.command(code, {'x', 0}).result) << "before Init: " << int(code);
        EXPECT_EQ(host.status().status, BleServiceStatusReset) << "GetStatus works before Init";
        BleFrame early = host.service(BleServiceIndexBattery, BleServiceCommandInit, initial_values(1));
        EXPECT_FALSE(early.result) << "a service before Init";
        host.command(BleCommandInit);
        EXPECT_FALSE(host.command(BleCommandInit).result) << "a second Init";
        struct Case {
            const char* what;
            std::vector<uint8_t> pack;
        };
        const Case cases[] = {
            {"index past the service", ble_pack({{3, {1}}})},
            {"empty value", ble_pack({{0, {}}})},
            {"value longer than the characteristic", ble_pack({{1, {1, 2, 3, 4}}})},
            {"entry past the end", {1, 0, 5, 1}},
            {"count past the entries", {2, 0, 1, 50}},
        };
        for(const Case& c : cases) {
            BleFrame answer = host.service(BleServiceIndexBattery, BleServiceCommandInit, c.pack);
            EXPECT_FALSE(answer.result) << c.what;
            EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "Invalid init data") << c.what;
        }
        EXPECT_TRUE(host.service(BleServiceIndexBattery, BleServiceCommandInit, initial_values(1)).result);
        BleFrame update = host.service(BleServiceIndexBattery, BleServiceCommandUpdate, {});
        EXPECT_FALSE(update.result);
        EXPECT_EQ(std::string(update.data.begin(), update.data.end()), "Empty data");
        update = host.service(BleServiceIndexBattery, BleServiceCommandUpdate, ble_pack({{0, {1, 2}}}));
        EXPECT_FALSE(update.result) << "Battery Level holds one byte";
        // A variable value takes the size of its first one.
        EXPECT_TRUE(host.service(BleServiceIndexDeviceInfo, BleServiceCommandInit, initial_values(0)).result);
        update =
            host.service(BleServiceIndexDeviceInfo, BleServiceCommandUpdate, ble_pack({{0, {'S', 'N', '1', '2'}}}));
        EXPECT_FALSE(update.result) << "longer than the serial number's first value";
        update = host.service(BleServiceIndexDeviceInfo, BleServiceCommandUpdate, ble_pack({{0, {'X'}}}));
        EXPECT_TRUE(update.result) << "a shorter one fits";
    });
}

TEST(BleGatt, AtRegistrationAValueIsCutTo240Bytes) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.command(BleCommandInit);
        const std::vector<uint8_t> serial(250, 'S');
        EXPECT_TRUE(
            host.service(BleServiceIndexDeviceInfo, BleServiceCommandInit, ble_pack({{0, serial}, {1, {'H'}}})).result);
        const uint16_t value = ble_controller_find(0x2A25);
        ASSERT_NE(value, 0);
        EXPECT_EQ(ble_controller_value(value), std::vector<uint8_t>(240, 'S'));
        EXPECT_TRUE(ble_controller_value(ble_controller_find(0x2A26)).empty()) << "no value given yet";
    });
}

TEST(BleGatt, RunReportsOnlyWhatThePeerWrote) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        ASSERT_TRUE(host.client.send_service(BleServiceIndexHm10Uart, BleServiceCommandRun, {}));
        BleFrame update;
        ASSERT_TRUE(host.client.wait_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeRequest, update, kAnswerMs));
        EXPECT_TRUE(update.result);
        EXPECT_EQ(update.data, (std::vector<uint8_t>{0})) << "nothing written: char_count 0";
    });
}

// The host tool's steps against the firmware: each printed as it ends, the first refusal ends
// the sequence.
TEST(BleHostTool, StepsRunInOrderAndStopAtTheFirstRefusal) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        provide_wifi_record();
        PeerTransport transport(fw.intercom);
        Link link(transport);
        ASSERT_TRUE(link.sync());
        auto run = [&](const std::vector<std::string>& steps, int* status) {
            char* text = nullptr;
            size_t size = 0;
            FILE* out = open_memstream(&text, &size);
            *status = ble_run(link, steps, out);
            fclose(out);
            std::string printed(text, size);
            free(text);
            return printed;
        };
        int status = 0;
        EXPECT_EQ(run({"status", "enable", "status"}, &status), "status: Reset (0), peer none\nenable: refused\n");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(run({"init", "enable", "name", "Kitchen light", "status"}, &status),
                  "init: ok\n"
                  "  Device Information: ready\n"
                  "  Battery Service: ready\n"
                  "  Nordic UART: ready\n"
                  "  HM10 UART: ready\n"
                  "  Device Events: ready\n"
                  "enable: ok, Advertising\n"
                  "name: ok\n"
                  "status: Advertising (3), peer none\n");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ble_controller_state().local_name, "Kitchen light");
        std::string error;
        EXPECT_FALSE(ble_steps_valid({"name"}, &error));
        EXPECT_EQ(error, "name needs a NAME");
        EXPECT_FALSE(ble_steps_valid({"status", "reboot"}, &error));
        EXPECT_EQ(error, "unknown ble step reboot");
    });
}

} // namespace

namespace {

using nlohmann::json;

// The central's commands of the world control socket, as `tamber-host air central` sends them.
TEST(BleCentralControl, CommandsDriveTheCentralAndLongOnesRunAsJobs) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleHost host(fw);
        host.init_all();
        host.enable();
        ble_central_control_register();
        auto call = [](const json& request) { return json::parse(world_control_dispatch(request.dump())); };
        auto finish = [&](const json& started) {
            EXPECT_TRUE(started.value("ok", false)) << started.dump();
            const json ask = {{"cmd", "central.job"}, {"job", started.value("job", 0)}};
            for(int i = 0; i < 500; i++) {
                json r = call(ask);
                if(!r.value("ok", false) || r.value("done", false)) return r;
                host.idle(10);
            }
            ADD_FAILURE() << "the job never ended";
            return json{};
        };
        json scan = call({{"cmd", "central.scan"}});
        ASSERT_TRUE(scan.value("ok", false));
        ASSERT_EQ(scan["advertisers"].size(), 1u);
        EXPECT_EQ(scan["advertisers"][0]["name"], "Nimbo");
        EXPECT_EQ(scan["advertisers"][0]["type"], "public");

        EXPECT_TRUE(finish(call({{"cmd", "central.connect"}, {"target", "Nimbo"}})).value("ok", false));
        json discovered = finish(call({{"cmd", "central.discover"}}));
        ASSERT_EQ(discovered["services"].size(), 7u);
        EXPECT_EQ(discovered["services"][4]["name"], "Nordic UART");
        EXPECT_EQ(discovered["services"][4]["characteristics"][1]["name"], "Uart Tx");

        json read = finish(call({{"cmd", "central.read"}, {"uuid", "Battery Level"}}));
        EXPECT_EQ(read.value("hex", ""), "64");
        read = finish(call({{"cmd", "central.read"}, {"uuid", "2a26"}}));
        EXPECT_EQ(read.value("hex", ""), "5357332e31") << "SW3.1";

        // A write request: its job ends when the device's host has confirmed it.
        json write = call({{"cmd", "central.write"}, {"uuid", "Uart Rx"}, {"hex", "6869"}});
        ASSERT_TRUE(write.value("ok", false));
        BleFrame update;
        ASSERT_TRUE(host.client.wait_service(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                             BleIntercomFrameTypeRequest, update, kAnswerMs));
        host.idle(100);
        EXPECT_FALSE(call({{"cmd", "central.job"}, {"job", write["job"]}}).value("done", true)) << "waits for the host";
        ASSERT_TRUE(host.client.send_service(BleServiceIndexNordicUart, BleServiceCommandUpdate, {1, 0},
                                             BleIntercomFrameTypeResponse));
        EXPECT_TRUE(finish(write).value("ok", false));

        json refused = finish(call({{"cmd", "central.write"}, {"handle", 0x7F}, {"hex", "01"}}));
        EXPECT_FALSE(refused.value("ok", true));
        EXPECT_EQ(refused.value("error", ""), "ATT error Invalid Handle (0x01)");
        EXPECT_FALSE(call({{"cmd", "central.write"}, {"handle", 3}, {"hex", "0g"}}).value("ok", true));
        EXPECT_FALSE(call({{"cmd", "central.mtu"}, {"mtu", 22}}).value("ok", true));
        EXPECT_FALSE(call({{"cmd", "central.job"}, {"job", 999}}).value("ok", true));

        json subscribed = finish(call({{"cmd", "central.subscribe"}, {"uuid", "Battery Level"}}));
        EXPECT_TRUE(subscribed.value("ok", false));
        EXPECT_TRUE(host.service(BleServiceIndexBattery, BleServiceCommandUpdate, ble_pack({{0, {42}}})).result);
        json values = call({{"cmd", "central.values"}, {"since", 0}});
        ASSERT_EQ(values["values"].size(), 1u);
        EXPECT_EQ(values["values"][0]["hex"], "2a");
        EXPECT_EQ(values["names"][std::to_string(values["values"][0].value("handle", 0))], "Battery Level");

        EXPECT_TRUE(finish(call({{"cmd", "central.pair"}})).value("ok", false));
        json status = call({{"cmd", "central.status"}});
        EXPECT_TRUE(status.value("encrypted", false));
        EXPECT_TRUE(status.value("bonded", false));
        EXPECT_TRUE(finish(call({{"cmd", "central.disconnect"}})).value("ok", false));
        BleState state{};
        ASSERT_TRUE(host.report(state)); // Connected, from the pairing
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnectable);
        // Back to the bonded device: a new private address and the stored key.
        json again = finish(call({{"cmd", "central.connect"}}));
        EXPECT_TRUE(again.value("private", false));
        EXPECT_TRUE(again.value("encrypted", false));
        ASSERT_TRUE(host.report(state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
    });
}

} // namespace
