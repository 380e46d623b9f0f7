// Host end of the status lights' channel: presets and brightness, as the device's host sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host_link/link.h"
#include "status_lights/wire.h"

namespace host_link {

class StatusLightsClient {
 public:
  explicit StatusLightsClient(Link& link) : link_(link) {}

  // Each waits (within timeout_ms) for the co-processor to open its channel, then sends one
  // 12-byte command. False when it could not be sent.
  [[nodiscard]] bool run_preset(StatusLightsPreset preset, StatusLightsColor color, uint32_t timeout_ms);
  [[nodiscard]] bool set_brightness(float brightness, uint32_t timeout_ms);
  // Any payload, for tests of what the co-processor does with it.
  [[nodiscard]] bool send_raw(const uint8_t* data, size_t size, uint32_t timeout_ms);

 private:
  bool send(const StatusLightsCommand& command, uint32_t timeout_ms);
  Link& link_;
};

// "off", "static", "fade", "rainbow", "blink" (or the preset's number).
std::optional<StatusLightsPreset> status_lights_parse_preset(const std::string& text);
// "#RRGGBB", "RRGGBB" or a name: red green blue white orange yellow cyan magenta black.
std::optional<StatusLightsColor> status_lights_parse_color(const std::string& text);
// 0.0 to 1.0, or a percentage such as "50%".
std::optional<float> status_lights_parse_brightness(const std::string& text);

}  // namespace host_link
