// tamber-host lights: presets and brightness on the status lights' channel, as the device's
// host sends them.
#include <string>

#include "commands.h"
#include "host_link/status_lights_client.h"

namespace tamber_host {

namespace {

constexpr uint32_t kLightsTimeoutMs = 2000;

}  // namespace

std::optional<LightsRequest> lights_parse(const std::vector<std::string>& args, std::string* error) {
  LightsRequest request;
  if (args.empty()) {
    *error = "lights needs a preset (off static fade rainbow blink) or brightness LEVEL";
    return std::nullopt;
  }
  if (args[0] == "brightness") {
    std::optional<float> level = args.size() == 2 ? host_link::status_lights_parse_brightness(args[1]) : std::nullopt;
    if (!level) {
      *error = "brightness needs a level from 0.0 to 1.0 (or 0% to 100%)";
      return std::nullopt;
    }
    request.brightness = true;
    request.level = *level;
    return request;
  }
  std::optional<StatusLightsPreset> preset = host_link::status_lights_parse_preset(args[0]);
  if (!preset) {
    *error = "unknown preset " + args[0] + " (off static fade rainbow blink)";
    return std::nullopt;
  }
  request.preset = *preset;
  if (args.size() > 2) {
    *error = "lights takes one colour";
    return std::nullopt;
  }
  if (args.size() == 2) {
    std::optional<StatusLightsColor> color = host_link::status_lights_parse_color(args[1]);
    if (!color) {
      *error = "not a colour: " + args[1] + " (#RRGGBB or red green blue white orange yellow cyan magenta black)";
      return std::nullopt;
    }
    request.color = *color;
  }
  return request;
}

int lights_run(host_link::Link& link, const LightsRequest& request) {
  host_link::StatusLightsClient lights(link);
  const bool sent = request.brightness ? lights.set_brightness(request.level, kLightsTimeoutMs)
                                       : lights.run_preset(request.preset, request.color, kLightsTimeoutMs);
  if (!sent) {
    note(std::string("the co-processor did not take the command (link: ") + host_link::link_status_name(link.status()) +
         ")");
    return 1;
  }
  // Give the last frame time to leave before the link closes.
  link.pump(50);
  return 0;
}

}  // namespace tamber_host
