// tamber-host board: the simulated board of a running firmware, for a person. The status light
// as a coloured block in the terminal (24-bit colour, with the PWM duty values beside it), keys
// for the buttons, the mode switch and the knob, all through the firmware's world control
// socket; with --port the tool is also the device's host (input events, preset keys). Snapshot
// mode writes the light's colour over a few seconds as a PNG strip.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "host_link/input_client.h"
#include "host_link/status_lights_client.h"
#include "host_link/terminal.h"
#include "host_link/world_control.h"
#include "light_strip.h"
#include "world/control_wire.h"

using nlohmann::json;

namespace tamber_host {

namespace {

constexpr int kRefreshMs = 50;
constexpr uint32_t kClickHoldMs = 150;
constexpr double kSnapshotSecondsMax = 60.0;
constexpr size_t kEventLines = 6;

const char* const kButtons[] = {"ok", "back", "start"};
const char* const kButtonNames[] = {"Ok", "Back", "Start/Pause"};
const char* const kPositions[] = {"busy", "status", "off", "apps", "settings"};

bool ask(host_link::WorldControlClient& world, const json& request, json* reply, std::string* error) {
  if (!world.request(request, reply, error)) return false;
  if (!reply->value("ok", false)) {
    *error = reply->value("error", std::string("refused"));
    return false;
  }
  return true;
}

std::string block(int r, int g, int b, int width) {
  char head[48];
  std::snprintf(head, sizeof head, "\x1b[48;2;%d;%d;%dm", r, g, b);
  return head + std::string(size_t(width), ' ') + "\x1b[0m";
}

// --- snapshot ---------------------------------------------------------------------------------

int snapshot(host_link::WorldControlClient& world, const BoardRequest& request) {
  json reply;
  std::string error;
  if (!ask(world, {{"cmd", WORLD_CONTROL_BOARD_STATE}}, &reply, &error)) {
    note("board: " + error);
    return 1;
  }
  const uint64_t from = reply.value("time_ms", uint64_t(0));
  const uint64_t span = uint64_t(std::llround(request.seconds * 1000.0));
  note("recording the light for " + std::to_string(span) + " ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(span + 100));

  std::vector<LightSample> samples;
  uint64_t since = from;
  for (;;) {
    if (!ask(world, {{"cmd", WORLD_CONTROL_BOARD_LIGHT_HISTORY}, {"since_ms", since}}, &reply, &error)) {
      note("board: " + error);
      return 1;
    }
    const json& list = reply["samples"];
    for (size_t i = 0; i < list.size(); ++i) {
      if (!samples.empty() && i == 0) continue;  // the page starts with the colour at `since`
      const json& s = list[i];
      samples.push_back(
          LightSample{s[0].get<uint64_t>(), s[1].get<uint8_t>(), s[2].get<uint8_t>(), s[3].get<uint8_t>()});
    }
    if (list.size() < WORLD_CONTROL_BOARD_HISTORY_MAX) break;
    since = samples.back().time_ms;
  }
  LightStripOptions options;
  options.from_ms = from;
  options.to_ms = from + span;
  options.ms_per_pixel = request.ms_per_pixel;
  const LightStrip strip = light_strip_render(samples, options);
  if (!light_strip_write_png(strip, request.snapshot, &error)) {
    note(error);
    return 1;
  }
  std::printf("%s: %u x %u px, %llu ms of the light from %llu ms, %u ms a pixel, %zu changes\n",
              request.snapshot.c_str(), strip.width, strip.height, static_cast<unsigned long long>(span),
              static_cast<unsigned long long>(from), request.ms_per_pixel, samples.size());
  return 0;
}

// --- live view --------------------------------------------------------------------------------

struct Live {
  host_link::WorldControlClient& world;
  host_link::Link* link;
  std::deque<std::string> events;  // the newest input events from the host's side
  std::string message;
  int preset = 0;
  int colour = 0;
  float brightness = 1.0f;
  json state;
};

const char* const kColours[] = {"orange", "red", "green", "blue", "white", "magenta", "cyan", "yellow"};

void send_preset(Live& live) {
  host_link::StatusLightsClient lights(*live.link);
  const auto colour = host_link::status_lights_parse_color(kColours[live.colour]);
  const bool ok = lights.run_preset(StatusLightsPreset(live.preset), *colour, 1000);
  live.message = std::string(ok ? "sent preset " : "could not send preset ") +
                 status_lights_preset_name(uint8_t(live.preset)) + " " + kColours[live.colour];
}

void send_brightness(Live& live) {
  host_link::StatusLightsClient lights(*live.link);
  const bool ok = lights.set_brightness(live.brightness, 1000);
  char text[64];
  std::snprintf(text, sizeof text, "%s brightness %.1f", ok ? "sent" : "could not send", double(live.brightness));
  live.message = text;
}

void act(Live& live, const json& request, const std::string& what) {
  json reply;
  std::string error;
  live.message = ask(live.world, request, &reply, &error) ? what : "refused: " + error;
}

// Returns false to quit.
bool key(Live& live, const std::string& k) {
  if (k == "q" || k == "\x03" || k == "\x1d") return false;
  for (int b = 0; b < 3; ++b) {
    const char lower = kButtonNames[b][0] | 0x20;
    if (k.size() == 1 && k[0] == lower) {
      act(live,
          {{"cmd", WORLD_CONTROL_BOARD_BUTTON},
           {"button", kButtons[b]},
           {"action", "click"},
           {"hold_ms", kClickHoldMs}},
          std::string("click ") + kButtonNames[b]);
    } else if (k.size() == 1 && k[0] == (lower & ~0x20)) {
      const bool down = live.state["buttons"].value(kButtonNames[b], false);
      act(live, {{"cmd", WORLD_CONTROL_BOARD_BUTTON}, {"button", kButtons[b]}, {"action", down ? "release" : "press"}},
          std::string(down ? "release " : "hold ") + kButtonNames[b]);
    }
  }
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '5') {
    act(live, {{"cmd", WORLD_CONTROL_BOARD_SWITCH}, {"position", kPositions[k[0] - '1']}},
        std::string("switch to ") + kPositions[k[0] - '1']);
  }
  if (k == "\x1b[C" || k == ".") act(live, {{"cmd", WORLD_CONTROL_BOARD_KNOB}, {"steps", 1}}, "knob +1");
  if (k == "\x1b[D" || k == ",") act(live, {{"cmd", WORLD_CONTROL_BOARD_KNOB}, {"steps", -1}}, "knob -1");
  if (k == ">") act(live, {{"cmd", WORLD_CONTROL_BOARD_KNOB}, {"steps", 5}}, "knob +5");
  if (k == "<") act(live, {{"cmd", WORLD_CONTROL_BOARD_KNOB}, {"steps", -5}}, "knob -5");
  if (live.link) {
    if (k == "p") {
      live.preset = (live.preset + 1) % StatusLightsPresetsCount;
      send_preset(live);
    } else if (k == "c") {
      live.colour = (live.colour + 1) % int(std::size(kColours));
      send_preset(live);
    } else if (k == "+" || k == "-") {
      live.brightness = std::clamp(live.brightness + (k == "+" ? 0.1f : -0.1f), 0.0f, 1.0f);
      live.brightness = std::round(live.brightness * 10.0f) / 10.0f;
      send_brightness(live);
    }
  }
  return true;
}

void draw(const Live& live) {
  const json& light = live.state["light"];
  const int r = light.value("red", 0), g = light.value("green", 0), b = light.value("blue", 0);
  const int top = std::max({r, g, b});
  const int hr = top ? r * 255 / top : 0, hg = top ? g * 255 / top : 0, hb = top ? b * 255 / top : 0;
  std::string out = "\x1b[H";
  auto line = [&](const std::string& text) { out += text + "\x1b[K\r\n"; };
  line("tamber-host board   (world clock " + std::to_string(live.state.value("time_ms", uint64_t(0)) / 1000) + " s)");
  line("");
  char text[160];
  for (int row = 0; row < 3; ++row) {
    std::string l = "  " + block(r, g, b, 12) + "  " + block(hr, hg, hb, 6);
    if (row == 0) {
      std::snprintf(text, sizeof text, "   light %s  R %3d  G %3d  B %3d", light.value("lit", false) ? "on " : "off", r,
                    g, b);
      l += text;
    } else if (row == 1 && light.contains("duty")) {
      std::snprintf(text, sizeof text, "   PWM duty %u %u %u of %u", light["duty"][0].get<unsigned>(),
                    light["duty"][1].get<unsigned>(), light["duty"][2].get<unsigned>(), light.value("period", 0u));
      l += text;
    } else if (row == 2) {
      l += "   (left: as lit; right: its hue at full brightness)";
    }
    line(l);
  }
  line("");
  std::string buttons = "  buttons:";
  for (const char* name : kButtonNames) {
    const bool down = live.state["buttons"].value(name, false);
    buttons += down ? std::string("  \x1b[7m ") + name + " \x1b[0m" : std::string("  [") + name + "]";
  }
  line(buttons + "    switch: " + live.state.value("switch", std::string("?")));
  line("");
  line("  keys: o b s click Ok/Back/Start   O B S hold/release   1-5 switch Busy..Settings");
  line("        <- -> or , . turn the knob (< > five steps)   q quit");
  if (live.link) {
    line("        p next preset   c next colour   + - brightness");
    line("");
    line("  input events on the host's channel (newest last):");
    for (size_t i = 0; i < kEventLines; ++i) line("    " + (i < live.events.size() ? live.events[i] : std::string()));
  } else {
    line("        (add --port to be the device's host: presets, brightness, input events)");
  }
  line("");
  line("  " + live.message);
  out += "\x1b[J";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

int live_view(host_link::WorldControlClient& world, host_link::Link* link) {
  Live live{world, link, {}, {}, 0, 0, 1.0f, json::object()};
  std::unique_ptr<host_link::InputClient> input;
  if (link) {
    input = std::make_unique<host_link::InputClient>(*link);
    if (!input->open()) {
      note("cannot open the input channel");
      return 1;
    }
  }
  host_link::TerminalRawMode raw(STDIN_FILENO);
  const std::string hide = "\x1b[2J\x1b[?25l";
  (void)!write(STDOUT_FILENO, hide.data(), hide.size());
  int status = 0;
  for (;;) {
    json reply;
    std::string error;
    if (!ask(world, {{"cmd", WORLD_CONTROL_BOARD_STATE}}, &reply, &error)) {
      note("board: " + error);
      status = 1;
      break;
    }
    live.state = reply;
    if (input) {
      InputCommonEvent event{};
      while (input->next(event, 0) == host_link::RxStatus::Ok) {
        live.events.push_back(host_link::input_event_text(event) + "   (" +
                              host_link::input_state_text(input->state()) + ")");
        if (live.events.size() > kEventLines) live.events.pop_front();
      }
      if (link->status() != host_link::LinkStatus::Ok)
        live.message = std::string("link: ") + host_link::link_status_name(link->status());
    }
    draw(live);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, kRefreshMs) > 0) {
      char buffer[64];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      std::string keys(buffer, size_t(n));
      bool go_on = true;
      for (size_t i = 0; i < keys.size() && go_on;) {
        size_t len = 1;
        if (keys[i] == '\x1b' && i + 2 < keys.size() && keys[i + 1] == '[') len = 3;
        go_on = key(live, keys.substr(i, len));
        i += len;
      }
      if (!go_on) break;
    }
    if (link) link->pump(0);
  }
  const std::string show = "\x1b[?25h\r\n";
  (void)!write(STDOUT_FILENO, show.data(), show.size());
  return status;
}

}  // namespace

