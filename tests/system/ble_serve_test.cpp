// `tamber-host ble serve` against the firmware: the host of the five GATT services, its value
// file, the peer's writes printed and confirmed, the user's lines sent as updates, the radio off
// at the end. A peer central acts on the simulated radio between the lines.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ble.h"
#include "ble/service/ble_service.h"
#include "ble/worker/ble_worker_i.h"
#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "host_link/ble_client.h"
#include "nvm/nvm_testing.h"
#include "nwp/ble_controller.h"
#include "vexo/core/record.h"

namespace {

using namespace host_link;

const BleAddress kPhone = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const uint8_t kNordicRx[16] = {0x6E, 0x40, 0x00, 0x02, 0xB5, 0xA3, 0xF3, 0x93,
                               0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
const uint8_t kNordicTx[16] = {0x6E, 0x40, 0x00, 0x03, 0xB5, 0xA3, 0xF3, 0x93,
                               0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
int wifi_stand_in;

void provide_wifi_record() {
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++)
        if(strcmp(TAMBER_SERVICES[i].name, "WifiSrv") == 0) return;
    vexo_record_create("wifi", &wifi_stand_in);
}

std::string example_file() { return std::string(TAMBER_SOURCE_DIR) + "/docs/examples/ble-serve.json"; }

// The user at the keyboard: each step waits for its condition, then may act as the peer and
// type a line (or end the input).
struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
    std::string line;
    bool end = false;
};

class ScriptedInput : public BleServeInput {
 public:
    explicit ScriptedInput(std::vector<Step> steps) : steps_(std::move(steps)) {}
    Poll poll(std::string& line) override {
        // A step whose condition never comes ends the session (about 100 s on the clock).
        if(++polls_ > 2000) {
            ADD_FAILURE() << "step " << next_ << " never became ready";
            return Poll::End;
        }
        if(next_ >= steps_.size()) return Poll::None;
        Step& step = steps_[next_];
        if(step.ready && !step.ready()) return Poll::None;
        next_++;
        if(step.act) step.act();
        if(step.end) return Poll::End;
        if(step.line.empty()) return Poll::None;
        line = step.line + "\n";
        return Poll::Line;
    }
    size_t done() const { return next_; }

 private:
    std::vector<Step> steps_;
    size_t next_ = 0;
    size_t polls_ = 0;
};

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Runs `ble serve` on a fresh firmware with the input; returns what it printed.
std::string serve(FirmwareTest& fw, const BleServeConfig& config, BleServeInput& input, int* status,
                  const volatile sig_atomic_t* stop = nullptr) {
    provide_wifi_record();
    PeerTransport transport(fw.intercom);
    Link link(transport);
    EXPECT_TRUE(link.sync());
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    *status = ble_serve(link, config, input, out, stop);
    fclose(out);
    std::string printed(buffer, size);
    free(buffer);
    return printed;
}

void boot(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host) {
    ble_controller_reset();
    ble_worker_testing_reset();
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        host(fw);
        nvm_testing_reset();
    });
}

