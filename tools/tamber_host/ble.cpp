// tamber-host ble: the host's side of the BLE channel from a shell prompt. The link is
// synchronised once per boot of the co-processor, so one invocation runs a sequence of steps:
//
//   tamber-host --port PATH ble init enable status name "Kitchen light" watch
//   tamber-host --port PATH ble serve docs/examples/ble-serve.json
#include "ble.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host_link/ble_client.h"

namespace host_link {

namespace {

// How long each system command, service Init and open waits for its answer, and how long each
// receive waits in the final drain of serve.
constexpr uint32_t kAnswerMs = 3000;
// An update waits for the peer's confirmation of every indication it sends.
constexpr uint32_t kUpdateAnswerMs = 30000;
// How long each serve loop pass blocks on the link before it checks stdin, the stop flag and the
// update queue; it bounds how late a typed line or Ctrl-C is noticed.
constexpr uint32_t kServePollMs = 50;

// Falls back to "?" when ble_service_info gives no entry, so an index the table lacks still
// prints.
const char* service_name(uint16_t index) {
  const BleServiceInfo* info = ble_service_info(index);
  return info ? info->name : "?";
}

const char* characteristic_name(uint16_t service, uint8_t index) {
  const BleCharacteristicInfo* info = ble_characteristic_info(service, index);
  return info ? info->name : "?";
}

// The string's bytes as they are, with no terminating zero.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// What a host gives the services when it has nothing better: every value at its fixed size.
std::vector<uint8_t> default_values(uint16_t index) {
  // Each pair is a characteristic index and its value; ble_pack turns the list into the one
  // payload that service's Init carries, and any index not named gets characteristic 0 as four
  // zero bytes.
  switch (index) {
    case BleServiceIndexDeviceInfo:
      return ble_pack({{0, text("0000000000")}, {1, text("host")}, {2, text("tamber-host")}});
    case BleServiceIndexBattery:
      return ble_pack({{0, {100}}, {1, {0, 0, 0}}});
    case BleServiceIndexNordicUart:
      return ble_pack({{0, {0}}, {1, {0}}, {2, {0, 0, 0, 0}}});
    case BleServiceIndexHm10Uart:
      return ble_pack({{0, {0}}, {1, {0}}});
    default:
      return ble_pack({{0, {0, 0, 0, 0}}});
  }
}

// Bytes outside printable ASCII, and the double quote itself, become '.', so the quoted form never
// holds a stray quote: {0x41, 0x0A} prints as "A.".
std::string printable(const std::vector<uint8_t>& bytes) {
  std::string out = "\"";
  for (uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F && b != '"') ? char(b) : '.';
  return out + "\"";
}

// Uppercase pairs separated by spaces, {0x01, 0xAB} giving "01 AB"; part holds a space, two digits
// and the terminator.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char part[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    out += part;
  }
  return out;
}

std::string state_text(const BleState& state) {
  // A zero first byte of the address means no peer is connected.
  const std::string peer = state.remote_device_address[0] ? state.remote_device_address : "none";
  return std::string(ble_status_name(state.status)) + " (" + std::to_string(state.status) + "), peer " + peer;
}

// One BLE channel conversation: commands wait for their own answer, while serve keeps a queue of
// typed updates with at most one sent and unanswered.
class Session {
 public:
  // client_ is built on the same link, and link_ is declared before it so it is bound first.
  Session(Link& link, FILE* out) : link_(link), client_(link), out_(out) {}

  bool open() {
    std::string error;
    // On failure the client's own error text is what reaches stderr.
    if (client_.open(kAnswerMs, &error)) return true;
    fprintf(stderr, "tamber-host: %s\n", error.c_str());
    return false;
  }

  bool command(BleSystemCommand code, const std::vector<uint8_t>& data, BleFrame& answer) {
    // A failed send and a missing response read the same to the user; a refusal still returns
    // true, so callers look at answer.result.
    if (!client_.send_system(code, data) || !client_.wait_response(code, answer, kAnswerMs)) {
      fprintf(stderr, "tamber-host: no answer from the co-processor\n");
      return false;
    }
    return true;
  }

