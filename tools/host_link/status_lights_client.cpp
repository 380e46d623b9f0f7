// Host end of the status lights' channel.
#include "host_link/status_lights_client.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace host_link {

// Succeeds only when send_raw reports that every encoded byte went out, so a partial send counts
// as a failure.
bool StatusLightsClient::send(const StatusLightsCommand& command, uint32_t timeout_ms) {
  uint8_t bytes[STATUS_LIGHTS_COMMAND_SIZE];
  status_lights_wire_encode(command, bytes);
  return send_raw(bytes, sizeof bytes, timeout_ms);
}

bool StatusLightsClient::run_preset(StatusLightsPreset preset, StatusLightsColor color, uint32_t timeout_ms) {
  return send(status_lights_command_run_preset(preset, color), timeout_ms);
}

bool StatusLightsClient::set_brightness(float brightness, uint32_t timeout_ms) {
  return send(status_lights_command_set_brightness(brightness), timeout_ms);
}

bool StatusLightsClient::send_raw(const uint8_t* data, size_t size, uint32_t timeout_ms) {
  // Link::send returns how much it sent. Comparing that with size makes both a failed send and a
  // partial send return false.
  return link_.send(IntercomChannelIdStatusLights, data, size, timeout_ms) == size;
}

std::optional<StatusLightsPreset> status_lights_parse_preset(const std::string& text) {
  for (uint8_t p = 0; p < StatusLightsPresetsCount; ++p) {
    // Either the preset's name or its decimal index matches. For example, "2" matches p == 2, but
    // "02" does not, because to_string gives "2".
    if (text == status_lights_preset_name(p) || text == std::to_string(p)) return StatusLightsPreset(p);
  }
  return std::nullopt;
}

std::optional<StatusLightsColor> status_lights_parse_color(const std::string& text) {
  struct Named {
    const char* name;
    uint8_t r, g, b;
  };
  static constexpr Named kNamed[] = {
      {"red", 255, 0, 0},       {"green", 0, 255, 0},     {"blue", 0, 0, 255},
      {"white", 255, 255, 255}, {"orange", 255, 165, 0},  {"yellow", 255, 255, 0},
      {"cyan", 0, 255, 255},    {"magenta", 255, 0, 255}, {"black", 0, 0, 0},
  };
  for (const Named& n : kNamed) {
    // Names match exactly and case-sensitively. "Red" misses here, then fails the hex check below.
    if (text == n.name) return status_lights_rgb(n.r, n.g, n.b);
  }
  // The '#' is optional: "#ff8000" and "ff8000" both leave hex = "ff8000".
  std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  if (hex.size() != 6) return std::nullopt;
  for (char c : hex) {
    // Every character must be a hex digit, so strtoul never sees a sign, a space or a "0x" prefix
    // that it would otherwise accept.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
  // Each shift keeps the low byte when narrowed. For "ff8000", v = 0xFF8000 gives red 0xFF, green
  // 0x80 and blue 0x00.
  return status_lights_rgb(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

std::optional<float> status_lights_parse_brightness(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const bool percent = text.back() == '%';
  const std::string number = percent ? text.substr(0, text.size() - 1) : text;
  if (number.empty()) return std::nullopt;
  char* end = nullptr;
  // Cleared first so an ERANGE set by strtof can be told apart from a value left over from earlier
  // calls.
  errno = 0;
  float v = std::strtof(number.c_str(), &end);
  // Rejects overflow or underflow, text with no digits, trailing characters such as "0.5x", and
  // inf or nan.
  if (errno != 0 || end == number.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  if (percent) v /= 100.0f;
  // The range is checked after scaling, so "50%" gives 0.5 and passes, while "150%" (1.5) and a
  // bare "50" are refused.
  if (v < 0.0f || v > 1.0f) return std::nullopt;
  return v;
}

}  // namespace host_link