TEST(BleServe, HostsTheServicesFromTheFileAndTalksToThePhoneThroughTheNordicUart) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        BleServeConfig config;
        std::string error;
        ASSERT_TRUE(ble_serve_config_load(example_file(), config, &error)) << error;
        uint16_t rx = 0, tx = 0;
        const std::string long_line(300, 'x');
        ScriptedInput input({
            {[] { return ble_controller_state().advertising; },
             [&] {
                 ASSERT_TRUE(ble_controller_peer_connect(kPhone, 0));
                 ble_controller_peer_exchange_mtu(247);
                 rx = ble_controller_find_value_128(kNordicRx);
                 tx = ble_controller_find_value_128(kNordicTx);
                 ASSERT_TRUE(ble_controller_peer_write(rx, {'p', 'i', 'n', 'g'}));
             }, ""},
            // The write is answered once the host confirmed it.
            {[] { return !ble_controller_state().write_results.empty(); }, {}, "hello central"},
            {[&] { return text(ble_controller_value(tx)) == "hello central"; },
             [&] { ASSERT_TRUE(ble_controller_peer_write(uint16_t(tx + 1), {2, 0})); },  // indications on
             long_line},
            // Two indications, each confirmed by the phone before the next goes out.
            {[] { return ble_controller_state().indication_pending; },
             [] { EXPECT_TRUE(ble_controller_peer_confirm_indication()); }, ""},
            {[] { return ble_controller_state().indication_pending; },
             [] { EXPECT_TRUE(ble_controller_peer_confirm_indication()); }, ""},
            {{}, {}, "!Battery Level=0x39"},
            {{}, {}, "!Battery Level=0x3940"},
            {{}, {}, "!Volume=3"},
            {{}, {}, "!HM10 Tx=ok"},
            {{}, {}, "\\!not a command"},
            {[] { return ble_controller_state().indication_pending; },
             [] { EXPECT_TRUE(ble_controller_peer_confirm_indication()); }, ""},
            {{}, {}, "", true},
        });
        int status = -1;
        const std::string printed = serve(fw, config, input, &status);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(input.done(), 12u) << printed;

        EXPECT_TRUE(has(printed, "init: ok\n  Device Information: ready\n  Battery Service: ready\n  Nordic UART: ready\n"
                                 "  HM10 UART: ready\n  Device Events: ready\nname: ok\nenable: ok, Advertising\n"
                                 "serving: "))
            << printed;
        EXPECT_EQ(ble_controller_state().local_name, "Tamber demo");
        EXPECT_EQ(text(ble_controller_value(ble_controller_find(0x2A25))), "TMB-000123") << "from the file";
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Rx <- \"ping\" (70 69 6E 67)\n")) << printed;
        ASSERT_FALSE(ble_controller_state().write_results.empty());
        EXPECT_TRUE(ble_controller_state().write_results[0].accepted);
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Tx -> \"hello central\" (68 65 6C 6C 6F 20 63 65 6E 74 72 61 6C): sent\n"))
            << printed;
        // The long line went out in two pieces, each indicated and confirmed.
        const auto& indications = ble_controller_state().indications;
        ASSERT_EQ(indications.size(), 3u);
        EXPECT_EQ(indications[0].data, std::vector<uint8_t>(237, 'x'));
        EXPECT_EQ(indications[1].data, std::vector<uint8_t>(63, 'x'));
        EXPECT_EQ(text(indications[2].data), "!not a command");
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Tx -> \"" + std::string(237, 'x'))) << printed;
        EXPECT_TRUE(has(printed, "Battery Service: Battery Level -> \"9\" (39): sent\n")) << printed;
        EXPECT_EQ(ble_controller_value(ble_controller_find(0x2A19)), std::vector<uint8_t>{0x39});
        EXPECT_TRUE(has(printed, "not sent: Battery Level takes at most 1 bytes\n"));
        EXPECT_TRUE(has(printed, "not sent: no characteristic \"Volume\"\n"));
        EXPECT_TRUE(has(printed, "HM10 UART: HM10 Tx -> \"ok\" (6F 6B): sent\n"));
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Tx -> \"!not a command\""));
        EXPECT_TRUE(has(printed, "disable: ok\n")) << printed;
        EXPECT_FALSE(ble_controller_state().advertising) << "the radio is left disabled";
    });
}

TEST(BleServe, AStopDisablesThePeripheralAndReportsArePrinted) {
    FirmwareTest firmware;
    boot(firmware, [](FirmwareTest& fw) {
        volatile sig_atomic_t stop = 0;
        ScriptedInput input({
            {[] { return ble_controller_state().advertising; },
             [] { ASSERT_TRUE(ble_controller_peer_connect(kPhone, 0)); }, ""},
            {[] { return ble_controller_state().connected; }, [] { ble_controller_peer_disconnect(); }, ""},
            {[] { return ble_controller_state().advertising; }, [&] { stop = 1; }, ""},
        });
        int status = -1;
        const std::string printed = serve(fw, BleServeConfig{}, input, &status, &stop);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(printed, "report: Advertising (3), peer none\n")) << printed;
        EXPECT_TRUE(has(printed, "interrupted\ndisable: ok\n")) << printed;
        EXPECT_FALSE(ble_controller_state().advertising);
    });
}