  // Init, then each service's Init with the given values (the defaults where none are given).
  bool init(const BleServeConfig* config = nullptr) {
    BleFrame answer;
    // The Init outcome is only printed; what init returns comes from the services' answers below.
    if (!command(BleCommandInit, {}, answer)) return false;
    fprintf(out_, "init: %s\n", answer.result ? "ok" : "refused");
    bool ready = true;
    // Services go in index order, each answered before the next is sent; a missing answer stops at
    // once, while a "not ready" answer only clears ready so every service still gets its Init.
    for (uint16_t i = 0; i < BleServiceIndexCount; i++) {
      // A service with entries in the config gets exactly those entries instead of the defaults,
      // not merged with them.
      const bool given = config && !config->values[i].empty();
      if (!client_.send_service(i, BleServiceCommandInit, given ? ble_pack(config->values[i]) : default_values(i)) ||
          !client_.wait_service(i, BleServiceCommandInit, BleIntercomFrameTypeResponse, answer, kAnswerMs)) {
        fprintf(stderr, "tamber-host: no answer from service %s\n", service_name(i));
        return false;
      }
      // Any answer data is shown as text after " - ", such as the service's reason.
      fprintf(out_, "  %s: %s%s%s\n", service_name(i), answer.result ? "ready" : "not ready",
              answer.data.empty() ? "" : " - ", std::string(answer.data.begin(), answer.data.end()).c_str());
      ready = ready && answer.result;
    }
    return ready;
  }

  bool simple(const char* word, BleSystemCommand code, const std::vector<uint8_t>& data = {}) {
    BleFrame answer;
    if (!command(code, data, answer)) return false;
    std::string extra;
    // Enable answers with one byte holding the resulting status, printed by name.
    if (code == BleCommandEnable && answer.data.size() == 1) {
      extra = std::string(", ") + ble_status_name(answer.data[0]);
    }
    fprintf(out_, "%s: %s%s\n", word, answer.result ? "ok" : "refused", extra.c_str());
    return answer.result;
  }

  bool status() {
    BleFrame answer;
    BleState state{};
    if (!command(BleCommandGetStatus, {}, answer)) return false;
    // ble_state_of fails on a payload of the wrong shape, and its size is reported.
    if (!ble_state_of(answer, state)) {
      fprintf(stderr, "tamber-host: a status of %zu bytes\n", answer.data.size());
      return false;
    }
    fprintf(out_, "status: %s\n", state_text(state).c_str());
    return true;
  }

  // Serves the five services until the input ends, *stop is set or the link fails.
  int serve(const BleServeConfig& config, BleServeInput& input, const volatile sig_atomic_t* stop) {
    // Init, then the name, then Enable; any failure returns 1 before the radio is enabled.
    if (!init(&config)) return 1;
    if (!config.name.empty()) {
      std::vector<uint8_t> name(config.name.begin(), config.name.end());
      // The name goes out with a terminating zero byte.
      name.push_back(0);
      if (!simple("name", BleCommandSetDeviceName, name)) return 1;
    }
    if (!simple("enable", BleCommandEnable)) return 1;
    fprintf(out_,
            "serving: a line typed goes out on Uart Tx, !NAME=VALUE on another characteristic; "
            "end of input or Ctrl-C stops\n");
    fflush(out_);
    bool input_open = true;
    int status = 0;
    // Each pass: check the stop flag, take at most one frame, read at most one typed line into the
    // queue, then maybe send the next update.
    for (;;) {
      if (stop && *stop) {
        fprintf(out_, "interrupted\n");
        break;
      }
      BleFrame frame;
      const RxStatus rx = client_.receive(frame, kServePollMs);
      if (rx == RxStatus::Ok) {
        show(frame);
      } else if (rx != RxStatus::Timeout) {
        fprintf(stderr, "tamber-host: the link ended\n");
        return 1;
      }
      if (input_open) {
        std::string line;
        const BleServeInput::Poll got = input.poll(line);
        // Once input ends it is not polled again, but the loop goes on until the queue is empty
        // and nothing is in flight.
        if (got == BleServeInput::Poll::End) {
          input_open = false;
        } else if (got == BleServeInput::Poll::Line) {
          std::vector<BleServeUpdate> updates;
          std::string error;
          if (ble_serve_parse_line(line, updates, &error)) {
            outgoing_.insert(outgoing_.end(), updates.begin(), updates.end());
          } else if (!error.empty()) {
            fprintf(out_, "not sent: %s\n", error.c_str());
          }
        }
      }
      send_next_update();
      if (!input_open && outgoing_.empty() && !in_flight_) break;
      fflush(out_);
    }
    // What the user sent last is answered before the radio goes off.
    BleFrame frame;
    while (in_flight_ && client_.receive(frame, kAnswerMs) == RxStatus::Ok) show(frame);
    // Only Disable decides the exit status here, so an interrupt followed by a successful Disable
    // still returns 0.
    if (!simple("disable", BleCommandDisable)) status = 1;
    fflush(out_);
    return status;
  }

