// Host end of the BLE channel (5): System commands, the GATT services' frames, status reports.
// Built on the firmware's own wire format (ble/service/wire.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ble/service/wire.h"
#include "host_link/link.h"

namespace host_link {

// One frame of the channel, header fields in host order.
struct BleFrame {
  uint8_t source = 0;
  uint8_t frame_type = 0;
  uint8_t command = 0;
  uint16_t service_index = 0;
  bool result = false;
  std::vector<uint8_t> data;

  bool is_status_report() const {
    return source == BleIntercomFrameSourceSystem && frame_type == BleIntercomFrameTypeRequest &&
           command == BleCommandSetStatus;
  }
};

using BlePackEntry = std::pair<uint8_t, std::vector<uint8_t>>;  // intercom index, value

// The service data pack of entries, in order. Values longer than 255 bytes are cut.
std::vector<uint8_t> ble_pack(const std::vector<BlePackEntry>& entries);
// False when the pack is empty or an entry runs past its end.
bool ble_unpack(const std::vector<uint8_t>& data, std::vector<BlePackEntry>& entries);

// The header and data of a frame as the wire carries them.
std::vector<uint8_t> ble_encode(const BleFrame& frame);
// False when the payload is shorter than a header or than the size it declares.
bool ble_decode(const uint8_t* payload, size_t size, BleFrame& frame);

// The status record of a GetStatus answer or a report; false when the data is not one.
bool ble_state_of(const BleFrame& frame, BleState& state);

const char* ble_status_name(unsigned status);
// One line for a person: "System Response Enable result=1 data=[03]".
std::string ble_frame_text(const BleFrame& frame);

// The five GATT services as the channel names them (the firmware's descriptor table, which a
// whole-system test keeps in step): each characteristic's intercom index, name, GATT properties
// and largest value. A variable-size value (max_size 0) takes the size of its first value, up to
// kBleVariableValueMax bytes.
struct BleCharacteristicInfo {
  uint8_t index;
  const char* name;
  uint8_t properties;  // 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate
  uint8_t max_size;    // 0: variable
};

struct BleServiceInfo {
  const char* name;
  const BleCharacteristicInfo* characteristics;
  size_t count;
};

constexpr size_t kBleVariableValueMax = 240;

// Null when index is not below BleServiceIndexCount.
const BleServiceInfo* ble_service_info(uint16_t index);
// The characteristic of a service by intercom index; null when there is none.
const BleCharacteristicInfo* ble_characteristic_info(uint16_t service, uint8_t index);
// The characteristic with this name (exact, as in the table) in any service.
bool ble_find_characteristic(const std::string& name, uint16_t* service, uint8_t* index);
// The longest value the characteristic takes.
size_t ble_characteristic_value_max(const BleCharacteristicInfo& info);

class BleClient {
 public:
  explicit BleClient(Link& link) : link_(link) {}

  // Declares the channel ready and waits for the co-processor's marker.
  [[nodiscard]] bool open(uint32_t timeout_ms, std::string* error);

  [[nodiscard]] bool send(const BleFrame& frame, uint32_t timeout_ms = kFrameWriteTimeoutMs);
  [[nodiscard]] bool send_raw(const std::vector<uint8_t>& payload, uint32_t timeout_ms = kFrameWriteTimeoutMs);
  [[nodiscard]] bool send_system(BleSystemCommand command, const std::vector<uint8_t>& data = {},
                                 uint32_t timeout_ms = kFrameWriteTimeoutMs);
  // A Service frame; requests carry result true.
  [[nodiscard]] bool send_service(uint16_t index, BleServiceCommandEnum command, const std::vector<uint8_t>& data,
                                  BleIntercomFrameType type = BleIntercomFrameTypeRequest,
                                  uint32_t timeout_ms = kFrameWriteTimeoutMs);

  // The next frame (kept ones first). Malformed frames are reported through the link's log
  // and skipped. Timeout when none came in time.
  RxStatus receive(BleFrame& frame, uint32_t timeout_ms);
  // The first frame that `match` accepts; frames passed over are kept for later receives.
  bool wait_for(const std::function<bool(const BleFrame&)>& match, BleFrame& frame, uint32_t timeout_ms);
  // The answer to a System command, or to a Service command of `index`.
  bool wait_response(BleSystemCommand command, BleFrame& frame, uint32_t timeout_ms);
  bool wait_service(uint16_t index, BleServiceCommandEnum command, BleIntercomFrameType type, BleFrame& frame,
                    uint32_t timeout_ms);

  size_t malformed() const { return malformed_; }

 private:
  RxStatus receive_link(BleFrame& frame, uint32_t timeout_ms);
  Link& link_;
  std::deque<BleFrame> kept_;
  size_t malformed_ = 0;
};

}  // namespace host_link
