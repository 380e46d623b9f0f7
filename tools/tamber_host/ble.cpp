// tamber-host ble: the host's side of the BLE channel from a shell prompt. The link is
// synchronised once per boot of the co-processor, so one invocation runs a sequence of steps:
//
//   tamber-host --port PATH ble init enable status name "Kitchen light" watch
#include "ble.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host_link/ble_client.h"

namespace host_link {

namespace {

constexpr uint32_t kAnswerMs = 3000;
constexpr const char* kServiceNames[] = {"Device Information", "Battery Service", "Nordic UART", "HM10 UART",
                                         "Device Events"};
constexpr const char* kCharacteristicNames[][3] = {
    {"Serial Number", "Hardware Revision", "Software Revision"},
    {"Battery Level", "Battery Status", nullptr},
    {"Uart Rx", "Uart Tx", "Uart Cnt"},
    {"HM10 Rx", "HM10 Tx", nullptr},
    {"Event Flags", nullptr, nullptr},
};

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// What a host gives the services when it has nothing better: every value at its fixed size.
std::vector<uint8_t> default_values(uint16_t index) {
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

std::string printable(const std::vector<uint8_t>& bytes) {
  std::string out = "\"";
  for (uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F && b != '"') ? char(b) : '.';
  return out + "\"";
}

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
  const std::string peer = state.remote_device_address[0] ? state.remote_device_address : "none";
  return std::string(ble_status_name(state.status)) + " (" + std::to_string(state.status) + "), peer " + peer;
}

class Session {
 public:
  Session(Link& link, FILE* out) : link_(link), client_(link), out_(out) {}

  bool open() {
    std::string error;
    if (client_.open(kAnswerMs, &error)) return true;
    fprintf(stderr, "tamber-host: %s\n", error.c_str());
    return false;
  }

  bool command(BleSystemCommand code, const std::vector<uint8_t>& data, BleFrame& answer) {
    if (!client_.send_system(code, data) || !client_.wait_response(code, answer, kAnswerMs)) {
      fprintf(stderr, "tamber-host: no answer from the co-processor\n");
      return false;
    }
    return true;
  }

  bool init() {
    BleFrame answer;
    if (!command(BleCommandInit, {}, answer)) return false;
    fprintf(out_, "init: %s\n", answer.result ? "ok" : "refused");
    bool ready = true;
    for (uint16_t i = 0; i < BleServiceIndexCount; i++) {
      if (!client_.send_service(i, BleServiceCommandInit, default_values(i)) ||
          !client_.wait_service(i, BleServiceCommandInit, BleIntercomFrameTypeResponse, answer, kAnswerMs)) {
        fprintf(stderr, "tamber-host: no answer from service %s\n", kServiceNames[i]);
        return false;
      }
      fprintf(out_, "  %s: %s%s%s\n", kServiceNames[i], answer.result ? "ready" : "not ready",
              answer.data.empty() ? "" : " - ", std::string(answer.data.begin(), answer.data.end()).c_str());
      ready = ready && answer.result;
    }
    return ready;
  }

  bool simple(const char* word, BleSystemCommand code, const std::vector<uint8_t>& data = {}) {
    BleFrame answer;
    if (!command(code, data, answer)) return false;
    std::string extra;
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
    if (!ble_state_of(answer, state)) {
      fprintf(stderr, "tamber-host: a status of %zu bytes\n", answer.data.size());
      return false;
    }
    fprintf(out_, "status: %s\n", state_text(state).c_str());
    return true;
  }

  // Prints reports and peer writes (confirming each write) until the link ends.
  bool watch() {
    fflush(out_);
    for (;;) {
      BleFrame frame;
      const RxStatus status = client_.receive(frame, 1000);
      if (status == RxStatus::Timeout) continue;
      if (status != RxStatus::Ok) return link_.status() == LinkStatus::Closed;
      show(frame);
      fflush(out_);
    }
  }

 private:
  void show(const BleFrame& frame) {
    BleState state{};
    if (frame.is_status_report() && ble_state_of(frame, state)) {
      fprintf(out_, "report: %s\n", state_text(state).c_str());
      return;
    }
    std::vector<BlePackEntry> entries;
    if (frame.source == BleIntercomFrameSourceService && frame.frame_type == BleIntercomFrameTypeRequest &&
        frame.command == BleServiceCommandUpdate && frame.service_index < BleServiceIndexCount &&
        ble_unpack(frame.data, entries)) {
      for (const auto& [index, value] : entries) {
        const char* name = index < 3 ? kCharacteristicNames[frame.service_index][index] : nullptr;
        fprintf(out_, "%s: %s <- %s (%s)\n", kServiceNames[frame.service_index], name ? name : "?",
                printable(value).c_str(), hex(value).c_str());
        if (!client_.send_service(frame.service_index, BleServiceCommandUpdate, {1, index},
                                  BleIntercomFrameTypeResponse)) {
          fprintf(stderr, "tamber-host: could not confirm the write\n");
        }
      }
      return;
    }
    fprintf(out_, "frame: %s\n", ble_frame_text(frame).c_str());
  }

  Link& link_;
  BleClient client_;
  FILE* out_;
};

}  // namespace

bool ble_steps_valid(const std::vector<std::string>& steps, std::string* error) {
  if (steps.empty()) {
    *error = "ble needs at least one step";
    return false;
  }
  for (size_t i = 0; i < steps.size(); i++) {
    const std::string& s = steps[i];
    if (s == "name") {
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
      std::vector<uint8_t> name(steps[i + 1].begin(), steps[i + 1].end());
      name.push_back(0);
      ok = session.simple("name", BleCommandSetDeviceName, name);
      i++;
    } else if (s == "watch") {
      ok = session.watch();
    }
    if (!ok) return 1;
  }
  return 0;
}

}  // namespace host_link