  // Prints reports and peer writes (confirming each write) until the link ends.
  bool watch() {
    fflush(out_);
    for (;;) {
      BleFrame frame;
      // Timeouts just repeat the wait; the only way out is a receive failure, which counts as
      // success only if the link reports itself Closed.
      const RxStatus status = client_.receive(frame, 1000);
      if (status == RxStatus::Timeout) continue;
      if (status != RxStatus::Ok) return link_.status() == LinkStatus::Closed;
      show(frame);
      fflush(out_);
    }
  }

 private:
  // Frames are sorted into a status report, a peer write, the answer to the update in flight, or
  // anything else, which is printed raw.
  void show(const BleFrame& frame) {
    BleState state{};
    if (frame.is_status_report() && ble_state_of(frame, state)) {
      fprintf(out_, "report: %s\n", state_text(state).c_str());
      return;
    }
    std::vector<BlePackEntry> entries;
    // A peer write arrives as a service Update request; each unpacked entry is printed and
    // confirmed with a response of {1, index}, so a write to characteristic 2 is answered {0x01,
    // 0x02}.
    if (frame.source == BleIntercomFrameSourceService && frame.frame_type == BleIntercomFrameTypeRequest &&
        frame.command == BleServiceCommandUpdate && frame.service_index < BleServiceIndexCount &&
        ble_unpack(frame.data, entries)) {
      for (const auto& [index, value] : entries) {
        fprintf(out_, "%s: %s <- %s (%s)\n", service_name(frame.service_index),
                characteristic_name(frame.service_index, index), printable(value).c_str(), hex(value).c_str());
        if (!client_.send_service(frame.service_index, BleServiceCommandUpdate, {1, index},
                                  BleIntercomFrameTypeResponse)) {
          fprintf(stderr, "tamber-host: could not confirm the write\n");
        }
      }
      return;
    }
    // The answer is matched by service and command only, not by characteristic, and clears the
    // slot so the next update can go.
    if (in_flight_ && frame.source == BleIntercomFrameSourceService &&
        frame.frame_type == BleIntercomFrameTypeResponse && frame.command == BleServiceCommandUpdate &&
        frame.service_index == in_flight_->service) {
      const std::string error(frame.data.begin(), frame.data.end());
      fprintf(out_, "%s: %s -> %s (%s): %s%s%s\n", service_name(in_flight_->service),
              characteristic_name(in_flight_->service, in_flight_->index), printable(in_flight_->value).c_str(),
              hex(in_flight_->value).c_str(), frame.result ? "sent" : "refused", error.empty() ? "" : " - ",
              error.c_str());
      in_flight_.reset();
      return;
    }
    fprintf(out_, "frame: %s\n", ble_frame_text(frame).c_str());
  }

