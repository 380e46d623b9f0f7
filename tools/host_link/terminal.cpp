// Local terminal raw mode with a restore path that works from signal handlers.
#include "host_link/terminal.h"

#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace host_link {

namespace {

// Read by signal handlers: written only while g_raw_fd says no handler may use it.
termios g_saved;
volatile sig_atomic_t g_raw_fd = -1;

}  // namespace

TerminalRawMode::TerminalRawMode(int fd) {
  if (g_raw_fd >= 0 || !isatty(fd) || tcgetattr(fd, &g_saved) != 0) return;
  termios raw = g_saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_raw_fd = fd;
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    g_raw_fd = -1;
    return;
  }
  active_ = true;
}

TerminalRawMode::~TerminalRawMode() {
  if (!active_) return;
  // Restore first: a signal arriving in between restores once more, which is harmless.
  const int fd = g_raw_fd;
  tcsetattr(fd, TCSAFLUSH, &g_saved);
  g_raw_fd = -1;
}

bool terminal_raw_active() { return g_raw_fd >= 0; }

void terminal_restore_from_signal() {
  const int fd = g_raw_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
}

}  // namespace host_link
