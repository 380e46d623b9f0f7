// A hostile or broken host on the BLE channel (5) of the whole firmware, with the peer central of
// the simulated air (speaking ATT, well-formed or not, to the network processor), on a fresh boot
// per input.
//
// The input is a script: System frames (any command, type and data), Service frames (packs
// well-formed or not, any service index, command, type and result), raw payloads of any size,
// the set-up sequence, confirmations of the firmware's own Update requests, and the peer's
// actions (connect, disconnect, writes on any handle, MTU exchanges, indication confirmations,
// any ATT or SMP PDU, pairing, encryption with good and unknown keys), with waits in between. The host reads everything all the time.
//
// Findings: any report of the crash path, sanitizer report or deadlock on the virtual clock;
// a frame from the firmware on channel 5 that is not a well-formed BLE frame; an error of the
// link; and a channel that no longer answers GetStatus once the script is over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ble/worker/ble_worker_i.h"
#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "host_link/ble_client.h"
#include "kernel/kernel_host.h"
#include "nvm/nvm_testing.h"
#include "nwp/ble_controller.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "vexo/core/record.h"
#include "vexo/kernel/kernel.h"
#include "world/ble_central.h"

namespace {

using namespace host_link;

constexpr size_t INPUT_MAX = 4096;
constexpr uint64_t SCRIPT_TIME_MS = 60000;
constexpr size_t FRAMES_MAX = 300;
// The receive thread may wait up to 600 ms for a busy service (its frame lock, then the queue)
// before it takes the next frame, and a frame or two may already be on their way behind it.
constexpr uint32_t SEND_MS = 5000;
// An indication the peer never confirms holds "BleSrv" for the ATT time-out of 30 s.
constexpr uint32_t PROBE_MS = 35000;

const MediumBleAddress PHONE{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, MEDIUM_BLE_ADDRESS_PUBLIC};
const BtKey PHONE_IRK = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int wifi_stand_in;

using firmware_fuzz::finding;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n);
        for(uint8_t& b : out) b = byte();
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::vector<uint8_t> initial_values(uint16_t index) {
    switch(index) {
    case 0:
        return ble_pack({{0, {'S', 'N'}}, {1, {'H'}}, {2, {'S', 'W'}}});
    case 1:
        return ble_pack({{0, {50}}, {1, {0, 0, 0}}});
    case 2:
        return ble_pack({{0, {0}}, {1, {0}}, {2, {0, 0, 0, 0}}});
    case 3:
        return ble_pack({{0, {0}}, {1, {0}}});
    default:
        return ble_pack({{0, {0, 0, 0, 0}}});
    }
}

struct Host {
    explicit Host(FirmwareTest& firmware) : fw(firmware), transport(firmware.intercom), link(transport), client(link) {
        link.set_frame_observer(
            [this](uint8_t channel, const uint8_t* data, size_t size) { observe(channel, data, size); });
    }

    FirmwareTest& fw;
    PeerTransport transport;
    Link link;
    BleClient client;
    size_t frames_sent = 0;
    std::vector<std::pair<uint16_t, uint8_t>> updates; // the firmware's Update requests: service, index

    // What the firmware sends on the channel must be a well-formed frame of the exact size.
    void observe(uint8_t channel, const uint8_t* data, size_t size) {
        if(channel != IntercomChannelIdBle) return;
        BleFrame frame;
        if(!ble_decode(data, size, frame) || size != BLE_INTERCOM_HEADER_SIZE + frame.data.size())
            finding("a malformed BLE frame from the firmware", fw.log);
        if(frame.source != BleIntercomFrameSourceSystem && frame.source != BleIntercomFrameSourceService)
            finding("a BLE frame of an unknown source from the firmware", fw.log);
        if(frame.is_status_report() && frame.data.size() != sizeof(BleState))
            finding("a status report of the wrong size", fw.log);
        if(frame.source == BleIntercomFrameSourceService && frame.frame_type == BleIntercomFrameTypeRequest &&
           frame.command == BleServiceCommandUpdate) {
            std::vector<BlePackEntry> entries;
            if(!ble_unpack(frame.data, entries)) finding("a malformed pack from the firmware", fw.log);
            for(const auto& entry : entries) updates.emplace_back(frame.service_index, entry.first);
        }
    }

    void check_link() {
        if(link.status() != LinkStatus::Ok)
            finding((std::string("the link failed: ") + link_status_name(link.status())).c_str(), fw.log);
    }

    void read_for(uint32_t ms) {
        const uint64_t end = transport.now_ms() + ms;
        while(transport.now_ms() < end) {
            link.pump(uint32_t(end - transport.now_ms()));
            check_link();
            // Frames are checked as they arrive; the queue need not grow.
            BleFrame frame;
            while(client.receive(frame, 0) == RxStatus::Ok) {
            }
        }
    }

    void send(const std::vector<uint8_t>& payload) {
        if(frames_sent >= FRAMES_MAX) return;
        frames_sent++;
        if(!link.send_frame(IntercomChannelIdBle, payload.data(), payload.size(), SEND_MS)) {
            check_link();
            finding("the firmware took no frame for 5000 ms", fw.log);
        }
    }