  // One update at a time: a service takes one frame at a time, and an update waits for the
  // peer's confirmations of its indications.
  void send_next_update() {
    const uint64_t now = link_.transport().now_ms();
    // An update unanswered for 30000 ms is dropped: sent at 1000 and checked at 31000 gives 30000,
    // not below the limit, so "no answer" is printed.
    if (in_flight_ && now - sent_at_ < kUpdateAnswerMs) return;
    if (in_flight_) {
      fprintf(out_, "%s: %s: no answer\n", service_name(in_flight_->service),
              characteristic_name(in_flight_->service, in_flight_->index));
      in_flight_.reset();
    }
    if (outgoing_.empty()) return;
    BleServeUpdate next = outgoing_.front();
    outgoing_.pop_front();
    // The update was already popped, so on a failed send it is lost and nothing is left in flight.
    if (!client_.send_service(next.service, BleServiceCommandUpdate, ble_pack({{next.index, next.value}}))) {
      fprintf(stderr, "tamber-host: could not send the update\n");
      return;
    }
    in_flight_ = next;
    sent_at_ = now;
  }

  Link& link_;
  BleClient client_;
  FILE* out_;
  // Updates parsed from typed lines, oldest first, waiting for the one in flight to finish.
  std::deque<BleServeUpdate> outgoing_;
  std::optional<BleServeUpdate> in_flight_;
  // Transport time at which in_flight_ was sent, in ms.
  uint64_t sent_at_ = 0;
};

// --- The value file and the typed lines ---------------------------------------------------------

bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
  // Odd lengths are rejected before out is cleared; "0a1F" gives {0x0A, 0x1F} and an empty text
  // gives no bytes and true.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// A text gives its bytes, an array gives one byte per integer, and an object counts only when its
// single key is "hex".
bool json_value(const nlohmann::json& value, std::vector<uint8_t>& out, std::string* error) {
  out.clear();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    out.assign(text.begin(), text.end());
    return true;
  }
  if (value.is_array()) {
    for (const auto& byte : value) {
      // The range is checked on the long long value before narrowing, so 256 or -1 is refused
      // rather than wrapped.
      if (!byte.is_number_integer() || byte.get<long long>() < 0 || byte.get<long long>() > 255) {
        *error = "a byte array holds numbers from 0 to 255";
        return false;
      }
      out.push_back(uint8_t(byte.get<int>()));
    }
    return true;
  }
  if (value.is_object() && value.size() == 1 && value.contains("hex") && value["hex"].is_string()) {
    if (hex_bytes(value["hex"].get<std::string>(), out)) return true;
    *error = "\"hex\" takes pairs of hex digits";
    return false;
  }
  *error = "a value is a text, an array of bytes or {\"hex\": \"...\"}";
  return false;
}

}  // namespace

