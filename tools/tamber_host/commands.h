// The host tool's command groups beyond the link's own (monitor, send, shell, boot): one file
// each. Every group checks its arguments before anything touches the link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_link/link.h"
#include "status_lights/wire.h"

namespace tamber_host {

// Messages for the person at the terminal ("tamber-host: ..."), raw mode aware.
void note(const std::string& text);

// lights PRESET [COLOUR] | lights brightness LEVEL
struct LightsRequest {
  bool brightness = false;
  StatusLightsPreset preset = StatusLightsPresetOff;
  StatusLightsColor color = status_lights_rgb(255, 255, 255);
  float level = 1.0f;
};
std::optional<LightsRequest> lights_parse(const std::vector<std::string>& args, std::string* error);
int lights_run(host_link::Link& link, const LightsRequest& request);

// input watch [--count N]
struct InputRequest {
  uint32_t count = 0;  // 0: until interrupted or the link ends
};
std::optional<InputRequest> input_parse(const std::vector<std::string>& args, std::string* error);
int input_run(host_link::Link& link, const InputRequest& request);

// board [--world-control PATH] [--snapshot PNG [--seconds S] [--ms-per-pixel N]]
struct BoardRequest {
  std::string world_control;
  std::string snapshot;  // a PNG path: snapshot mode
  double seconds = 5.0;
  uint32_t ms_per_pixel = 8;
};
std::optional<BoardRequest> board_parse(const std::vector<std::string>& args, std::string* error);
// `link` (may be null): also the device's host on the intercom, for preset keys and input events.
int board_run(const BoardRequest& request, host_link::Link* link);

// Where `tamber-host board` looks for the world control socket when not told.
inline constexpr const char* kDefaultWorldControl = "tamber-world.sock";

// For the groups that report through the tool's own message functions.
struct CommandIo {
  void (*note)(const std::string& text);  // a message on standard error
  int (*usage_error)(const std::string& text);
};

// A secret's first line from FILE ('-': standard input), or asked for on the controlling terminal
// with echo off when FILE is empty; never taken from the command line.
bool read_secret(const std::string& file, const std::string& what, std::string& out, std::string* error);

// wifi init|scan|connect|disconnect|watch, over a synchronised link.
int wifi_command(host_link::Link& link, const std::vector<std::string>& args, const CommandIo& io);
// Checks the arguments before the link is opened; 0 when they are fine.
int wifi_check_args(const std::vector<std::string>& args, const CommandIo& io);

// info: the NWP information of channel 9 as a table.
int info_command(host_link::Link& link, const std::vector<std::string>& args, const CommandIo& io);

// tap IFNAME: channel 2 as a Linux TAP interface with the device's Wi-Fi MAC, its carrier
// following the Wi-Fi link; runs until interrupted or the link ends.
int tap_command(host_link::Link& link, const std::vector<std::string>& args, const CommandIo& io);

// air ...: the world control socket; needs no link.
int air_command(const std::vector<std::string>& args, const CommandIo& io);
// air central ...: the peer Bluetooth LE central, through the same socket.
int air_central_command(const std::vector<std::string>& args, const std::string& control, const CommandIo& io);

}  // namespace tamber_host
