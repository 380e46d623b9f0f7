// A hostile or broken host on the intercom of the whole firmware, on a fresh boot per input.
//
// The simulated host synchronises, then plays the input as a script of host actions: frames
// with a valid check on any channel id (0 to 255) and of any size, ready markers, messages of
// the remote shell with any status byte and length, typed commands, bursts and waits. It reads
// everything the firmware sends, all the time, so the firmware is never held back by flow
// control. Afterwards it opens a fresh remote shell and expects an answer.
//
// Findings: any report of the crash path, sanitizer report, deadlock on the virtual clock, a
// malformed or invalid frame from the firmware, an error of the link on either end, or a
// shell that no longer answers. (Whether a dropped frame was logged is not one: "log error"
// typed by the script hides warnings for a while.)
//
// Left out on purpose, because the firmware stops there by design: invalid frames (the system
// stops through the watchdog), more terminal input than the shell service buffers (its receive
// callback holds up reception until the watchdog stops the system), a host that stops reading
// (the firmware gives up sending), and the "crash" command. The script never types the letter
// 'a' or Tab (completion), so no line can name that command.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "nvm/nvm_testing.h"
#include "cli_intercom/wire.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "vexo/core/check.h"
#include "vexo/kernel/kernel.h"

namespace {

using namespace host_link;

constexpr size_t INPUT_MAX = 8192;
constexpr uint64_t SCRIPT_TIME_MS = 5000;
constexpr size_t FRAMES_MAX = 400;
// The firmware's output that a script may cause: beyond it the script ends early, so that each
// input stays fast. A report of "top" scans every thread's stack, the costliest of them.
constexpr uint64_t FRAMES_IN_MAX = 3000;
constexpr size_t TOP_REPORTS_MAX = 8;
// Terminal bytes the shell service always has room for: its receive stream holds 4096.
constexpr size_t TERMINAL_BUDGET = 4000;
constexpr const char PROBE[] = "\x03" "echo alive\r";
// Longest time the shell service may legitimately need to end a connection: a data message
// that waits out its 2000 ms send time-out, then the worker's poll and its Disconnect.
constexpr uint32_t DISCONNECT_MS = 2500;

const char* const WORDS[] = {
    "help\r", "?\r", "echo hello\r", "echo\r", "uptime\r", "free\r", "free_blocks\r", "top 0\r", "top 1\r",
    "top\r", "log\r", "log debug\r", "log error\r", "log ?\r", "exit\r", "\r", "\x03", "\x04", "\x1b[A",
    "\x1b[B", "\x1b[D", "\x1b[1;5D", "\x1b[1;5C", "\x1b[H", "\x1b[F", "\x7f", "\x08", "\x0c", "\x17", "\x1b",
};

using firmware_fuzz::finding;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() {
        const uint8_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    // Up to n bytes of the input; the rest of a short input is zeros.
    void bytes(uint8_t* out, size_t n) {
        for(size_t i = 0; i < n; i++) out[i] = byte();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Typed bytes never spell "crash" (see the top of the file).
void keep_harmless(uint8_t* terminal_bytes, size_t n) {
    for(size_t i = 0; i < n; i++) {
        if(terminal_bytes[i] == 'a') terminal_bytes[i] = 'A';
        if(terminal_bytes[i] == '\t') terminal_bytes[i] = ' ';
    }
}

struct Host {
    explicit Host(FirmwareTest& firmware) : fw(firmware), transport(firmware.intercom), link(transport, LinkConfig{0}) {
        link.set_frame_observer([this](uint8_t channel, const uint8_t* data, size_t size) { observe(channel, data, size); });
    }

    FirmwareTest& fw;
    PeerTransport transport;
    Link link;
    std::string terminal;   // every terminal byte the firmware sent
    size_t disconnects = 0; // Disconnect messages from the firmware
    size_t top_reports = 0;
    size_t frames_sent = 0;
    size_t budget = TERMINAL_BUDGET - 3 * (sizeof(PROBE) - 1); // the probe's share is added back for it
    std::vector<uint8_t> last_channel_and_payload;

    // What the firmware sends must itself be well-formed.
    void observe(uint8_t channel, const uint8_t* data, size_t size) {
        if(channel == IntercomChannelIdMeta) {
            if(size != sizeof(IntercomMetaFrame) || data[0] != IntercomMetaTypeChannelReady ||
               !intercom_channel_is_data(data[1])) {
                finding("malformed ready marker from the firmware", fw.log);
            }
            return;
        }
        if(channel >= IntercomChannelIdMax) finding("frame on an unknown channel from the firmware", fw.log);
        if(channel != IntercomChannelIdCli) return;
        CliIntercomMessageType type;
        size_t length;
        if(size == 0) finding("empty shell message from the firmware", fw.log);
        type = cli_intercom_wire_type(data[0]);
        length = cli_intercom_wire_length(data[0]);
        if(size != length + 1) finding("shell message size does not match its status byte", fw.log);
        if(type == CliIntercomMessageTypeData && length > 0) {
            const size_t from = terminal.size() < 3 ? 0 : terminal.size() - 3;
            terminal.append(reinterpret_cast<const char*>(data + 1), length);
            for(size_t at = terminal.find("%CPU", from); at != std::string::npos; at = terminal.find("%CPU", at + 1)) {
                top_reports++;
            }
        } else if(type == CliIntercomMessageTypeDisconnect && length == 0) {
            disconnects++;
        } else {
            finding("shell message of a type or length the firmware never sends", fw.log);
        }
    }

    bool saturated() const {
        return link.stats().frames_received > FRAMES_IN_MAX || top_reports > TOP_REPORTS_MAX;
    }

    void check_link() {
        if(link.status() != LinkStatus::Ok) {
            finding((std::string("host end of the link failed: ") + link_status_name(link.status())).c_str(), fw.log);
        }
    }

    // Reads for `ms` of virtual time (less once the script has caused enough output).
    void read_for(uint32_t ms, bool bounded = true) {
        const uint64_t end = transport.now_ms() + ms;
        while(transport.now_ms() < end && !(bounded && saturated())) {
            link.pump(uint32_t(end - transport.now_ms()));
            check_link();
        }
    }

    bool read_until(const std::string& needle, size_t from, uint32_t ms) {
        const uint64_t end = transport.now_ms() + ms;
        while(terminal.find(needle, from) == std::string::npos) {
            if(transport.now_ms() >= end) return false;
            link.pump(uint32_t(end - transport.now_ms()));
            check_link();
        }
        return true;
    }

    void send(uint8_t channel, const uint8_t* data, size_t size) {
        if(frames_sent >= FRAMES_MAX) return;
        if(channel == IntercomChannelIdCli && size > 0) {
            CliIntercomMessageType type;
            size_t length;
            type = cli_intercom_wire_type(data[0]);
            length = cli_intercom_wire_length(data[0]);
            if(type == CliIntercomMessageTypeData && size == length + 1) {
                if(length > budget) return;
                budget -= length;
            }
        }
        last_channel_and_payload.assign(1, channel);
        last_channel_and_payload.insert(last_channel_and_payload.end(), data, data + size);
        frames_sent++;
        // The firmware takes every frame at once: one it does not take within the link's
        // time-out is a stalled reception.
        if(!link.send_frame(channel, data, size)) {
            check_link();
            finding("the firmware took no frame for 1000 ms", fw.log);
        }
    }

    void send_terminal(const char* text, size_t n) {
        while(n > 0) {
            uint8_t message[CLI_INTERCOM_MESSAGE_MAX];
            const size_t length = n < CLI_INTERCOM_PAYLOAD_MAX ? n : CLI_INTERCOM_PAYLOAD_MAX;
            send(IntercomChannelIdCli, message,
                 cli_intercom_wire_encode(CliIntercomMessageTypeData, reinterpret_cast<const uint8_t*>(text), length,
                                          message));
            text += length;
            n -= length;
        }
    }

    void send_control(CliIntercomMessageType type) {
        const uint8_t status = cli_intercom_wire_status(type, 0);
        send(IntercomChannelIdCli, &status, 1);
    }

    void play(Script& script) {
        const uint64_t end = transport.now_ms() + SCRIPT_TIME_MS;
        uint8_t payload[INTERCOM_FRAME_DATA_SIZE];
        while(!script.empty() && frames_sent < FRAMES_MAX && transport.now_ms() < end && !saturated()) {
            const uint8_t op = script.byte();
            switch(op % 10) {
            case 0: { // a shell message whose size matches its status byte
                payload[0] = script.byte();
                const size_t length = payload[0] & CLI_INTERCOM_PAYLOAD_MAX;
                script.bytes(payload + 1, length);
                keep_harmless(payload + 1, length);
                send(IntercomChannelIdCli, payload, length + 1);
                break;
            }
            case 1: { // any channel, any size, any payload
                const uint8_t channel = script.byte();
                const uint16_t raw = script.u16();
                // Mostly short payloads, where the messages' own fields are.
                const size_t size = (raw & 0x8000) ? (raw & 0x3FF) % (INTERCOM_FRAME_DATA_SIZE + 1) : (raw & 0x7F);
                script.bytes(payload, size);
                if(channel == IntercomChannelIdCli && size > 1) keep_harmless(payload + 1, size - 1);
                send(channel, payload, size);
                break;
            }
            case 2: { // a meta frame of 0 to 4 bytes
                const size_t size = script.byte() % 5;
                script.bytes(payload, size);
                send(IntercomChannelIdMeta, payload, size);
                break;
            }
            case 3: { // a well-formed ready marker
                const IntercomMetaFrame marker{IntercomMetaTypeChannelReady, {uint8_t(script.byte() % IntercomChannelIdMeta)}};
                send(IntercomChannelIdMeta, reinterpret_cast<const uint8_t*>(&marker), sizeof marker);
                break;
            }
            case 4:
                send_control(CliIntercomMessageTypeSpawn);
                break;
            case 5:
                send_control(CliIntercomMessageTypeDisconnect);
                break;
            case 6: { // a command or key from the table
                const char* word = WORDS[script.byte() % (sizeof(WORDS) / sizeof(WORDS[0]))];
                send_terminal(word, strlen(word));
                break;
            }
            case 7: // a long wait (up to about 2 s)
                read_for(uint32_t(script.byte()) * 8);
                break;
            case 8: { // the last frame again, back to back
                if(last_channel_and_payload.empty()) break;
                const std::vector<uint8_t> again = last_channel_and_payload;
                for(int n = 2 + script.byte() % 15; n > 0; n--) send(again[0], again.data() + 1, again.size() - 1);
                break;
            }
            default: // a short wait, around the shell's escape time-out and the event hand-overs
                read_for(script.byte() % 16);
                break;
            }
        }
    }

    // After whatever came before, a new connection must get a working shell. Events of the
    // script may still wait in the shell service's queue, or have been dropped from it while
    // full, probe messages among them: an attempt that meets them is made again.
    void probe() {
        frames_sent = 0; // the probe's frames and typing are not the script's
        budget += 3 * (sizeof(PROBE) - 1);
        if(!link.declare_ready(IntercomChannelIdCli)) check_link();
        for(int attempt = 0; attempt < 3; attempt++) {
            const size_t disconnects_before = disconnects;
            send_control(CliIntercomMessageTypeDisconnect);
            const uint64_t end = transport.now_ms() + DISCONNECT_MS;
            while(disconnects == disconnects_before && transport.now_ms() < end) read_for(10, false);
            read_for(20, false);
            const size_t from = terminal.size();
            send_control(CliIntercomMessageTypeSpawn);
            if(!read_until("Welcome to Nimbo", from, 1000)) continue;
            send_terminal(PROBE, sizeof(PROBE) - 1);
            if(read_until("alive\r\n", from, 1000)) return;
        }
        if(command_still_running()) return;
        const std::string tail = terminal.substr(terminal.size() > 1000 ? terminal.size() - 1000 : 0);
        fprintf(stderr, "--- terminal (last 1000 bytes) ---\n%s\n", tail.c_str());
        finding("a new remote shell does not answer", fw.log);
    }

    // "top" with a long interval holds its connection (and a new one) until the interval ends.
    bool command_still_running() const {
        const size_t top = terminal.rfind("%CPU");
        const size_t prompt = terminal.rfind("917>: ");
        return top != std::string::npos && (prompt == std::string::npos || top > prompt);
    }
};

void run(const uint8_t* data, size_t size) {
    FirmwareTest firmware;
    std::string terminal;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        Host host(fw);
        if(!host.link.sync()) finding("no synchronisation", fw.log);
        if(!host.link.await_peer_ready(IntercomChannelIdCli, 2000)) finding("the shell's channel never opened", fw.log);
        Script script(data, size);
        host.play(script);
        host.probe();
        terminal = host.terminal;
        // The Wi-Fi service lets the storage service start: the next input boots it again.
        nvm_testing_reset();
    });
    // INTERCOM_FUZZ_TERMINAL=1 shows what the host's terminal received.
    if(const char* show = getenv("INTERCOM_FUZZ_TERMINAL"); show && *show == '1') {
        fprintf(stderr, "--- terminal ---\n%s\n--- end of terminal ---\n", terminal.c_str());
    }
    if(firmware.log.find("[E][IntercomSrv]") != std::string::npos) finding("the intercom failed", firmware.log);
}

} // namespace

FIRMWARE_FUZZ_TARGET("intercom_fuzz", INPUT_MAX, run)