bool ble_serve_config_parse(const std::string& text, BleServeConfig& config, std::string* error) {
  config = BleServeConfig{};
  // Parsing without exceptions yields a discarded value on bad JSON, which is caught by the check
  // below.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  // Only "name" and "services" are accepted at the top level; a "name" must be a non-empty text.
  for (const auto& [key, value] : doc.items()) {
    if (key == "name") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        *error = "\"name\" is a text";
        return false;
      }
      config.name = value.get<std::string>();
    } else if (key != "services") {
      *error = "unknown key \"" + key + "\"";
      return false;
    }
  }
  // Without "services" every service keeps its defaults.
  if (!doc.contains("services")) return true;
  if (!doc["services"].is_object()) {
    *error = "\"services\" is an object of services";
    return false;
  }
  for (const auto& [service_key, characteristics] : doc["services"].items()) {
    uint16_t service = BleServiceIndexCount;
    for (uint16_t i = 0; i < BleServiceIndexCount; i++) {
      // Service keys must match a table name exactly.
      if (service_key == ble_service_info(i)->name) service = i;
    }
    if (service == BleServiceIndexCount) {
      *error = "no service \"" + service_key + "\"";
      return false;
    }
    if (!characteristics.is_object() || characteristics.empty()) {
      *error = service_key + ": an object of one value or more";
      return false;
    }
    for (const auto& [char_key, value] : characteristics.items()) {
      const BleServiceInfo* info = ble_service_info(service);
      const BleCharacteristicInfo* found = nullptr;
      for (size_t c = 0; c < info->count; c++) {
        if (char_key == info->characteristics[c].name) found = &info->characteristics[c];
      }
      if (!found) {
        *error = service_key + ": no characteristic \"" + char_key + "\"";
        return false;
      }
      std::vector<uint8_t> bytes;
      std::string why;
      if (!json_value(value, bytes, &why)) {
        *error = service_key + ": " + char_key + ": " + why;
        return false;
      }
      // Every value needs at least one byte and no more than ble_characteristic_value_max allows
      // for that characteristic.
      if (bytes.empty() || bytes.size() > ble_characteristic_value_max(*found)) {
        *error = service_key + ": " + char_key + ": " + std::to_string(bytes.size()) + " bytes; it takes at most " +
                 std::to_string(ble_characteristic_value_max(*found));
        return false;
      }
      // Entries are stored by the characteristic's own index, ready for ble_pack in the service's
      // Init.
      config.values[service].push_back({found->index, bytes});
    }
  }
  return true;
}

bool ble_serve_config_load(const std::string& path, BleServeConfig& config, std::string* error) {
  // The whole file is read into memory and parsed; parse errors come back prefixed with the path.
  std::ifstream in(path);
  if (!in) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (ble_serve_config_parse(text.str(), config, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool ble_serve_parse_line(const std::string& raw, std::vector<BleServeUpdate>& updates, std::string* error) {
  error->clear();
  updates.clear();
  std::string line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return false;
  // Without a leading '!', the value goes to Nordic UART characteristic 1.
  uint16_t service = BleServiceIndexNordicUart;
  uint8_t index = 1;  // Uart Tx
  std::vector<uint8_t> value;
  if (line[0] == '!') {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      *error = "!NAME=VALUE needs a =";
      return false;
    }
    // NAME runs up to the first '=', so VALUE may itself contain '='.
    const std::string name = line.substr(1, equals - 1);
    if (!ble_find_characteristic(name, &service, &index)) {
      *error = "no characteristic \"" + name + "\"";
      return false;
    }
    const std::string text = line.substr(equals + 1);
    // Only "0x" followed by more characters is hex; "0x" alone is sent as the two characters.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      if (!hex_bytes(text.substr(2), value)) {
        *error = "0x takes pairs of hex digits";
        return false;
      }
    } else {
      value.assign(text.begin(), text.end());
    }
  } else {
    // A leading backslash is dropped, so "\!hi" sends "!hi" on Uart Tx instead of being read as a
    // NAME.
    const std::string text = line[0] == '\\' ? line.substr(1) : line;
    value.assign(text.begin(), text.end());
  }
  if (value.empty()) {
    *error = "an empty value";
    return false;
  }
  const BleCharacteristicInfo& info = *ble_characteristic_info(service, index);
  const size_t max = ble_characteristic_value_max(info);
  const bool serial = service == BleServiceIndexNordicUart || service == BleServiceIndexHm10Uart;
  // Too long is allowed only on the two serial services for characteristics whose max_size exceeds
  // 4; such values are split below.
  if (value.size() > max && !(serial && info.max_size > 4)) {
    *error = std::string(info.name) + " takes at most " + std::to_string(max) + " bytes";
    return false;
  }
  // Cuts the value into pieces of at most max bytes: with max 20, 45 bytes become 20, 20 and 5.
  for (size_t at = 0; at < value.size(); at += max) {
    const size_t n = std::min(max, value.size() - at);
    updates.push_back({service, index, std::vector<uint8_t>(value.begin() + at, value.begin() + at + n)});
  }
  return true;
}

