// The dissector as tshark runs it: a real session with the firmware, captured from both ends
// of the link, and crafted messages of every channel (built from their wire layouts and
// written through the same capture writer), read back field by field.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ble/service/wire.h"
#include "capture/intercom_capture.h"
#include "firmware_testing.h"
#include "host_link/ble_client.h"
#include "host_link/capture.h"
#include "host_link/frame.h"
#include "host_link/wifi_client.h"
#include "input/wire.h"
#include "status_lights/wire.h"
#include "vexo/kernel/kernel.h"
#include "wifi/wire.h"
#include "world/board.h"
#include "world/world.h"

namespace {

using host_link::Capture;
using host_link::CaptureDirection;
using host_link::CaptureRecorder;
using host_link::CaptureRefusal;

// Checks the Lua dissector end to end by writing captures and reading them back through tshark's
// field output. One test writes a crafted message per channel with the host capture writer and
// compares the expected fields on each message's last frame. Another writes malformed records
// straight through libpcap and looks for expert notes, and a third writes cut, byte-changed and
// re-channelled copies and demands no Lua error. The last forks a child that runs the firmware
// with Wi-Fi and BLE sessions while both ends capture, then compares the decoded frames with the
// values the child saved.
constexpr CaptureDirection kOut = CaptureDirection::ToCoprocessor;
constexpr CaptureDirection kIn = CaptureDirection::ToHost;

// Makes a unique directory under /tmp for one test and removes it recursively on destruction;
// operator/ joins a file name onto its path.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/tamber_tshark.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // TAMBER_TEST_KEEP=1 keeps the captures for a look in Wireshark.
  ~ScratchDir() {
    if (getenv("TAMBER_TEST_KEEP")) {
      fprintf(stderr, "captures kept in %s\n", path_.c_str());
    } else {
      std::system(("rm -rf '" + path_ + "'").c_str());
    }
  }
  // Plain string joining with one slash, so dir / "crafted.pcap" gives the directory path followed
  // by /crafted.pcap.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command, returns its standard output (standard error goes along, marked).
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the shell's wait status, so 0 means the command exited with status 0; if popen
  // fails, status is left unchanged.
  int s = pclose(p);
  if (status) *status = s;
  return out;
}

// Runs tshark on the given capture with the dissector loaded as a Lua script and the extra
// arguments appended. A nonzero exit fails the test and reports the whole output. Lines mentioning
// "Running as user" are dropped so they never become field rows.
std::string tshark(const std::string& args, const std::string& file) {
  int status = 0;
  std::string out =
      run(std::string(TSHARK_PATH) + " -X lua_script:" + DISSECTOR_PATH + " -r " + file + " " + args, &status);
  EXPECT_EQ(status, 0) << out;
  // tshark's note about running as root is not output.
  std::string cleaned;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Running as user") == std::string::npos) cleaned += line + "\n";
  }
  return cleaned;
}