    void send(uint8_t source, uint8_t type, uint8_t command, uint16_t index, bool result, std::vector<uint8_t> data) {
        BleFrame frame;
        frame.source = source;
        frame.frame_type = type;
        frame.command = command;
        frame.service_index = index;
        frame.result = result;
        frame.data = std::move(data);
        send(ble_encode(frame));
    }

    // A pack of up to four entries, well-formed in layout; indexes and sizes from the script.
    std::vector<uint8_t> pack(Script& script) {
        std::vector<BlePackEntry> entries;
        for(int n = script.byte() % 5; n > 0; n--) {
            const uint8_t index = script.byte() % 5;
            const size_t size = script.byte() % 7 == 0 ? script.byte() : script.byte() % 6;
            entries.emplace_back(index, script.bytes(size));
        }
        return ble_pack(entries);
    }

    // The phone runs on a party of its own, as a phone is a device of its own: what it waits for
    // (a pairing, the device's answer to its key) never holds up this host, which goes on
    // reading the link meanwhile. Its queue outlives the host: a run may end while it acts.
    void start_phone() {
        phone_actions().clear();
        phone_task() = nullptr;
        tamber_test_party("Phone", [] {
            phone_task() = kernel_task_current();
            for(;;) {
                if(phone_actions().empty()) {
                    uint32_t value = 0;
                    kernel_notify_wait(0, 0, ~0u, &value, KERNEL_WAIT_FOREVER);
                    continue;
                }
                phone_actions().front()();
                phone_actions().pop_front();
            }
        });
    }

    static std::deque<std::function<void()>>& phone_actions() {
        static std::deque<std::function<void()>> actions;
        return actions;
    }

    static KernelTask*& phone_task() {
        static KernelTask* task = nullptr;
        return task;
    }

    // Lets the phone finish what it was asked (each of its waits ends within 30 s), the host
    // reading the link meanwhile: a run never ends with the phone half-way through an action.
    void wait_phone() {
        const uint64_t end = transport.now_ms() + PROBE_MS;
        while(!phone_actions().empty() && transport.now_ms() < end) read_for(50);
    }

    void on_phone(std::function<void()> action) {
        if(phone_actions().size() >= 64) return; // a phone cannot be asked faster than it acts
        phone_actions().push_back(std::move(action));
        if(phone_task()) kernel_notify(phone_task(), 0, 1);
    }

    // The peer central's actions, all decided here from the script and run by the phone.
    void peer(Script& script) {
        switch(script.byte() % 11) {
        case 0:
            on_phone([] {
                (void)ble_central_use_private_address(false);
                (void)ble_central_connect();
            });
            break;
        case 1: // under a new private address
            on_phone([] {
                (void)ble_central_use_private_address(true);
                (void)ble_central_connect();
            });
            break;
        case 2:
            on_phone([] { ble_central_disconnect(); });
            break;
        case 3: { // a write anywhere in the database
            const uint16_t handle = script.byte() % 64;
            const size_t size = script.byte() % 5 == 0 ? script.byte() : script.byte() % 8;
            const std::vector<uint8_t> data = script.bytes(size);
            if(script.byte() % 4 != 0) {
                on_phone([handle, data] { (void)ble_central_write_begin(handle, data); });
            } else {
                on_phone([handle, data] { (void)ble_central_write(handle, data, false); });
            }
            break;
        }
        case 4: { // a subscription on a notified or indicated characteristic's CCCD
            const uint16_t handle = uint16_t(10 + script.byte() % 40);
            const uint8_t bits = uint8_t(script.byte() % 4);
            on_phone([handle, bits] { (void)ble_central_write_begin(handle, {bits, 0}); });
            break;
        }
        case 5: { // an MTU exchange, its answer taken as it comes
            const uint16_t mtu = uint16_t(23 + script.byte() * 2);
            on_phone([mtu] { (void)ble_central_send_att({0x02, uint8_t(mtu), uint8_t(mtu >> 8)}); });
            break;
        }
        case 6:
            on_phone([] { (void)ble_central_confirm(); });
            break;
        case 7:
            on_phone([] { (void)ble_central_pair(); });
            break;
        case 8: { // any ATT PDU, or (length's top bit) any SMP PDU to the device's security manager
            const uint8_t n = script.byte();
            if(n & 0x80) {
                const std::vector<uint8_t> pdu = script.bytes(n % 72);
                on_phone([pdu] {
                    (void)ble_central_send_smp(pdu);
                    (void)ble_central_take_smp();
                });
            } else {
                const std::vector<uint8_t> pdu = script.bytes(n % 24);
                on_phone([pdu] { (void)ble_central_send_att(pdu); });
            }
            break;
        }
        case 9: // encryption with the bond's key, if the central has one
            on_phone([] { (void)ble_central_resume_encryption(); });
            break;
        default: { // a phone with keys the device never gave
            BleCentralBond stale;
            stale.valid = true;
            stale.ltk.fill(script.byte());
            stale.ediv = script.byte();
            stale.rand = {script.byte()};
            on_phone([stale] {
                const BleCentralBond kept = ble_central_bond();
                ble_central_set_bond(stale);
                (void)ble_central_resume_encryption();
                ble_central_set_bond(kept);
            });
            break;
        }
        }
    }