BleServeInput::Poll BleServeStdin::poll(std::string& line) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  // A zero timeout makes this a check, not a wait; None when nothing is readable.
  if (::poll(&fd, 1, 0) <= 0) return Poll::None;
  line.clear();
  char buffer[512];
  for (;;) {
    // At end of file, text already gathered still comes back as a Line, and the next call reports
    // End.
    if (!fgets(buffer, sizeof buffer, stdin)) return line.empty() ? Poll::End : Poll::Line;
    line += buffer;
    if (!line.empty() && line.back() == '\n') return Poll::Line;
  }
}

int ble_serve(Link& link, const BleServeConfig& config, BleServeInput& input, FILE* out,
              const volatile sig_atomic_t* stop) {
  Session session(link, out);
  if (!session.open()) return 1;
  return session.serve(config, input, stop);
}

namespace {

// Set by the signal handler and read by the serve loop through the stop pointer.
volatile sig_atomic_t g_serve_stop = 0;

void on_serve_signal(int) { g_serve_stop = 1; }

}  // namespace

bool ble_steps_valid(const std::vector<std::string>& steps, std::string* error) {
  if (steps.empty()) {
    *error = "ble needs at least one step";
    return false;
  }
  // serve must be the first word with exactly one FILE, and the file is loaded here so a bad file
  // fails validation.
  if (steps[0] == "serve") {
    if (steps.size() != 2) {
      *error = "serve takes one FILE and no other step";
      return false;
    }
    BleServeConfig config;
    return ble_serve_config_load(steps[1], config, error);
  }
  for (size_t i = 0; i < steps.size(); i++) {
    const std::string& s = steps[i];
    if (s == "serve") {
      *error = "serve takes one FILE and no other step";
      return false;
    }
    if (s == "name") {
      // name consumes the following word as its NAME, so "name" "Kitchen light" is one step.
      if (++i >= steps.size()) {
        *error = "name needs a NAME";
        return false;
      }
    } else if (s != "init" && s != "enable" && s != "disable" && s != "status" && s != "forget" && s != "watch") {
      *error = "unknown ble step " + s;
      return false;
    }
  }
  return true;
}

int ble_run(Link& link, const std::vector<std::string>& steps, FILE* out) {
  if (steps.size() == 2 && steps[0] == "serve") {
    BleServeConfig config;
    std::string error;
    if (!ble_serve_config_load(steps[1], config, &error)) {
      fprintf(stderr, "tamber-host: %s\n", error.c_str());
      return 1;
    }
    // Ctrl-C ends the session cleanly: the peripheral is disabled before the tool ends.
    struct sigaction sa {}, old_int {}, old_term {};
    sa.sa_handler = on_serve_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    BleServeStdin input;
    const int status = ble_serve(link, config, input, out, &g_serve_stop);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    return status;
  }
  Session session(link, out);
  if (!session.open()) return 1;
  for (size_t i = 0; i < steps.size(); i++) {
    const std::string& s = steps[i];
    bool ok = false;
    if (s == "init") {
      ok = session.init();
    } else if (s == "enable") {
      ok = session.simple("enable", BleCommandEnable);
    } else if (s == "disable") {
      ok = session.simple("disable", BleCommandDisable);
    } else if (s == "status") {
      ok = session.status();
    } else if (s == "forget") {
      ok = session.simple("forget", BleCommandForgetPairing);
    } else if (s == "name") {
      // Relies on ble_steps_valid having checked that a NAME follows.
      std::vector<uint8_t> name(steps[i + 1].begin(), steps[i + 1].end());
      name.push_back(0);
      ok = session.simple("name", BleCommandSetDeviceName, name);
      i++;
    } else if (s == "watch") {
      ok = session.watch();
    }
    // The first failing step ends the run with 1; later steps are not attempted.
    if (!ok) return 1;
  }
  return 0;
}

}  // namespace host_link