// One row per packet: the values of `fields`, several occurrences joined by ",".
std::vector<std::map<std::string, std::string>> tshark_fields(const std::string& file,
                                                              const std::vector<std::string>& fields) {
  // -E separator=/t selects tab, matching the split below; each -e adds one column in the order of
  // fields.
  std::string args = "-T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const auto& f : fields) args += " -e " + f;
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(tshark(args, file));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> row;
    size_t start = 0;
    // Columns map to fields by position. Once no tab remains, start moves to line.size(), so any
    // missing trailing column reads as an empty string, as does an empty field between two tabs.
    for (const auto& f : fields) {
      size_t tab = line.find('\t', start);
      row[f] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      start = tab == std::string::npos ? line.size() : tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// Little-endian message builder.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(unsigned x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  // Low byte first: u16(0x1234) appends 34 12. u16be reverses the order for the network-order
  // fields of the IP headers.
  Bytes& u16(unsigned x) { return u8(x).u8(x >> 8); }
  Bytes& u16be(unsigned x) { return u8(x >> 8).u8(x); }
  // u32(0xdeadbeef) appends ef be ad de, which is why the TLS crypto case expects data "efbeadde".
  Bytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
  // Copies the float's bit pattern instead of converting the value, so 0.5f goes out as its IEEE
  // 754 single-precision encoding.
  Bytes& f32(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    return u32(x);
  }
  // A fixed-width text field, truncated to width or padded with zeros, so text("Corp", 34) always
  // adds 34 bytes.
  Bytes& text(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; i++) u8(i < s.size() ? uint8_t(s[i]) : 0);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  Bytes& zeros(size_t n) { return raw(std::vector<uint8_t>(n, 0)); }
  // Pads the message to n bytes in total; a message already at or past n is left as it is.
  Bytes& pad_to(size_t n) { return zeros(n > v.size() ? n - v.size() : 0); }
};

// One's-complement sum of big-endian 16-bit words over [from, to), with an odd final byte padded
// by zero, folded and inverted as IP, ICMP and ICMPv6 use it. The checksum field must hold zero
// while summing.
uint16_t inet_checksum(const std::vector<uint8_t>& b, size_t from, size_t to) {
  uint32_t sum = 0;
  for (size_t i = from; i < to; i += 2) sum += uint32_t(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An Ethernet frame of `frame_size` bytes carrying an IPv4 ICMP echo (`type` 8) or echo reply
// (0) from 198.18.0.FROM to 198.18.0.TO (host .2, gateway .1, another station .3).
std::vector<uint8_t> icmp_echo(uint8_t type, uint8_t from, uint8_t to, size_t frame_size, uint16_t sequence) {
  Bytes b;
  // Ethernet header: a destination address ending in `to`, a source ending in `from`, and
  // EtherType 0x0800 for IPv4.
  b.raw({0x02, 0x00, 0x5e, 0x10, 0x00, to}).raw({0x02, 0x00, 0x5e, 0x10, 0x00, from}).u16be(0x0800);
  // A 20-byte IPv4 header: version 4 with header length 5, total length frame_size minus the
  // 14-byte Ethernet header (98 gives 84), a fixed identification, the don't-fragment flag, TTL
  // 64, protocol 1 for ICMP and a zero checksum filled in below.
  b.u8(0x45).u8(0).u16be(unsigned(frame_size - 14)).u16be(0x1234).u16be(0x4000).u8(64).u8(1).u16be(0);
  b.raw({198, 18, 0, from}).raw({198, 18, 0, to});
  // The header checksum covers frame bytes 14 to 34 and goes to bytes 24 and 25, the IPv4 checksum
  // field.
  const uint16_t ip_sum = inet_checksum(b.v, 14, 34);
  b.v[24] = uint8_t(ip_sum >> 8);
  b.v[25] = uint8_t(ip_sum);
  // ICMP header: type, code 0, a zero checksum, an identifier and the sequence. The payload then
  // counts up from its frame offset, wrapping at 256.
  b.u8(type).u8(0).u16be(0).u16be(0x0917).u16be(sequence);
  for (size_t i = b.v.size(); i < frame_size; i++) b.u8(uint8_t(i));
  // The ICMP checksum spans everything after the IP header and goes to bytes 36 and 37.
  const uint16_t icmp_sum = inet_checksum(b.v, 34, frame_size);
  b.v[36] = uint8_t(icmp_sum >> 8);
  b.v[37] = uint8_t(icmp_sum);
  return b.v;
}

// An Ethernet frame carrying an ICMPv6 echo request from fe80::2 to fe80::1.
std::vector<uint8_t> icmpv6_echo() {
  const std::vector<uint8_t> src{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const std::vector<uint8_t> dst{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> icmp{128, 0, 0, 0, 0x09, 0x17, 0x00, 0x03, 't', 'a', 'm', 'b'};
  Bytes pseudo;
  // ICMPv6 checksums include a pseudo-header: source, destination, a 32-bit upper-layer length
  // written as two u16be, three zero bytes and next header 58, then the message with its checksum
  // still zero.
  pseudo.raw(src).raw(dst).u16be(0).u16be(unsigned(icmp.size())).zeros(3).u8(58).raw(icmp);
  const uint16_t sum = inet_checksum(pseudo.v, 0, pseudo.v.size());
  Bytes b;
  b.raw({0x33, 0x33, 0, 0, 0, 1}).raw({0x02, 0x00, 0x5e, 0x10, 0x00, 0x02}).u16be(0x86DD);
  // IPv6 header after EtherType 0x86DD: version 6 with zero traffic class and flow label, payload
  // length, next header 58 and hop limit 64.
  b.u8(0x60).zeros(3).u16be(unsigned(icmp.size())).u8(58).u8(64).raw(src).raw(dst).raw(icmp);
  // The checksum sits two bytes into the ICMPv6 message, after the 14-byte Ethernet and 40-byte
  // IPv6 headers.
  b.v[14 + 40 + 2] = uint8_t(sum >> 8);
  b.v[14 + 40 + 3] = uint8_t(sum);
  return b.v;
}

// A self-signed P-256 certificate (CN=tamber-test), as a TLS crypto CertResponse carries one.
std::vector<uint8_t> test_certificate() {
  const char* hex =
      "3082018130820127a00302010202146c2f3fde6b11ad8c2a2be94074d168c8eceae77f300a06082a8648ce3d040302301631"
      "14301206035504030c0b74616d6265722d74657374301e170d3236313231353037333331345a170d32363132313630373333"
      "31345a30163114301206035504030c0b74616d6265722d746573743059301306072a8648ce3d020106082a8648ce3d030107"
      "03420004aaeac5a6e90a90cdcdf9a89ddfdb2f44620c5e1cffa3095e57b197cdcb8931e0b93f015ca5f623310ca033d9366b"
      "ed7ebbcb6a00ac9ba3b0c1ab722285dfe431a3533051301d0603551d0e0416041450facf6e7417e4a2322f5d02337ac16332"
      "8f142b301f0603551d2304183016801450facf6e7417e4a2322f5d02337ac163328f142b300f0603551d130101ff04053003"
      "0101ff300a06082a8648ce3d040302034800304502204d1a7efc5ba65d79ab7e4721befd23d137c4bfbfd00fdf58c0c28caa"
      "8caaa763022100b4ab2c8db34fc71864c650e96dcc9d68cdd08794cf6eb54a72e743b6f11c44f0";
  std::vector<uint8_t> der;
  // Reads the hex two characters at a time; the loop stops when fewer than two characters remain.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    der.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  return der;
}

// Channels whose services exist build their messages with the services' own wire headers.
std::vector<uint8_t> input_event(InputCommonEvent event) {
  std::vector<uint8_t> bytes(INPUT_EVENT_SIZE);
  input_wire_encode(event, bytes.data());
  return bytes;
}

std::vector<uint8_t> status_lights_command(StatusLightsCommand command) {
  std::vector<uint8_t> bytes(STATUS_LIGHTS_COMMAND_SIZE);
  status_lights_wire_encode(command, bytes.data());
  return bytes;
}

StatusLightsCommand run_preset(StatusLightsPreset preset, StatusLightsColor color) {
  StatusLightsCommand command{};
  command.id = StatusLightsCommandIdRunPreset;
  command.as_run_preset = StatusLightsRunPreset{preset, color};
  return command;
}

StatusLightsCommand set_brightness(float brightness) {
  StatusLightsCommand command{};
  command.id = StatusLightsCommandIdSetBrightness;
  command.as_set_brightness.brightness = brightness;
  return command;
}

InputCommonEvent button_event(InputButton button, InputAction action) {
  InputCommonEvent event{};
  event.device = InputDeviceButton;
  event.button_event = InputButtonEvent{button, action};
  return event;
}

// One crafted message and the fields the dissector must show on it, each as the exact text tshark
// prints, with repeated occurrences comma-joined.
struct Crafted {
  CaptureDirection direction;
  uint8_t channel;
  std::vector<uint8_t> message;  // split into frames of 1019 bytes where longer
  // Checked on the last frame of the message.
  std::map<std::string, std::string> expect;
};

// A scan response as the dissector reads it: type 1, status 0 and a 16-bit zero, then per entry a
// 34-byte SSID field, a security byte and an RSSI byte. Padding runs up to offset 1012, where the
// count (3) sits, and three zeros close it at 1016 bytes.
std::vector<uint8_t> wifi_scan_response() {
  Bytes b;
  b.u8(1).u8(0).u16(0);
  struct Entry {
    const char* ssid;
    uint8_t security;
    uint8_t rssi;
  };
  const Entry entries[] = {{"TamberLab", 2, 40}, {"Guest", 0, 71}, {"Corp", 7, 55}};
  for (const auto& e : entries) b.text(e.ssid, 34).u8(e.security).u8(e.rssi);
  b.pad_to(1012).u8(3).zeros(3);
  return b.v;
}

// Messages for channels 0 to 11 except 4, each paired with the fields the dissector must show. The
// 1500-byte Ethernet frame on channel 2 is the one message longer than a frame payload, so it
// exercises splitting.
std::vector<Crafted> crafted_messages() {
  const std::vector<uint8_t> mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  const std::vector<uint8_t> bssid{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  std::vector<uint8_t> backup_block(512);
  // A descending byte pattern (0xFF, 0xFE, ...) that wraps every 256 bytes, so the 512-byte block
  // is not uniform.
  for (size_t i = 0; i < backup_block.size(); i++) backup_block[i] = uint8_t(0xFF - i);
  // Wi-Fi responses are padded to 1016 bytes and Matter messages to 538, the sizes the malformed
  // test quotes as "1016 expected" and "538 expected". Crypto backup messages are 524 bytes, a
  // 12-byte header plus 512 data bytes.
  return {
      // Input events (co-processor to host only)
      {kIn,
       0,
       input_event(button_event(InputButtonStart, InputActionPress)),
       {{"tamber.input.device", "0"}, {"tamber.input.button", "2"}, {"tamber.input.action", "0"}}},
      {kIn,
       0,
       input_event(InputCommonEvent{InputDeviceSwitch, 0, {.switch_position = InputSwitchPositionSettings}}),
       {{"tamber.input.device", "1"}, {"tamber.input.switch_position", "4"}}},
      {kIn,
       0,
       input_event(InputCommonEvent{InputDeviceEncoder, 0, {.encoder_delta = -3}}),
       {{"tamber.input.encoder_delta", "-3"}}},
      // Wi-Fi control
      {kOut, 1, Bytes().u8(1).zeros(99).v, {{"tamber.wifi.type", "1"}}},
      {kOut,
       1,
       Bytes().u8(2).text("TamberLab", 34).text("correct horse", 64).u8(2).v,
       {{"tamber.wifi.type", "2"},
        {"tamber.wifi.ssid", "TamberLab"},
        {"tamber.wifi.passphrase", "13"},
        {"tamber.wifi.security_mode", "2"},
        {"tamber.redacted", "1"}}},
      {kIn,
       1,
       Bytes().u8(0).u8(0).u16(0).raw(mac).pad_to(1016).v,
       {{"tamber.wifi.type", "0"}, {"tamber.wifi.status", "0"}, {"tamber.wifi.hw_address", "02:00:5e:10:00:01"}}},
      {kIn,
       1,
       wifi_scan_response(),
       {{"tamber.wifi.type", "1"},
        {"tamber.wifi.scan_results.count", "3"},
        {"tamber.wifi.scan_results.ssid", "TamberLab,Guest,Corp"},
        {"tamber.wifi.scan_results.security_mode", "2,0,7"},
        {"tamber.wifi.scan_results.rssi", "40,71,55"}}},
      {kIn, 1, Bytes().u8(2).u8(7).pad_to(1016).v, {{"tamber.wifi.type", "2"}, {"tamber.wifi.status", "7"}}},
      {kIn,
       1,
       Bytes().u8(4).u8(0).u16(0).u8(1).raw(bssid).u8(0).u32(uint32_t(-52)).u16(6).pad_to(1016).v,
       {{"tamber.wifi.type", "4"},
        {"tamber.wifi.backend_info.state", "1"},
        {"tamber.wifi.backend_info.bssid", "0a:0b:0c:0d:0e:0f"},
        {"tamber.wifi.backend_info.rssi", "-52"},
        {"tamber.wifi.backend_info.channel", "6"}}},
      // Wi-Fi data: Ethernet both ways; a frame of 1500 bytes from the air takes two frames
      {kOut, 2, icmp_echo(8, 2, 1, 98, 1), {{"icmp.type", "8"}, {"icmp.seq", "1"}, {"ip.dst", "198.18.0.1"}}},
      {kIn, 2, icmp_echo(0, 1, 2, 98, 1), {{"icmp.type", "0"}, {"icmp.seq", "1"}, {"ip.src", "198.18.0.1"}}},
      {kIn,
       2,
       icmp_echo(8, 3, 2, 1500, 2),
       {{"icmp.type", "8"}, {"ip.src", "198.18.0.3"}, {"ip.len", "1486"}, {"tamber.message.size", "1500"}}},
      {kOut, 2, icmpv6_echo(), {{"icmpv6.type", "128"}, {"ipv6.dst", "fe80::1"}}},
      // Status lights
      {kOut,
       3,
       status_lights_command(run_preset(StatusLightsPresetBlink, status_lights_rgb(255, 170, 0))),
       {{"tamber.status_lights.id", "0"},
        {"tamber.status_lights.preset", "4"},
        {"tamber.status_lights.color.r", "255"},
        {"tamber.status_lights.color.g", "170"},
        {"tamber.status_lights.color.b", "0"}}},
      {kOut,
       3,
       status_lights_command(set_brightness(0.5f)),
       {{"tamber.status_lights.id", "1"}, {"tamber.status_lights.brightness", "0.5"}}},
      // BLE: System frames
      {kOut,
       5,
       Bytes().u8(1).u8(1).u8(1).u8(0).u16(0).u8(1).u8(0).u32(0).v,
       {{"tamber.ble.source", "1"}, {"tamber.ble.frame_type", "1"}, {"tamber.ble.command", "1"}}},
      {kIn,
       5,
       Bytes().u8(1).u8(2).u8(2).u8(0).u16(0).u8(1).u8(0).u32(1).u8(3).v,
       {{"tamber.ble.command", "2"}, {"tamber.ble.result", "1"}, {"tamber.ble.status", "3"}}},
      {kIn,
       5,
       Bytes().u8(1).u8(1).u8(5).u8(0).u16(0).u8(1).u8(0).u32(19).u8(5).text("AA:BB:CC:DD:EE:FF", 18).v,
       {{"tamber.ble.command", "5"},
        {"tamber.ble.status", "5"},
        {"tamber.ble.remote_device_address", "AA:BB:CC:DD:EE:FF"}}},
      // BLE: Service frames and their packs
      {kOut,
       5,
       Bytes()
           .u8(2)
           .u8(1)
           .u8(1)
           .u8(0)
           .u16(2)
           .u8(1)
           .u8(0)
           .u32(11)
           .u8(2)
           .u8(1)
           .u8(2)
           .u8('h')
           .u8('i')
           .u8(2)
           .u8(4)
           .u32(7)
           .v,
       {{"tamber.ble.source", "2"},
        {"tamber.ble.service_index", "2"},
        {"tamber.ble.char_count", "2"},
        {"tamber.ble.characteristic.index", "1,2"},
        {"tamber.ble.characteristic.name", "Uart Tx,Uart Cnt"},
        {"tamber.ble.characteristic.data_size", "2,4"},
        {"tamber.ble.characteristic.data", "6869,07000000"}}},
      {kIn,
       5,
       Bytes().u8(2).u8(1).u8(3).u8(0).u16(2).u8(1).u8(0).u32(6).u8(1).u8(0).u8(3).u8('a').u8('b').u8('c').v,
       {{"tamber.ble.command", "3"},
        {"tamber.ble.characteristic.name", "Uart Rx"},
        {"tamber.ble.characteristic.data", "616263"}}},
      {kOut,
       5,
       Bytes().u8(2).u8(2).u8(3).u8(0).u16(2).u8(1).u8(0).u32(2).u8(1).u8(0).v,
       {{"tamber.ble.confirm.count", "1"}, {"tamber.ble.confirm.intercom_index", "0"}}},
      {kIn,
       5,
       Bytes().u8(2).u8(2).u8(1).u8(0).u16(0).u8(0).u8(0).u32(15).text("Empty init data", 15).v,
       {{"tamber.ble.result", "0"}, {"tamber.ble.error", "Empty init data"}}},
      // Crypto backup
      {kOut, 6, Bytes().u32(0).u32(0).u32(0).pad_to(524).v, {{"tamber.crypto_backup.cmd", "0x00000000"}}},
      {kIn, 6, Bytes().u32(5).u32(0).u32(0).pad_to(524).v, {{"tamber.crypto_backup.cmd", "0x00000005"}}},
      {kIn,
       6,
       Bytes().u32(0).u32(0x200).u32(512).raw(backup_block).v,
       {{"tamber.crypto_backup.address", "0x00000200"}, {"tamber.crypto_backup.data_size", "512"}}},
      // TLS crypto
      {kOut,
       7,
       Bytes().u32(0).u32(4).u8(1).zeros(3).u32(0xdeadbeef).v,
       {{"tamber.tls_crypto.type", "0x00000000"},
        {"tamber.tls_crypto.key_slot", "1"},
        {"tamber.tls_crypto.data", "efbeadde"}}},
      {kIn, 7, Bytes().u32(0xFFFFFFFF).u32(0).u8(0).zeros(3).v, {{"tamber.tls_crypto.type", "0xffffffff"}}},
      {kIn,
       7,
       Bytes().u32(1).u32(8).u8(0).zeros(3).raw({0x30, 0x06, 0x02, 0x01, 0x2a, 0x02, 0x01, 0x07}).v,
       {{"tamber.tls_crypto.type", "0x00000001"}, {"ber.unknown.INTEGER", "42,7"}}},
      {kIn,
       7,
       Bytes().u32(3).u32(uint32_t(test_certificate().size())).u8(0).zeros(3).raw(test_certificate()).v,
       {{"tamber.tls_crypto.type", "0x00000003"}, {"x509af.serialNumber", "6c2f3fde6b11ad8c2a2be94074d168c8eceae77f"}}},
      // Matter
      {kOut,
       8,
       Bytes().u16(257).u8(2).text("rev-B", 20).u16(3).u8(0x30).u8(0x82).u8(0x01).pad_to(538).v,
       {{"tamber.matter.type", "257"},
        {"tamber.matter.hardware_version_num", "2"},
        {"tamber.matter.hardware_version_str", "rev-B"},
        {"tamber.matter.cd_certificate_length", "3"},
        {"tamber.matter.cd_certificate", "308201"}}},
      {kIn,
       8,
       Bytes().u16(263).text("MT:Y.K9042C00KA0648G00", 256).text("3497-011-2332", 27).pad_to(538).v,
       {{"tamber.matter.qr_code", "MT:Y.K9042C00KA0648G00"}, {"tamber.matter.manual_code", "3497-011-2332"}}},
      {kIn, 8, Bytes().u16(264).u8(2).pad_to(538).v, {{"tamber.matter.status", "2"}}},
      {kIn, 8, Bytes().u16(259).u8(1).pad_to(538).v, {{"tamber.matter.value", "1"}}},
      {kIn, 8, Bytes().u16(265).u8(1).pad_to(538).v, {{"tamber.matter.fabric_count", "1"}}},
      // NWP information
      {kIn,
       9,
       Bytes().text("nwp_version", 129).text("b0.2.12.5.3.0.4", 129).u8(1).v,
       {{"tamber.sl_info.key", "nwp_version"},
        {"tamber.sl_info.value", "b0.2.12.5.3.0.4"},
        {"tamber.sl_info.is_last", "1"}}},
      // Debug and meta
      {kOut, 10, {1, 2, 3}, {{"tamber.debug.data", "010203"}}},
      {kIn, 11, {0, 7}, {{"tamber.meta.type", "0"}, {"tamber.meta.channel_ready.channel_id", "7"}}},
  };
}

// Writes the crafted messages; returns the frame number (1-based) of each message's last frame.
std::vector<size_t> write_crafted(const std::string& path, const std::vector<Crafted>& messages) {
  // Cuts each message into pieces of at most kFramePayloadMax; the do-while still writes one frame
  // for an empty message. frames counts across messages, so sizes 98 then 1500 with a 1019-byte
  // maximum give {1, 3}: one frame, then two.
  std::vector<size_t> last;
  std::string error;
  auto capture = Capture::open(path, CaptureRecorder::Host, &error);
  EXPECT_TRUE(capture) << error;
  size_t frames = 0;
  for (const auto& m : messages) {
    size_t sent = 0;
    do {
      const size_t piece = std::min(m.message.size() - sent, host_link::kFramePayloadMax);
      host_link::IntercomFrame frame{};
      host_link::intercom_build_frame(frame, m.channel, m.message.data() + sent, piece);
      capture->frame(m.direction, frame);
      sent += piece;
      frames++;
    } while (sent < m.message.size());
    last.push_back(frames);
  }
  return last;
}

TEST(Tshark, DecodesEveryChannelFieldByField) {
  ScratchDir dir;
  const auto messages = crafted_messages();
  const auto last = write_crafted(dir / "crafted.pcap", messages);
  // Every field named in any expectation becomes a column, so each row holds all of them, and a
  // field a packet lacks reads as an empty string.
  std::vector<std::string> fields{"tamber.channel_id", "_ws.expert.message"};
  for (const auto& m : messages) {
    for (const auto& [f, v] : m.expect) {
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    }
  }
  const auto rows = tshark_fields(dir / "crafted.pcap", fields);
  // One row per frame, so the row count must equal the frame number of the last message's last
  // frame.
  ASSERT_EQ(rows.size(), last.back());
  for (size_t i = 0; i < messages.size(); i++) {
    // last holds 1-based frame numbers, so subtracting one indexes rows.
    const auto& row = rows[last[i] - 1];
    SCOPED_TRACE("message " + std::to_string(i) + " on channel " + std::to_string(messages[i].channel));
    EXPECT_EQ(row.at("tamber.channel_id"), std::to_string(messages[i].channel));
    for (const auto& [f, v] : messages[i].expect) EXPECT_EQ(row.at(f), v) << f;
    // Only the notes a sound message deserves.
    const std::string& experts = row.at("_ws.expert.message");
    EXPECT_EQ(experts.find("Malformed"), std::string::npos) << experts;
    EXPECT_EQ(experts.find("expected"), std::string::npos) << experts;
  }
  // The split frame: its first part says it continues.
  size_t split = 0;
  while (split < messages.size() && messages[split].message.size() <= host_link::kFramePayloadMax) split++;
  ASSERT_LT(split, messages.size());
  // last[split] - 2 is the 0-based row of the frame before the last, because last is 1-based.
  const auto& first_part = rows[last[split] - 2];
  EXPECT_EQ(first_part.at("tamber.channel_id"), "2");
  EXPECT_NE(first_part.at("_ws.expert.message").find("continues"), std::string::npos);

  // The passphrase is nowhere in the file, and the dissector names only its length.
  EXPECT_EQ(run("grep -c 'correct horse' " + (dir / "crafted.pcap")), "0\n");
  // -V prints the full packet tree, where the redaction text and any Lua error message would
  // appear.
  const std::string verbose = tshark("-V", dir / "crafted.pcap");
  EXPECT_NE(verbose.find("passphrase: 13 characters (not shown)"), std::string::npos);
  EXPECT_EQ(verbose.find("Lua Error"), std::string::npos) << verbose.substr(0, 2000);
}

// Hostile records: the dissector flags them, and never fails with a Lua error.
TEST(Tshark, FlagsMalformedRecordsWithoutLuaErrors) {
  ScratchDir dir;
  const std::string path = dir / "malformed.pcap";
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // capture header included
    const char* expert;           // part of the expected expert message
  };
  // Builds a capture record by hand: kCaptureHeaderSize bytes with the version in byte 0 and the
  // direction in byte 2, followed by the whole fixed-size frame. size_override rewrites data_size
  // after building, so the frame claims a size its payload does not have.
  auto frame_record = [](uint8_t channel, std::vector<uint8_t> payload, uint8_t direction, uint16_t size_override = 0) {
    host_link::IntercomFrame f{};
    host_link::intercom_build_frame(f, channel, payload.data(), payload.size());
    if (size_override) f.data_size = intercom_le16(size_override);
    std::vector<uint8_t> r(host_link::kCaptureHeaderSize + sizeof f, 0);
    r[0] = host_link::kCaptureVersion;
    r[2] = direction;
    std::memcpy(r.data() + host_link::kCaptureHeaderSize, &f, sizeof f);
    return r;
  };
  // Cut to 100 bytes, so the record holds the header and only the start of the frame, fewer bytes
  // than the "1024 expected" case names.
  std::vector<uint8_t> truncated = frame_record(4, {0x85, 'h', 'e', 'l', 'p', '\r'}, 0);
  truncated.resize(100);
  // Each case pairs a record with part of the expert message it must produce. Literal records are
  // raw bytes rather than built frames, so they can be shorter than any header.
  const Case cases[] = {
      {"shorter than the capture header", {1, 0, 0}, "shorter than the capture header"},
      {"a synchronisation record without bytes", {1, 0, 0, 1, 0, 0, 0, 0}, "without bytes"},
      {"a later capture version", {2, 0, 0, 1, 0, 0, 0, 0, 0x55}, "capture version this dissector does not know"},
      {"a frame cut short", truncated, "1024 expected"},
      {"a record of 10 bytes", {1, 0, 0, 0, 0, 0, 0, 0, 4, 1}, "frame of 2 bytes"},
      {"data_size 1020", frame_record(4, {0x85}, 0, 1020), "data_size above 1019"},
      {"a short Wi-Fi response", frame_record(1, {1, 0, 0, 0, 'x'}, 1), "1016 expected"},
      {"a scan count above 28", frame_record(1, Bytes().u8(1).u8(0).pad_to(1012).u8(200).pad_to(1016).v, 1),
       "count above 28"},
      {"a BLE header cut short", frame_record(5, {1, 1, 1}, 0), "12 expected"},
      {"a BLE pack running past its data",
       frame_record(5, Bytes().u8(2).u8(1).u8(3).u8(0).u16(2).u8(1).u8(0).u32(4).u8(3).u8(0).u8(9).u8(1).v, 0),
       "value runs past the pack"},
      {"a meta frame of 3 bytes", frame_record(11, {0, 4, 4}, 0), "2 expected"},
      {"a remote shell length that does not match", frame_record(4, {0x85, 'h'}, 0), "the status byte says 6"},
      {"a Matter frame of 2 bytes", frame_record(8, {1, 1}, 0), "538 expected"},
      {"an empty frame on the input channel", frame_record(0, {}, 1), "4 expected"},
      {"a channel that does not exist", frame_record(14, {1}, 0), "No such channel"},
      {"a runt Ethernet frame", frame_record(2, {1, 2, 3}, 0), "shorter than an Ethernet header"},
  };
  {
    // Records go straight through libpcap rather than Capture, so their bytes are exactly as
    // listed; the link type is the one real captures use, so tshark hands them to the dissector.
    pcap_t* p = pcap_open_dead(host_link::kCaptureLinkType, 65535);
    pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
    ASSERT_NE(d, nullptr);
    for (const auto& c : cases) {
      pcap_pkthdr h{};
      // caplen and len are both the record size, so tshark sees each record whole.
      h.caplen = h.len = bpf_u_int32(c.record.size());
      pcap_dump(reinterpret_cast<u_char*>(d), &h, c.record.data());
    }
    pcap_dump_close(d);
    pcap_close(p);
  }
  const auto rows = tshark_fields(path, {"_ws.expert.message"});
  // One row per record, in the order written, so rows[i] answers cases[i].
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(rows[i].at("_ws.expert.message").find(cases[i].expert), std::string::npos)
        << rows[i].at("_ws.expert.message");
  }
  const std::string verbose = tshark("-V", path);
  EXPECT_EQ(verbose.find("Lua Error"), std::string::npos) << verbose;
}

// Every crafted message cut at random lengths, with random bytes changed, on its own channel
// and on random ones, both ways: whatever the bytes, no Lua error (caught or not).
TEST(Tshark, SurvivesDamagedMessagesOfEveryChannel) {
  ScratchDir dir;
  const std::string path = dir / "damaged.pcap";
  // A fixed seed makes the damage the same on every run, so a failure can be reproduced.
  std::mt19937 random(917);
  size_t records = 0;
  {
    auto capture = Capture::open(path, CaptureRecorder::Coprocessor, nullptr);
    ASSERT_TRUE(capture);
    for (const auto& m : crafted_messages()) {
      // Twelve rounds per message. Rounds 0, 3, 6 and 9 keep the length and the others cut it at
      // random; every round changes up to three random bytes. Rounds 3, 7 and 11 move the frame to
      // a random channel from 0 to 12. Round 11 also sets a random data_size and marks the frame
      // refused as invalid, and odd rounds go toward the host.
      for (int round = 0; round < 12; round++) {
        std::vector<uint8_t> bytes = m.message;
        // Longer messages are first cut to one frame's payload, because each round writes exactly
        // one frame.
        bytes.resize(std::min(bytes.size(), host_link::kFramePayloadMax));
        if (round % 3 != 0) bytes.resize(random() % (bytes.size() + 1));
        for (int flips = int(random() % 4); flips > 0 && !bytes.empty(); flips--) {
          bytes[random() % bytes.size()] = uint8_t(random());
        }
        uint8_t channel = round % 4 == 3 ? uint8_t(random() % 13) : m.channel;
        host_link::IntercomFrame frame{};
        host_link::intercom_build_frame(frame, channel, bytes.data(), bytes.size());
        if (round == 11) frame.data_size = intercom_le16(uint16_t(random()));  // sizes past the frame
        capture->frame(round % 2 ? kIn : kOut, frame,
                       round == 11 ? CaptureRefusal::InvalidFrame : CaptureRefusal::None);
        records++;
      }
    }
  }
  const std::string verbose = tshark("-V", path);
  EXPECT_EQ(verbose.find("Lua Error"), std::string::npos) << verbose.substr(0, 4000);
  // The dissector's "cannot be decoded" text marks a caught error and fails the test like an
  // uncaught one; on a hit, the 300 characters from that point are shown.
  const size_t caught = verbose.find("cannot be decoded");
  EXPECT_EQ(caught, std::string::npos) << verbose.substr(caught == std::string::npos ? 0 : caught, 300);
  // Every record written must come back as one packet.
  EXPECT_EQ(tshark_fields(path, {"frame.number"}).size(), records);
}

// Filled in inside the firmware callback; as a global it outlives that lambda.
std::optional<LogCapture> log_capture;

// The network of the built-in world the session joins, and its passphrase as the world holds it.
constexpr char kSessionSsid[] = "TamberNet";
// Checked to appear neither in the firmware log nor in either capture, while its length, 22, does
// appear in the dissector output.
constexpr char kSessionPassphrase[] = "tamber-demo-passphrase";

// What the session sent and what the host library read from the co-processor's answers, one
// "key<TAB>value" line each, for the test to compare with what the dissector decodes.
using SessionRecord = std::map<std::string, std::string>;

// Runs in the forked child, where exit codes are the only report the parent gets; 30 means the
// record file could not be created.
void write_record(const std::string& path, const SessionRecord& record) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) _exit(30);
  for (const auto& [key, value] : record) fprintf(f, "%s\t%s\n", key.c_str(), value.c_str());
  fclose(f);
}

// A missing file gives an empty record, which the parent's status.status check reports. Each line
// splits at its first tab, so a value may itself contain tabs.
SessionRecord read_record(const std::string& path) {
  SessionRecord record;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return record;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const size_t tab = l.find('\t');
    if (tab != std::string::npos) record[l.substr(0, tab)] = l.substr(tab + 1);
  }
  fclose(f);
  return record;
}

// Comma-joins like tshark's aggregator, so {"a", "b"} gives "a,b" and matches a multi-occurrence
// field column.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

// Wi-Fi on the shared link: Init, a scan of the world's air and a join of its WPA2 network,
// then the link report of the join.
void wifi_session(host_link::Link& link, SessionRecord& record) {
  // Exit codes 20 to 25 name the failing step. The scan is rejected when it is empty or claims
  // more than WIFI_SCAN_RESULTS_MAX entries, so the loop below may index data up to count. SSIDs,
  // modes and RSSIs are joined in scan order, the order the dissector lists the entries.
  host_link::WifiClient wifi(link);
  std::string error;
  // The open timeout matches the command's 5000 ms.
  if (!wifi.open(5000, &error)) _exit(20);
  WifiResponse r{};
  if (!wifi.request(host_link::wifi_plain_request(WifiRequestTypeInit), &r, host_link::kWifiRequestTimeoutMs, &error) ||
      r.status != WifiStatusOk) {
    _exit(21);
  }
  record["init.hw_address"] = host_link::wifi_mac_text(r.hw_address);
  if (!wifi.request(host_link::wifi_plain_request(WifiRequestTypeScan), &r, host_link::kWifiRequestTimeoutMs, &error) ||
      r.status != WifiStatusOk || r.scan_results.count == 0 || r.scan_results.count > WIFI_SCAN_RESULTS_MAX) {
    _exit(22);
  }
  std::vector<std::string> ssids, modes, rssis;
  for (size_t i = 0; i < r.scan_results.count; i++) {
    const WifiScanResult& e = r.scan_results.data[i];
    ssids.emplace_back(e.ssid, strnlen(e.ssid, WIFI_SSID_SIZE));
    modes.push_back(std::to_string(e.security_mode));
    rssis.push_back(std::to_string(e.rssi));
  }
  record["scan.count"] = std::to_string(r.scan_results.count);
  record["scan.ssid"] = joined(ssids);
  record["scan.security_mode"] = joined(modes);
  record["scan.rssi"] = joined(rssis);
  WifiRequest connect{};
  if (!host_link::wifi_connect_request(kSessionSsid, kSessionPassphrase, WifiSecurityModeWpa2, &connect, &error)) {
    _exit(23);
  }
  if (!wifi.request(connect, &r, host_link::kWifiConnectTimeoutMs, &error) || r.status != WifiStatusOk) _exit(24);
  // The report of the join: kept while the Connect was answered, or still to come.
  bool reported = false;
  // After the Connect answer, up to eight more messages are read, each waited for up to 20000 ms,
  // until a BackendInfo in the Connected state arrives; r then holds that report.
  for (int i = 0; i < 8 && !reported; i++) {
    if (wifi.next(&r, 20000) != host_link::RxStatus::Ok) break;
    reported = r.type == WifiRequestTypeBackendInfo && r.backend_info.state == WifiBackendStateConnected;
  }
  if (!reported) _exit(25);
  record["report.bssid"] = host_link::wifi_mac_text(r.backend_info.bssid);
  // wifi_wire_le16 turns the wire-order channel into a number, the form the dissector prints.
  record["report.channel"] = std::to_string(wifi_wire_le16(r.backend_info.channel));
}

// BLE on the shared link: System Init, a Service Init of the Nordic UART with its initial
// values, and GetStatus.
void ble_session(host_link::Link& link, SessionRecord& record) {
  // Exit codes 40 to 43 mark the failing step. The service init packs three characteristic values,
  // indices 0 to 2 with 1, 2 and 4 bytes, which the parent expects back as data
  // "00,6869,00000000".
  host_link::BleClient ble(link);
  std::string error;
  if (!ble.open(2000, &error)) _exit(40);
  host_link::BleFrame answer;
  if (!ble.send_system(BleCommandInit) || !ble.wait_response(BleCommandInit, answer, 2000) || !answer.result) {
    _exit(41);
  }
  const auto values = host_link::ble_pack({{0, {0}}, {1, {'h', 'i'}}, {2, {0, 0, 0, 0}}});
  if (!ble.send_service(BleServiceIndexNordicUart, BleServiceCommandInit, values) ||
      !ble.wait_service(BleServiceIndexNordicUart, BleServiceCommandInit, BleIntercomFrameTypeResponse, answer, 2000)) {
    _exit(42);
  }
  // Only the success flag of the service answer is recorded; the parent compares it with the
  // result field the dissector decodes.
  record["service_init.result"] = answer.result ? "1" : "0";
  BleState state{};
  if (!ble.send_system(BleCommandGetStatus) || !ble.wait_response(BleCommandGetStatus, answer, 2000) ||
      !host_link::ble_state_of(answer, state)) {
    _exit(43);
  }
  record["status.status"] = std::to_string(state.status);
}

// The real thing: the firmware, its remote shell, the board's channels, Wi-Fi (a scan and a
// join in the built-in world) and BLE, frames for a channel nobody opened and for one that
// does not exist and, last, a corrupted frame, which ends the firmware through its watchdog.
// Both ends capture; what the session learnt goes to `record_path`.
void recorded_session(const std::string& host_path, const std::string& firmware_path, const std::string& record_path) {
  // Runs in the forked child and never returns: every path ends in _exit. The firmware capture
  // opens before the world is reset and loaded, and the host capture is attached to the link
  // before the shell opens, so both files hold the session from its start.
  if (!host_intercom_capture_open(firmware_path.c_str())) _exit(3);
  world_reset();
  world_load_default();
  FirmwareTest firmware;
  firmware_test_run(firmware, [&](FirmwareTest& fw) {
    log_capture.emplace(false);
    auto capture = Capture::open(host_path, CaptureRecorder::Host, nullptr);
    if (!capture) _exit(4);
    RemoteShell shell(fw);
    shell.link.set_capture(capture.get());
    if (!shell.open()) _exit(5);
    // Waits for the help text and then the prompt, so the shell is idle before other channels
    // start; the prompt wait is given the help text's position in the output.
    if (!shell.type("help\r") || !shell.read_until("Find out more", 2000)) _exit(6);
    shell.read_until("917>: ", 2000, shell.output.find("Find out more"));
    // The board's channels: a light preset from the host, a button press from the co-processor.
    if (!shell.link.declare_ready(IntercomChannelIdInput)) _exit(10);
    // The lights command is sent only after the co-processor reports the lights channel ready.
    if (!shell.link.await_peer_ready(IntercomChannelIdStatusLights, 2000)) _exit(11);
    const auto blink = status_lights_command(run_preset(StatusLightsPresetBlink, status_lights_rgb(255, 170, 0)));
    if (shell.link.send(IntercomChannelIdStatusLights, blink.data(), blink.size(), 1000) != blink.size()) _exit(12);
    // The button press makes the co-processor send an input event; read_for(200) gives it time to
    // arrive and be captured.
    board_button_set(BoardButtonStart, true);
    shell.read_for(200);
    SessionRecord record;
    wifi_session(shell.link, record);
    ble_session(shell.link, record);
    // The passphrase never reaches the firmware's log.
    if (fw.log.find(kSessionPassphrase) != std::string::npos) _exit(26);
    // Written before the corrupted frame is sent, because the firmware is meant to end after it.
    write_record(record_path, record);
    const uint8_t debug[] = {0xD0, 0x0D};
    // The first frame goes to the debug channel, which nobody opened, and the second to channel
    // 14, which does not exist; the parent expects refusals 3 and 2 for them in the firmware's
    // capture.
    if (!shell.link.send_frame(IntercomChannelIdDebug, debug, sizeof debug)) _exit(7);
    if (!shell.link.send_frame(14, debug, sizeof debug)) _exit(7);
    shell.read_for(100);
    host_link::IntercomFrame bad{};
    host_link::intercom_build_frame(bad, IntercomChannelIdCli, reinterpret_cast<const uint8_t*>("\x81!"), 2);
    // Flipping one bit of the check field makes the frame fail its check while keeping its layout.
    // It is written raw to the transport, past the link, so it is also recorded in the host
    // capture by hand.
    bad.check ^= intercom_le16(0x0100);
    shell.transport.write(reinterpret_cast<const uint8_t*>(&bad), sizeof bad, 1000);
    capture->frame(CaptureDirection::ToCoprocessor, bad);
    kernel_task_delay(5000);
    _exit(8);  // the watchdog should have ended the firmware by now
  });
  // Reached only if firmware_test_run returns.
  _exit(9);
}

TEST(Tshark, DecodesARecordedSessionFromBothEnds) {
  ScratchDir dir;
  const std::string host_path = dir / "host.pcap";
  const std::string firmware_path = dir / "firmware.pcap";
  const std::string record_path = dir / "session.txt";
  // Flushes stdio buffers before fork so the child does not write the parent's pending output a
  // second time.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child never comes back from recorded_session; the parent only waits.
  if (pid == 0) recorded_session(host_path, firmware_path, record_path);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The crash path's exit: the corrupted frame stopped the firmware.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Only this status passes; the child's own codes (3 to 12, 20 to 26, 30, 40 to 43) land here as
  // failures that name the step.
  ASSERT_EQ(WEXITSTATUS(status), 86);
  const SessionRecord record = read_record(record_path);
  // status.status is the last key the sessions set, so its presence means both sessions completed.
  ASSERT_EQ(record.count("status.status"), 1u) << "the session's record is incomplete";
  // The built-in world's networks are in the air the firmware scanned.
  for (const char* ssid : {"TamberNet", "CoffeeShop", "Office", "Neighbour"}) {
    EXPECT_NE(record.at("scan.ssid").find(ssid), std::string::npos) << record.at("scan.ssid");
  }

  // The Connect request as each capture must hold it: the passphrase's characters as '*'.
  WifiRequest redacted{};
  std::string error;
  // Builds the request as the session did, but with one '*' per passphrase character; its raw
  // bytes must appear verbatim in each capture.
  ASSERT_TRUE(host_link::wifi_connect_request(kSessionSsid, std::string(strlen(kSessionPassphrase), '*'),
                                              WifiSecurityModeWpa2, &redacted, &error))
      << error;
  const auto* redacted_bytes = reinterpret_cast<const uint8_t*>(&redacted);

  // Every field read from each packet; fields a packet lacks come back empty and simply fail
  // comparisons such as channel == "4".
  const std::vector<std::string> fields{"tamber.capture.recorder",
                                        "tamber.direction",
                                        "tamber.capture.kind",
                                        "tamber.sync",
                                        "tamber.channel_id",
                                        "tamber.meta.channel_ready.channel_id",
                                        "tamber.cli.type",
                                        "tamber.cli.payload",
                                        "tamber.check.status",
                                        "tamber.refused",
                                        "tamber.refusal",
                                        "tamber.input.device",
                                        "tamber.input.button",
                                        "tamber.input.action",
                                        "tamber.status_lights.preset",
                                        "tamber.redacted",
                                        "tamber.wifi.type",
                                        "tamber.wifi.status",
                                        "tamber.wifi.ssid",
                                        "tamber.wifi.passphrase",
                                        "tamber.wifi.security_mode",
                                        "tamber.wifi.hw_address",
                                        "tamber.wifi.scan_results.count",
                                        "tamber.wifi.scan_results.ssid",
                                        "tamber.wifi.scan_results.security_mode",
                                        "tamber.wifi.scan_results.rssi",
                                        "tamber.wifi.backend_info.state",
                                        "tamber.wifi.backend_info.bssid",
                                        "tamber.wifi.backend_info.channel",
                                        "tamber.ble.source",
                                        "tamber.ble.frame_type",
                                        "tamber.ble.command",
                                        "tamber.ble.service_index",
                                        "tamber.ble.result",
                                        "tamber.ble.status",
                                        "tamber.ble.char_count",
                                        "tamber.ble.characteristic.index",
                                        "tamber.ble.characteristic.name",
                                        "tamber.ble.characteristic.data",
                                        "_ws.expert.message"};
  // The host capture must carry recorder 0 and the firmware capture 1. The same checks run on
  // both, except refusals, which only the firmware side records.
  for (const auto& [path, recorder] : {std::pair{host_path, "0"}, std::pair{firmware_path, "1"}}) {
    SCOPED_TRACE(path);
    const auto rows = tshark_fields(path, fields);
    ASSERT_GT(rows.size(), 6u);
    std::string sync_out, sync_in, shell_text;
    bool ready_in = false, ready_out = false, spawn = false, help = false, debug = false, unknown = false, bad = false,
         pressed = false, lights = false;
    bool wifi_init = false, wifi_scan_request = false, wifi_scan = false, wifi_connect_request = false,
         wifi_connected = false, wifi_report = false;
    bool ble_init = false, ble_init_answer = false, ble_service_init = false, ble_service_answer = false,
         ble_get_status = false, ble_status = false;
    for (const auto& r : rows) {
      EXPECT_EQ(r.at("tamber.capture.recorder"), recorder);
      // out means frames toward the co-processor.
      const bool out = r.at("tamber.direction") == "0";
      // Kind 1 rows are synchronisation bytes, collected per direction and not treated as frames.
      if (r.at("tamber.capture.kind") == "1") {
        (out ? sync_out : sync_in) += r.at("tamber.sync");
        continue;
      }
      const std::string channel = r.at("tamber.channel_id");
      // Readiness of channel 4 announced on channel 11 in both directions shows that both ends
      // opened the shell channel.
      if (channel == "11" && r.at("tamber.meta.channel_ready.channel_id") == "4") (out ? ready_out : ready_in) = true;
      if (channel == "4" && out && r.at("tamber.cli.type") == "0") spawn = true;
      // tshark escapes the carriage return, so the typed "help\r" shows as the six characters
      // help\r.
      if (channel == "4" && out && r.at("tamber.cli.payload") == "help\\r") help = true;
      // The co-processor's shell output is joined across frames, so the greeting and the prompt
      // are found even when split.
      if (channel == "4" && !out) shell_text += r.at("tamber.cli.payload");
      if (channel == "10" && out) {
        debug = true;
        // Only the co-processor knows that nobody listens on the channel.
        EXPECT_EQ(r.at("tamber.refused"), recorder == std::string("1") ? "1" : "0");
        if (recorder == std::string("1")) {
          EXPECT_EQ(r.at("tamber.refusal"), "3");
        }
      }
      if (channel == "0" && !out && r.at("tamber.input.device") == "0") {
        // Start/Pause pressed on the board.
        pressed = r.at("tamber.input.button") == "2" && r.at("tamber.input.action") == "0";
      }
      if (channel == "3" && out) {
        lights = r.at("tamber.status_lights.preset") == "4";
        EXPECT_EQ(r.at("tamber.refused"), "0");
      }
      // On channels 1 and 5 every frame of the real session must decode cleanly and be accepted,
      // unlike the refused debug and channel 14 frames.
      if (channel == "1" || channel == "5") {
        // The real Wi-Fi and BLE frames: accepted, and decoded without a complaint.
        EXPECT_EQ(r.at("tamber.refused"), "0");
        EXPECT_EQ(r.at("_ws.expert.message").find("expected"), std::string::npos) << r.at("_ws.expert.message");
        EXPECT_EQ(r.at("_ws.expert.message").find("Malformed"), std::string::npos) << r.at("_ws.expert.message");
      }
      if (channel == "1" && out) {
        const std::string type = r.at("tamber.wifi.type");
        if (type == "1") wifi_scan_request = true;
        if (type == "2") {
          wifi_connect_request = true;
          EXPECT_EQ(r.at("tamber.wifi.ssid"), kSessionSsid);
          // The dissector shows only the passphrase length, 22 for the session's passphrase.
          EXPECT_EQ(r.at("tamber.wifi.passphrase"), std::to_string(strlen(kSessionPassphrase)));
          EXPECT_EQ(r.at("tamber.wifi.security_mode"), "2");
          EXPECT_EQ(r.at("tamber.redacted"), "1");
        }
      }
      if (channel == "1" && !out) {
        const std::string type = r.at("tamber.wifi.type");
        if (type == "0") {
          wifi_init = true;
          EXPECT_EQ(r.at("tamber.wifi.status"), "0");
          EXPECT_EQ(r.at("tamber.wifi.hw_address"), record.at("init.hw_address"));
        }
        if (type == "1") {
          wifi_scan = true;
          EXPECT_EQ(r.at("tamber.wifi.status"), "0");
          EXPECT_EQ(r.at("tamber.wifi.scan_results.count"), record.at("scan.count"));
          EXPECT_EQ(r.at("tamber.wifi.scan_results.ssid"), record.at("scan.ssid"));
          EXPECT_EQ(r.at("tamber.wifi.scan_results.security_mode"), record.at("scan.security_mode"));
          EXPECT_EQ(r.at("tamber.wifi.scan_results.rssi"), record.at("scan.rssi"));
        }
        // A later Connect answer overwrites the flag, so the last one decides.
        if (type == "2") wifi_connected = r.at("tamber.wifi.status") == "0";
        if (type == "4" && r.at("tamber.wifi.backend_info.state") == "1") {
          wifi_report = true;
          EXPECT_EQ(r.at("tamber.wifi.backend_info.bssid"), record.at("report.bssid"));
          EXPECT_EQ(r.at("tamber.wifi.backend_info.channel"), record.at("report.channel"));
        }
      }
      if (channel == "5") {
        const std::string source = r.at("tamber.ble.source"), command = r.at("tamber.ble.command");
        // frame_type 1 marks requests and 2 responses, so direction and type together tell a
        // command from its answer.
        const bool request = r.at("tamber.ble.frame_type") == "1", response = r.at("tamber.ble.frame_type") == "2";
        if (out && request && source == "1" && command == "1") ble_init = true;
        if (!out && response && source == "1" && command == "1") ble_init_answer = r.at("tamber.ble.result") == "1";
        if (out && request && source == "2" && command == "1") {
          ble_service_init = true;
          EXPECT_EQ(r.at("tamber.ble.service_index"), "2");
          // Three characteristics, as ble_session packed them, with their data in hex.
          EXPECT_EQ(r.at("tamber.ble.char_count"), "3");
          EXPECT_EQ(r.at("tamber.ble.characteristic.index"), "0,1,2");
          EXPECT_EQ(r.at("tamber.ble.characteristic.name"), "Uart Rx,Uart Tx,Uart Cnt");
          EXPECT_EQ(r.at("tamber.ble.characteristic.data"), "00,6869,00000000");
        }
        if (!out && response && source == "2" && command == "1") {
          ble_service_answer = true;
          EXPECT_EQ(r.at("tamber.ble.service_index"), "2");
          EXPECT_EQ(r.at("tamber.ble.result"), record.at("service_init.result"));
        }
        if (out && request && source == "1" && command == "4") ble_get_status = true;
        if (!out && response && source == "1" && command == "4") {
          ble_status = true;
          EXPECT_EQ(r.at("tamber.ble.status"), record.at("status.status"));
        }
      }
      if (channel == "14") {
        unknown = true;
        EXPECT_EQ(r.at("tamber.refused"), recorder == std::string("1") ? "1" : "0");
        if (recorder == std::string("1")) {
          EXPECT_EQ(r.at("tamber.refusal"), "2");
        }
      }
      // check.status 0 flags the corrupted frame: it must go toward the co-processor on channel 4,
      // and every other frame must show 1.
      if (r.at("tamber.check.status") == "0") {
        bad = true;
        EXPECT_TRUE(out);
        EXPECT_EQ(channel, "4");
        if (recorder == std::string("1")) {
          EXPECT_EQ(r.at("tamber.refused"), "1");
          EXPECT_EQ(r.at("tamber.refusal"), "1");
        }
      } else {
        EXPECT_EQ(r.at("tamber.check.status"), "1");
      }
    }
    // Both ends send 0x55 and, last, one 0xAA.
    EXPECT_NE(sync_out.find("55"), std::string::npos) << sync_out;
    EXPECT_NE(sync_in.find("55"), std::string::npos) << sync_in;
    // The final two hex characters of each direction's sync text must be aa, the last sync byte.
    EXPECT_EQ(sync_out.substr(sync_out.size() - 2), "aa") << sync_out;
    EXPECT_EQ(sync_in.substr(sync_in.size() - 2), "aa") << sync_in;
    EXPECT_TRUE(ready_in && ready_out && spawn && help && debug && unknown && bad);
    EXPECT_TRUE(pressed && lights);
    EXPECT_TRUE(wifi_init && wifi_scan_request && wifi_scan && wifi_connect_request && wifi_connected && wifi_report);
    EXPECT_TRUE(ble_init && ble_init_answer && ble_service_init && ble_service_answer && ble_get_status && ble_status);

    // The passphrase: '*' in place of each character in the file, nowhere in what tshark shows.
    std::ifstream file(path, std::ios::binary);
    // The raw file must hold the redacted request and never the passphrase text itself.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kSessionPassphrase), std::string::npos);
    EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(redacted_bytes), sizeof redacted)),
              std::string::npos);
    const std::string verbose = tshark("-V", path);
    EXPECT_EQ(verbose.find(kSessionPassphrase), std::string::npos);
    EXPECT_NE(verbose.find("passphrase: " + std::to_string(strlen(kSessionPassphrase)) + " characters (not shown)"),
              std::string::npos);
    EXPECT_EQ(verbose.find("Lua Error"), std::string::npos);
    // shell_text gathers every shell payload from the co-processor, so the greeting and the prompt
    // from the start of the session must both be in it.
    EXPECT_NE(shell_text.find("Welcome to Nimbo"), std::string::npos) << shell_text;
    EXPECT_NE(shell_text.find("917>: "), std::string::npos) << shell_text;
  }
}

}  // namespace