TEST(BleServe, TheValueFileAndTheTypedLinesAreChecked) {
    struct Case {
        std::string json;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {R"({"services": {"Nordic UART": {"Uart Tx": "hi"}}})", ""},
        {R"({"name": "x", "services": {}})", ""},
        {R"([1])", "not a JSON object"},
        {R"({"colour": 1})", "unknown key \"colour\""},
        {R"({"services": {"Heart Rate": {"x": 1}}})", "no service \"Heart Rate\""},
        {R"({"services": {"Battery Service": {}}})", "Battery Service: an object of one value or more"},
        {R"({"services": {"Battery Service": {"Level": [1]}}})", "Battery Service: no characteristic \"Level\""},
        {R"({"services": {"Battery Service": {"Battery Level": [256]}}})", "a byte array holds numbers from 0 to 255"},
        {R"({"services": {"Battery Service": {"Battery Level": {"hex": "6"}}}})", "\"hex\" takes pairs of hex digits"},
        {R"({"services": {"Battery Service": {"Battery Level": ""}}})", "Battery Level: 0 bytes"},
        {R"({"services": {"Battery Service": {"Battery Status": [1, 2, 3, 4]}}})", "4 bytes; it takes at most 3"},
        {R"({"services": {"Device Information": {"Serial Number": {"hex": ")" + std::string(482, 'a') + R"("}}}})",
         "241 bytes; it takes at most 240"},
        {R"({"services": {"Device Events": {"Event Flags": 7}}})", "a value is a text"},
    };
    for(const Case& c : cases) {
        BleServeConfig config;
        std::string error;
        const bool ok = ble_serve_config_parse(c.json, config, &error);
        EXPECT_EQ(ok, *c.error == '\0') << c.json << ": " << error;
        if(*c.error) {
            EXPECT_TRUE(has(error, c.error)) << c.json << ": " << error;
        }
    }
    BleServeConfig config;
    std::string error;
    ASSERT_TRUE(ble_serve_config_parse(R"({"services": {"Battery Service": {"Battery Level": {"hex": "2a"}}}})", config,
                                       &error));
    EXPECT_EQ(config.values[BleServiceIndexBattery], (std::vector<BlePackEntry>{{0, {0x2A}}}));
    EXPECT_TRUE(config.values[BleServiceIndexNordicUart].empty()) << "left to the defaults";

    std::vector<BleServeUpdate> updates;
    EXPECT_FALSE(ble_serve_parse_line("\r\n", updates, &error));
    EXPECT_TRUE(error.empty()) << "a blank line is no error";
    EXPECT_FALSE(ble_serve_parse_line("!Uart Cnt", updates, &error));
    EXPECT_FALSE(ble_serve_parse_line("!Uart Cnt=0x1", updates, &error));
    EXPECT_FALSE(ble_serve_parse_line("!Uart Cnt=", updates, &error));
    EXPECT_FALSE(ble_serve_parse_line("!Uart Cnt=0x0102030405", updates, &error)) << "4 bytes at most";
    ASSERT_TRUE(ble_serve_parse_line("!Uart Cnt=0x01020304", updates, &error));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].service, BleServiceIndexNordicUart);
    EXPECT_EQ(updates[0].index, 2);
    EXPECT_EQ(updates[0].value, (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_TRUE(ble_serve_parse_line("!HM10 Tx=" + std::string(250, 'y'), updates, &error));
    ASSERT_EQ(updates.size(), 3u) << "pieces of 100";
    EXPECT_EQ(updates[2].value.size(), 50u);
}

// The host library's picture of the services is the firmware's own.
TEST(BleServe, TheHostsServiceTableIsTheFirmwares) {
    for(uint16_t s = 0; s < BleServiceIndexCount; s++) {
        const BleServiceDescriptor& firmware = *BLE_SERVICE_DESCRIPTORS[s];
        const BleServiceInfo& host = *ble_service_info(s);
        EXPECT_STREQ(host.name, firmware.name);
        ASSERT_EQ(host.count, firmware.char_count) << host.name;
        for(size_t c = 0; c < host.count; c++) {
            const BleCharacteristicDescriptor& f = firmware.char_descriptors[c];
            const BleCharacteristicInfo& h = host.characteristics[c];
            EXPECT_EQ(h.index, f.intercom_index);
            EXPECT_STREQ(h.name, f.name);
            EXPECT_EQ(h.properties, f.char_properties) << h.name;
            EXPECT_EQ(h.max_size, f.initial_data_size) << h.name;
        }
    }
}

} // namespace
