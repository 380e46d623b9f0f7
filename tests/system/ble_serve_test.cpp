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
#include "world/ble_central.h"

namespace {

using namespace host_link;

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

// The Nordic UART service's handles as the central discovered them.
struct Uart {
    uint16_t rx = 0, tx = 0, tx_cccd = 0;
};

Uart discover() {
    std::vector<BleCentralService> services;
    EXPECT_EQ(ble_central_discover(&services), BleCentralStatus::Ok);
    Uart uart;
    AttUuid rx, tx;
    EXPECT_TRUE(att_uuid_parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E", &rx));
    EXPECT_TRUE(att_uuid_parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E", &tx));
    for(const BleCentralService& service : services) {
        for(const BleCentralCharacteristic& c : service.characteristics) {
            if(c.uuid == rx) uart.rx = c.value_handle;
            if(c.uuid == tx) {
                uart.tx = c.value_handle;
                uart.tx_cccd = c.cccd;
            }
        }
    }
    EXPECT_NE(uart.rx, 0);
    EXPECT_NE(uart.tx_cccd, 0);
    return uart;
}

std::vector<std::string> indications() {
    std::vector<std::string> out;
    for(const BleCentralValue& value : ble_central_values()) {
        if(value.indication) out.push_back(std::string(value.data.begin(), value.data.end()));
    }
    return out;
}

void boot(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host) {
    ble_controller_reset();
    ble_central_reset();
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
        Uart uart;
        const std::string long_line(300, 'x');
        // The phone: connects, discovers, writes "ping" on Uart Rx; its write is answered once
        // the host confirmed it. Indications are confirmed as they arrive.
        ScriptedInput input({
            {[] { return ble_controller_state().advertising; },
             [&] {
                 ASSERT_EQ(ble_central_connect("Tamber demo"), BleCentralStatus::Ok);
                 ASSERT_EQ(ble_central_exchange_mtu(247), BleCentralStatus::Ok);
                 uart = discover();
                 ASSERT_EQ(ble_central_write_begin(uart.rx, {'p', 'i', 'n', 'g'}), BleCentralStatus::Ok);
             }, ""},
            {[] { return ble_central_write_end(0) == BleCentralStatus::Ok; }, {}, "hello central"},
            {[&] { return text(ble_controller_value(uart.tx)) == "hello central"; },
             [&] { ASSERT_EQ(ble_central_subscribe(uart.tx_cccd, false, true), BleCentralStatus::Ok); },
             long_line},
            {[] { return indications().size() == 2; }, {}, ""},
            {{}, {}, "!Battery Level=0x39"},
            {{}, {}, "!Battery Level=0x3940"},
            {{}, {}, "!Volume=3"},
            {{}, {}, "!HM10 Tx=ok"},
            {{}, {}, "\\!not a command"},
            {[] { return indications().size() == 3; }, {}, ""},
            {{}, {}, "", true},
        });
        int status = -1;
        const std::string printed = serve(fw, config, input, &status);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(input.done(), 11u) << printed;

        EXPECT_TRUE(has(printed, "init: ok\n  Device Information: ready\n  Battery Service: ready\n  Nordic UART: ready\n"
                                 "  HM10 UART: ready\n  Device Events: ready\nname: ok\nenable: ok, Advertising\n"
                                 "serving: "))
            << printed;
        EXPECT_EQ(ble_controller_state().local_name, "Tamber demo");
        EXPECT_EQ(text(ble_controller_value(ble_controller_find(0x2A25))), "TMB-000123") << "from the file";
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Rx <- \"ping\" (70 69 6E 67)\n")) << printed;
        EXPECT_TRUE(has(printed, "Nordic UART: Uart Tx -> \"hello central\" (68 65 6C 6C 6F 20 63 65 6E 74 72 61 6C): sent\n"))
            << printed;
        // The long line went out in two pieces, each indicated and confirmed.
        EXPECT_EQ(indications(), (std::vector<std::string>{std::string(237, 'x'), std::string(63, 'x'), "!not a command"}));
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
             [] {
                 ASSERT_EQ(ble_central_connect(), BleCentralStatus::Ok);
                 ASSERT_EQ(ble_central_pair(), BleCentralStatus::Ok);
             }, ""},
            {[] { return ble_controller_state().connected; }, [] { ble_central_disconnect(); }, ""},
            {[] { return ble_controller_state().advertising; }, [&] { stop = 1; }, ""},
        });
        int status = -1;
        const std::string printed = serve(fw, BleServeConfig{}, input, &status, &stop);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(printed, "report: Connected (5), peer 66:55:44:33:22:11\n")) << printed;
        EXPECT_TRUE(has(printed, "report: Connectable (4), peer none\n")) << printed;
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
