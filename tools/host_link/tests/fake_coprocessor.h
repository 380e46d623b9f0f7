// A stand-in for the co-processor's end of the link, for tests: synchronises the way the
// firmware does, declares its channels ready, runs a toy command line on the command-line
// channel (banner, echo, "exit", Disconnect) and echoes frames of other channels back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host_link/frame.h"

namespace host_link::fake {

struct FakeCoprocessorConfig {
  std::vector<uint8_t> ready_channels{IntercomChannelIdCli, IntercomChannelIdWifiControl};
  // Generous, so a slow host start-up never fails a test.
  uint32_t sync_window_ms = 30000;
  std::string banner = "Welcome\r\n917>: ";
  // Sent once synchronised, after the ready markers, whatever the host declared.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> greeting;
  bool close_after_greeting = false;
  bool close_after_spawn = false;
  // Terminal bytes are echoed, as the shell's line editor does; off, they are taken silently.
  bool echo = true;
  // Called (in the co-processor's thread) once a Spawn has been answered with the banner.
  std::function<void()> on_spawn;
};

enum class FakeResult : uint8_t { HostClosed, SyncFailed, CorruptFrame, Closed };

struct FakeLog {
  std::vector<uint8_t> host_ready;  // channels in the order the host declared them
  std::string cli_input;            // terminal bytes received
  int spawns = 0;
  int disconnects = 0;              // Disconnects received
};

// Runs on fd (blocking) until the host closes its end. log may be null.
FakeResult fake_coprocessor_run(int fd, const FakeCoprocessorConfig& config, FakeLog* log);

}  // namespace host_link::fake