std::optional<BoardRequest> board_parse(const std::vector<std::string>& args, std::string* error) {
  BoardRequest request;
  if (const char* env = std::getenv("TAMBER_WORLD_CONTROL")) request.world_control = env;
  if (request.world_control.empty()) request.world_control = kDefaultWorldControl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--world-control" && has_value) {
      request.world_control = args[++i];
    } else if (a == "--snapshot" && has_value) {
      request.snapshot = args[++i];
    } else if (a == "--seconds" && has_value) {
      char* end = nullptr;
      const double s = std::strtod(args[++i].c_str(), &end);
      if (*end != '\0' || !(s > 0.0 && s <= kSnapshotSecondsMax)) {
        *error = "--seconds needs a time from 0 to 60";
        return std::nullopt;
      }
      request.seconds = s;
    } else if (a == "--ms-per-pixel" && has_value) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 1000) {
        *error = "--ms-per-pixel needs 1 to 1000";
        return std::nullopt;
      }
      request.ms_per_pixel = uint32_t(n);
    } else {
      *error = "unexpected argument " + a + " for board";
      return std::nullopt;
    }
  }
  return request;
}

int board_run(const BoardRequest& request, host_link::Link* link) {
  host_link::WorldControlClient world;
  std::string error;
  if (!world.connect(request.world_control, &error)) {
    note(error + " (start the firmware with --world-control " + request.world_control + ")");
    return 1;
  }
  if (!request.snapshot.empty()) return snapshot(world, request);
  return live_view(world, link);
}

}  // namespace tamber_host
