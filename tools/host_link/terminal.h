// Raw mode for the local terminal of an interactive session.
#pragma once

namespace host_link {

// Puts a terminal into raw mode (every byte goes through as typed, Ctrl-C included) and restores
// it when destroyed. Does nothing for a descriptor that is not a terminal. One at a time.
class TerminalRawMode {
 public:
  explicit TerminalRawMode(int fd);
  ~TerminalRawMode();
  TerminalRawMode(const TerminalRawMode&) = delete;
  TerminalRawMode& operator=(const TerminalRawMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Whether a TerminalRawMode is in force (messages then need "\r\n").
bool terminal_raw_active();

// Restores the terminal a TerminalRawMode holds, if any. Async-signal-safe, for handlers of
// fatal signals.
void terminal_restore_from_signal();

}  // namespace host_link
