// Interactive remote shell: joins a local terminal (or any pair of descriptors) to the
// co-processor's command line.
#pragma once

#include <cstdint>
#include <string>

#include "host_link/cli_session.h"
#include "host_link/link.h"
#include "host_link/link_share.h"

namespace host_link {

inline constexpr uint8_t kShellEscape = 0x1d;  // Ctrl-]

struct ShellOptions {
  uint32_t open_timeout_ms = kCliOpenTimeoutMs;
  // After the input ends: how long the output must stay quiet before the shell is closed.
  uint32_t linger_ms = 500;
  // How long to wait for the co-processor's Disconnect after sending ours.
  uint32_t close_timeout_ms = 1000;
  // Typed on a terminal, quits locally (a Disconnect is sent first). Not used for piped input.
  uint8_t escape = kShellEscape;
  // Other programs reaching the same link, served between keystrokes (optional).
  LinkShare* share = nullptr;
};

enum class ShellEnd : uint8_t {
  PeerDisconnected,  // the co-processor closed the shell
  LocalQuit,         // the escape byte was typed
  InputEnded,        // the input reached its end
  LinkFailed,
  OpenFailed,
};
const char* shell_end_name(ShellEnd end);

// Runs one session: in_fd is put into raw mode when it is a terminal (and always restored),
// typed bytes go to the co-processor, its output is written to out_fd. Waits with poll() on
// in_fd and the transport's descriptor when it has one. *error says why on OpenFailed/LinkFailed.
ShellEnd shell_run(Link& link, int in_fd, int out_fd, const ShellOptions& options, std::string* error);

}  // namespace host_link