    void play(Script& script) {
        const uint64_t end = transport.now_ms() + SCRIPT_TIME_MS;
        while(!script.empty() && frames_sent < FRAMES_MAX && transport.now_ms() < end) {
            switch(script.byte() % 10) {
            case 0: { // a System frame
                const uint8_t command = script.byte() % 10;
                const uint8_t type = script.byte() % 4;
                send(BleIntercomFrameSourceSystem, type, command, script.byte(), true,
                     script.bytes(script.byte() % 24));
                break;
            }
            case 1: { // a Service frame with a pack
                const uint8_t flags = script.byte();
                const uint16_t index = flags & 0x80 ? script.byte() : uint16_t(script.byte() % 5);
                const uint8_t command = flags & 0x40 ? script.byte() : uint8_t(1 + script.byte() % 3);
                const uint8_t type = flags & 0x20 ? uint8_t(script.byte() % 4) : uint8_t(BleIntercomFrameTypeRequest);
                send(BleIntercomFrameSourceService, type, command, index, !(flags & 0x10), pack(script));
                break;
            }
            case 2: { // any payload, mostly around the header's size
                const uint8_t n = script.byte();
                const size_t size = n & 0x80 ? std::min<size_t>(size_t(n) * 4, INTERCOM_FRAME_DATA_SIZE) : n % 32;
                send(script.bytes(size));
                break;
            }
            case 3: { // the set-up sequence as a host runs it, each step answered before the next
                BleFrame answer;
                send(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, BleCommandInit, 0, true, {});
                (void)client.wait_response(BleCommandInit, answer, 1000);
                for(uint16_t i = 0; i < BleServiceIndexCount; i++) {
                    send(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, BleServiceCommandInit, i, true,
                         initial_values(i));
                    (void)client.wait_service(i, BleServiceCommandInit, BleIntercomFrameTypeResponse, answer, 1000);
                }
                break;
            }
            case 4:
                send(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, BleCommandEnable, 0, true, {});
                break;
            case 5: { // the host takes the peer's last write
                const uint8_t count = uint8_t(1 + script.byte() % 2);
                if(!updates.empty()) {
                    const auto [index, characteristic] = updates.back();
                    updates.pop_back();
                    send(BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, index,
                         true, {count, characteristic});
                }
                break;
            }
            case 6:
            case 7:
                peer(script);
                break;
            case 8: // a long wait (up to about 8 s)
                read_for(uint32_t(script.byte()) * 32);
                break;
            default: // a short wait, around the mailbox's 100 ms
                read_for(script.byte() % 128);
                break;
            }
        }
    }

    // Whatever came before, the channel answers GetStatus: pending indications confirmed,
    // a busy mailbox given its time.
    void probe() {
        const uint64_t end = transport.now_ms() + PROBE_MS;
        while(transport.now_ms() < end) {
            (void)ble_central_confirm();
            send(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, BleCommandGetStatus, 0, true, {});
            BleFrame answer;
            if(client.wait_response(BleCommandGetStatus, answer, 1000)) {
                if(answer.data.size() != sizeof(BleState)) finding("a GetStatus answer of the wrong size", fw.log);
                return;
            }
        }
        finding("the BLE channel no longer answers", fw.log);
    }
};

void provide_wifi_record() {
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++)
        if(strcmp(TAMBER_SERVICES[i].name, "WifiSrv") == 0) return;
    vexo_record_create("wifi", &wifi_stand_in);
}

void run(const uint8_t* data, size_t size) {
    ble_controller_reset();
    ble_central_reset();
    ble_central_set_identity(PHONE, PHONE_IRK);
    ble_central_set_auto_confirm(false);
    ble_worker_testing_reset();
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        provide_wifi_record();
        Host host(fw);
        if(!host.link.sync()) finding("no synchronisation", fw.log);
        std::string error;
        if(!host.client.open(2000, &error)) finding(error.c_str(), fw.log);
        host.start_phone();
        Script script(data, size);
        host.play(script);
        host.wait_phone();
        host.frames_sent = 0;
        host.probe();
        nvm_testing_reset();
    });
    // BLE_FUZZ_LOG=1 shows the firmware's log of each input.
    if(const char* show = getenv("BLE_FUZZ_LOG"); show && *show == '1') fprintf(stderr, "%s\n", firmware.log.c_str());
    if(firmware.log.find("[E][IntercomSrv]") != std::string::npos) finding("the intercom failed", firmware.log);
}

// BLE_FUZZ_SAVE=FILE keeps the input being run: a finding ends the process through the
// firmware's crash path, before the fuzzer could write it out.
void saved_run(const uint8_t* data, size_t size) {
    if(const char* save = getenv("BLE_FUZZ_SAVE"); save && *save) {
        if(FILE* f = fopen(save, "wb")) {
            fwrite(data, 1, size, f);
            fclose(f);
        }
    }
    run(data, size);
}

} // namespace

FIRMWARE_FUZZ_TARGET("ble_fuzz", INPUT_MAX, saved_run)
