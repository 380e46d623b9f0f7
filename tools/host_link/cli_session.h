// Host end of the remote command line on the command-line channel: opening a shell, sending
// terminal bytes, taking the co-processor's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli_intercom/wire.h"
#include "host_link/link.h"

namespace host_link {

// How long the co-processor gets to declare its command-line channel ready.
inline constexpr uint32_t kCliOpenTimeoutMs = 2000;

class CliSession {
 public:
  explicit CliSession(Link& link) : link_(link) {}

  // Declares the channel ready, waits for the co-processor's marker, sends Spawn.
  [[nodiscard]] bool open(uint32_t timeout_ms, std::string* error);

  // Terminal bytes as Data messages of at most 63 bytes each.
  [[nodiscard]] bool send_input(const uint8_t* data, size_t size, uint32_t timeout_ms = kFrameWriteTimeoutMs);
  [[nodiscard]] bool send_disconnect(uint32_t timeout_ms = kFrameWriteTimeoutMs);

  // Takes the messages already received, without waiting: terminal bytes are appended to
  // output; a Disconnect marks the session closed by the co-processor. Malformed messages are
  // reported through the link's log and dropped.
  void take_messages(std::string& output);

  bool peer_disconnected() const { return peer_disconnected_; }

 private:
  bool send_message(CliIntercomMessageType type, const uint8_t* data, size_t size, uint32_t timeout_ms);
  Link& link_;
  bool peer_disconnected_ = false;
};

}  // namespace host_link
