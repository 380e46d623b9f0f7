// Host end of the BLE channel.
#include "host_link/ble_client.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

namespace host_link {

namespace {

// Names indexed by System command value, so the order must follow the command numbering;
// ble_frame_text checks the bound before indexing.
constexpr const char* kSystemCommands[] = {"Unknown",   "Init",      "Enable",        "Disable",
                                           "GetStatus", "SetStatus", "ForgetPairing", "SetDeviceName"};
constexpr const char* kServiceCommands[] = {"Unknown", "Init", "Run", "Update"};
// Indexed by status value; ble_status_name returns the literal "Unknown" for any value past the
// seven entries, so status 7 yields "Unknown" rather than wrapping to "Reset".
constexpr const char* kStatuses[] = {"Reset",       "Initialization", "Ready", "Advertising",
                                     "Connectable", "Connected",      "Error"};

}  // namespace

// The pack is a count byte, then for each entry an index byte, a length byte and the value bytes.
// For example, {(2, {AA, BB})} packs as 01 02 02 AA BB. The length is one byte, hence the cut at
// 255.
std::vector<uint8_t> ble_pack(const std::vector<BlePackEntry>& entries) {
  std::vector<uint8_t> pack{uint8_t(entries.size())};
  for (const auto& [index, value] : entries) {
    const size_t n = std::min<size_t>(value.size(), 255);
    pack.push_back(index);
    pack.push_back(uint8_t(n));
    pack.insert(pack.end(), value.begin(), value.begin() + long(n));
  }
  return pack;
}

// Clears entries, then appends one owned copy per entry visited by ble_wire_pack_for_each, because
// e.data points into `data`; that walker's result is returned as is.
bool ble_unpack(const std::vector<uint8_t>& data, std::vector<BlePackEntry>& entries) {
  entries.clear();
  return ble_wire_pack_for_each(data.data(), data.size(), [&](const BleWirePackEntry& e) {
    entries.emplace_back(e.index, std::vector<uint8_t>(e.data, e.data + e.data_size));
  });
}

// The 16- and 32-bit header fields go through ble_wire_le16/le32 so the bytes are in wire order on
// any host; the header is copied first, then the data straight after it.
std::vector<uint8_t> ble_encode(const BleFrame& frame) {
  BleIntercomFrameHeader header{};
  header.source = frame.source;
  header.frame_type = frame.frame_type;
  header.command = frame.command;
  header.service_index = ble_wire_le16(frame.service_index);
  header.result = frame.result;
  header.data_size = ble_wire_le32(uint32_t(frame.data.size()));
  std::vector<uint8_t> bytes(sizeof(header) + frame.data.size());
  memcpy(bytes.data(), &header, sizeof(header));
  // memcpy needs a valid pointer even for zero bytes, and an empty vector's data() may be null.
  if (!frame.data.empty()) memcpy(bytes.data() + sizeof(header), frame.data.data(), frame.data.size());
  return bytes;
}

bool ble_decode(const uint8_t* payload, size_t size, BleFrame& frame) {
  if (size < BLE_INTERCOM_HEADER_SIZE) return false;
  BleIntercomFrameHeader header;
  // Copying into a local header avoids reading the struct through a payload pointer that may be
  // unaligned.
  memcpy(&header, payload, sizeof(header));
  const size_t data_size = ble_wire_le32(header.data_size);
  // The subtraction cannot underflow because of the check above; the declared size must fit in
  // what follows the header, and any bytes past it are ignored.
  if (data_size > size - BLE_INTERCOM_HEADER_SIZE) return false;
  frame.source = header.source;
  frame.frame_type = header.frame_type;
  frame.command = header.command;
  frame.service_index = ble_wire_le16(header.service_index);
  // Any nonzero result byte reads as true.
  frame.result = header.result != 0;
  frame.data.assign(payload + BLE_INTERCOM_HEADER_SIZE, payload + BLE_INTERCOM_HEADER_SIZE + data_size);
  return true;
}

bool ble_state_of(const BleFrame& frame, BleState& state) {
  // Only data exactly the size of BleState is accepted; it is copied byte for byte.
  if (frame.data.size() != sizeof(BleState)) return false;
  memcpy(&state, frame.data.data(), sizeof(state));
  // Forces a terminator so the address text stays a C string whatever the sender put in its last
  // byte.
  state.remote_device_address[BLE_ADDRESS_TEXT_SIZE - 1] = '\0';
  return true;
}

const char* ble_status_name(unsigned status) { return status < std::size(kStatuses) ? kStatuses[status] : "Unknown"; }

std::string ble_frame_text(const BleFrame& frame) {
  // Unknown sources and types are shown by number, so every frame still prints.
  std::string text = frame.source == BleIntercomFrameSourceSystem    ? "System"
                     : frame.source == BleIntercomFrameSourceService ? "Service " + std::to_string(frame.service_index)
                                                                     : "Source " + std::to_string(frame.source);
  text += frame.frame_type == BleIntercomFrameTypeRequest    ? " Request "
          : frame.frame_type == BleIntercomFrameTypeResponse ? " Response "
                                                             : " Type " + std::to_string(frame.frame_type) + " ";
  // Command names are used only for a known source and an in-range command; otherwise the number
  // is printed.
  if (frame.source == BleIntercomFrameSourceSystem && frame.command < std::size(kSystemCommands)) {
    text += kSystemCommands[frame.command];
  } else if (frame.source == BleIntercomFrameSourceService && frame.command < std::size(kServiceCommands)) {
    text += kServiceCommands[frame.command];
  } else {
    text += "command " + std::to_string(frame.command);
  }
  text += frame.result ? " result=1 data=[" : " result=0 data=[";
  // Three characters plus the terminator; every byte after the first gets a leading space, so {03,
  // FF} prints as "03 FF".
  char hex[4];
  for (size_t i = 0; i < frame.data.size(); i++) {
    snprintf(hex, sizeof(hex), i ? " %02X" : "%02X", frame.data[i]);
    text += hex;
  }
  return text + "]";
}

namespace {

constexpr uint8_t kRead = 0x02, kWrite = 0x08, kNotify = 0x10, kIndicate = 0x20;

// A max_size of 0 marks a variable value; see ble_characteristic_value_max.
constexpr BleCharacteristicInfo kDeviceInfo[] = {
    {0, "Serial Number", kRead, 0}, {1, "Hardware Revision", kRead, 0}, {2, "Software Revision", kRead, 0}};
constexpr BleCharacteristicInfo kBattery[] = {{0, "Battery Level", kRead | kNotify, 1},
                                              {1, "Battery Status", kRead | kNotify, 3}};
constexpr BleCharacteristicInfo kNordicUart[] = {
    {0, "Uart Rx", kWrite, 237}, {1, "Uart Tx", kRead | kIndicate, 237}, {2, "Uart Cnt", kRead | kWrite, 4}};
constexpr BleCharacteristicInfo kHm10Uart[] = {{0, "HM10 Rx", kRead | kWrite, 100}, {1, "HM10 Tx", kRead | kNotify, 100}};
constexpr BleCharacteristicInfo kDeviceEvents[] = {{0, "Event Flags", kRead | kIndicate, 4}};

// Positions in this array are the service indices, and its size is BleServiceIndexCount, so the
// bound in ble_service_info matches it exactly.
constexpr BleServiceInfo kServices[BleServiceIndexCount] = {
    {"Device Information", kDeviceInfo, std::size(kDeviceInfo)},
    {"Battery Service", kBattery, std::size(kBattery)},
    {"Nordic UART", kNordicUart, std::size(kNordicUart)},
    {"HM10 UART", kHm10Uart, std::size(kHm10Uart)},
    {"Device Events", kDeviceEvents, std::size(kDeviceEvents)},
};

}  // namespace

const BleServiceInfo* ble_service_info(uint16_t index) {
  return index < BleServiceIndexCount ? &kServices[index] : nullptr;
}

const BleCharacteristicInfo* ble_characteristic_info(uint16_t service, uint8_t index) {
  const BleServiceInfo* info = ble_service_info(service);
  // Looks up by array position, which equals each entry's index field because every table lists
  // its indices from 0 in order.
  return info && index < info->count ? &info->characteristics[index] : nullptr;
}

// The first match in service order wins; the outputs are written only on success.
bool ble_find_characteristic(const std::string& name, uint16_t* service, uint8_t* index) {
  for (uint16_t s = 0; s < BleServiceIndexCount; s++) {
    for (size_t c = 0; c < kServices[s].count; c++) {
      if (name == kServices[s].characteristics[c].name) {
        *service = s;
        *index = kServices[s].characteristics[c].index;
        return true;
      }
    }
  }
  return false;
}

size_t ble_characteristic_value_max(const BleCharacteristicInfo& info) {
  return info.max_size ? info.max_size : kBleVariableValueMax;
}

// Declares this end ready before waiting for the peer's marker; error is filled only when it is
// non-null.
bool BleClient::open(uint32_t timeout_ms, std::string* error) {
  if (!link_.declare_ready(IntercomChannelIdBle)) {
    if (error) *error = "could not declare the BLE channel ready";
    return false;
  }
  if (!link_.await_peer_ready(IntercomChannelIdBle, timeout_ms)) {
    if (error) *error = "the co-processor did not open its BLE channel";
    return false;
  }
  return true;
}

bool BleClient::send(const BleFrame& frame, uint32_t timeout_ms) { return send_raw(ble_encode(frame), timeout_ms); }

bool BleClient::send_raw(const std::vector<uint8_t>& payload, uint32_t timeout_ms) {
  // Success only when the link reports the whole payload sent.
  return link_.send(IntercomChannelIdBle, payload.data(), payload.size(), timeout_ms) == payload.size();
}

bool BleClient::send_system(BleSystemCommand command, const std::vector<uint8_t>& data, uint32_t timeout_ms) {
  BleFrame frame;
  frame.source = BleIntercomFrameSourceSystem;
  frame.frame_type = BleIntercomFrameTypeRequest;
  frame.command = command;
  frame.result = true;
  frame.data = data;
  return send(frame, timeout_ms);
}

bool BleClient::send_service(uint16_t index, BleServiceCommandEnum command, const std::vector<uint8_t>& data,
                             BleIntercomFrameType type, uint32_t timeout_ms) {
  BleFrame frame;
  frame.source = BleIntercomFrameSourceService;
  frame.frame_type = type;
  frame.command = command;
  frame.service_index = index;
  frame.result = true;
  frame.data = data;
  return send(frame, timeout_ms);
}

// Frames set aside by wait_for are handed out first, in arrival order, before the link is read
// again.
RxStatus BleClient::receive(BleFrame& frame, uint32_t timeout_ms) {
  if (!kept_.empty()) {
    frame = std::move(kept_.front());
    kept_.pop_front();
    return RxStatus::Ok;
  }
  return receive_link(frame, timeout_ms);
}

RxStatus BleClient::receive_link(BleFrame& frame, uint32_t timeout_ms) {
  // One deadline covers the whole loop, so skipped malformed frames do not extend the wait; once
  // it has passed, the remaining time is 0.
  const uint64_t deadline = link_.transport().now_ms() + timeout_ms;
  std::vector<uint8_t> payload;
  for (;;) {
    const uint64_t now = link_.transport().now_ms();
    const uint32_t left = now >= deadline ? 0 : uint32_t(deadline - now);
    RxStatus status = link_.receive_frame(IntercomChannelIdBle, payload, left);
    // Any non-Ok status from the link is passed back unchanged.
    if (status != RxStatus::Ok) return status;
    if (ble_decode(payload.data(), payload.size(), frame)) return RxStatus::Ok;
    // A frame that fails to decode is counted, logged and skipped, and reading continues.
    malformed_++;
    link_.log(LinkLogLevel::Warning, "malformed BLE frame of " + std::to_string(payload.size()) + " bytes skipped");
  }
}

// Searches kept frames first, then reads the link under one deadline. Non-matching frames are
// queued in arrival order for later receive or wait_for calls; on timeout they stay kept and false
// is returned.
bool BleClient::wait_for(const std::function<bool(const BleFrame&)>& match, BleFrame& frame, uint32_t timeout_ms) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (match(*it)) {
      frame = std::move(*it);
      kept_.erase(it);
      return true;
    }
  }
  const uint64_t deadline = link_.transport().now_ms() + timeout_ms;
  for (;;) {
    const uint64_t now = link_.transport().now_ms();
    BleFrame next;
    if (receive_link(next, now >= deadline ? 0 : uint32_t(deadline - now)) != RxStatus::Ok) return false;
    if (match(next)) {
      frame = std::move(next);
      return true;
    }
    kept_.push_back(std::move(next));
  }
}

bool BleClient::wait_response(BleSystemCommand command, BleFrame& frame, uint32_t timeout_ms) {
  return wait_for(
      [&](const BleFrame& f) {
        // A System answer is a Response frame with the same command.
        return f.source == BleIntercomFrameSourceSystem && f.frame_type == BleIntercomFrameTypeResponse &&
               f.command == command;
      },
      frame, timeout_ms);
}

bool BleClient::wait_service(uint16_t index, BleServiceCommandEnum command, BleIntercomFrameType type, BleFrame& frame,
                             uint32_t timeout_ms) {
  return wait_for(
      [&](const BleFrame& f) {
        // A Service frame matches only on index, command and the requested frame type together.
        return f.source == BleIntercomFrameSourceService && f.service_index == index && f.command == command &&
               f.frame_type == type;
      },
      frame, timeout_ms);
}

}  // namespace host_link
