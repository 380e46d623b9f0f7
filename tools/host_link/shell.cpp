// Remote shell session loop: one thread, poll() on the input and the link.
#include "host_link/shell.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "host_link/terminal.h"

namespace host_link {

namespace {

// Without a descriptor to poll, the link is read in steps of this length.
constexpr uint32_t kPollStepMs = 20;
// Input sent and not yet answered, at most: half of the co-processor's 4096-byte receive
// stream, with its 1024-byte pipe to the shell behind it as further margin.
constexpr size_t kInputWindow = 2048;
// Input read ahead of what can be sent; reading stops above this.
constexpr size_t kPendingLimit = 1u << 24;
// Once the input has ended, input the co-processor has not taken for this long is given up.
constexpr uint64_t kInputStallMs = 2000;
// Piped input starts after the shell's greeting (so that it is not taken for an answer), or
// after this long without one.
constexpr uint64_t kGreetingWaitMs = 1000;

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;  // output gone: the session goes on regardless
    }
  }
}

void note_dropped(int out_fd, size_t bytes, bool interactive) {
  // On a terminal the note goes with the output; piped, it goes to standard error.
  const std::string text = "\r\ntamber-host: " + std::to_string(bytes) +
                           " bytes of input not sent: the co-processor stopped taking input\r\n";
  write_all(interactive ? out_fd : STDERR_FILENO, text);
}

}  // namespace

const char* shell_end_name(ShellEnd end) {
  switch (end) {
    case ShellEnd::PeerDisconnected: return "the co-processor closed the shell";
    case ShellEnd::LocalQuit: return "quit";
    case ShellEnd::InputEnded: return "end of input";
    case ShellEnd::LinkFailed: return "link failed";
    case ShellEnd::OpenFailed: return "cannot open the shell";
  }
  return "?";
}

ShellEnd shell_run(Link& link, int in_fd, int out_fd, const ShellOptions& options, std::string* error) {
  // Raw before the shell opens, so nothing typed meanwhile is cooked or turned into a signal.
  TerminalRawMode raw(in_fd);
  const bool interactive = raw.active();
  CliSession session(link);
  if (!session.open(options.open_timeout_ms, error)) return ShellEnd::OpenFailed;

  Transport& transport = link.transport();
  enum class Phase { Running, Lingering, Closing } phase = Phase::Running;
  ShellEnd reason = ShellEnd::PeerDisconnected;
  uint64_t quiet_since = transport.now_ms();
  uint64_t close_deadline = 0;
  auto start_closing = [&](ShellEnd why) {
    reason = why;
    phase = Phase::Closing;
    close_deadline = transport.now_ms() + options.close_timeout_ms;
    return session.send_disconnect();
  };

  // Input is paced: the co-processor's receive thread waits when its receive stream is full,
  // and a wait in the middle of traffic trips its link watchdog. There is no acknowledgement
  // on the channel, so what it has taken is judged from what it sends back: every byte of
  // echo or output counts for one byte of input, and no more than kInputWindow bytes are
  // outstanding. Piped input goes a line at a time, each once the previous one is answered.
  std::string pending;     // read, not sent yet
  size_t outstanding = 0;  // sent, not answered yet
  bool greeted = interactive;
  const uint64_t opened_at = transport.now_ms();
  auto send_pending = [&]() -> bool {
    if (!greeted && transport.now_ms() < opened_at + kGreetingWaitMs) return true;
    greeted = true;
    while (!pending.empty() && outstanding < kInputWindow) {
      size_t n = std::min(pending.size(), kInputWindow - outstanding);
      if (!interactive) {
        if (outstanding > 0) return true;
        const size_t line_end = pending.find_first_of("\r\n");
        if (line_end != std::string::npos) n = std::min(n, line_end + 1);
      }
      if (!session.send_input(reinterpret_cast<const uint8_t*>(pending.data()), n)) return false;
      pending.erase(0, n);
      outstanding += n;
    }
    return true;
  };

  for (;;) {
    std::string output;
    session.take_messages(output);
    if (!output.empty()) {
      write_all(out_fd, output);
      quiet_since = transport.now_ms();
      outstanding -= std::min(outstanding, output.size());
      greeted = true;
    }
    if (session.peer_disconnected()) return phase == Phase::Running ? ShellEnd::PeerDisconnected : reason;
    if (link.status() != LinkStatus::Ok) {
      if (error) *error = link_status_name(link.status());
      return ShellEnd::LinkFailed;
    }
    if (phase != Phase::Closing && !send_pending()) {
      if (error) {
        *error = link.status() == LinkStatus::Ok ? "the co-processor is not taking input"
                                                 : link_status_name(link.status());
      }
      return ShellEnd::LinkFailed;
    }

    const uint64_t now = transport.now_ms();
    int timeout = -1;
    if (phase == Phase::Lingering) {
      // Input that the co-processor stopped taking is given up after a while, so that the
      // session still ends.
      const uint64_t quiet_for = pending.empty() ? uint64_t(options.linger_ms) : std::max<uint64_t>(options.linger_ms, kInputStallMs);
      if (now >= quiet_since + quiet_for) {
        if (!pending.empty()) {
          note_dropped(out_fd, pending.size(), interactive);
          pending.clear();
        }
        start_closing(ShellEnd::InputEnded);
        continue;
      }
      timeout = int(quiet_since + quiet_for - now);
    } else if (phase == Phase::Closing) {
      if (now >= close_deadline) return reason;
      timeout = int(close_deadline - now);
    }
    if (phase != Phase::Closing && !greeted && !pending.empty()) {
      const uint64_t until = opened_at + kGreetingWaitMs;
      const int left = until > now ? int(until - now) : 0;
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }

    const int link_fd = transport.poll_fd();
    std::vector<pollfd> fds = {{in_fd, POLLIN, 0}, {link_fd, POLLIN, 0}};
    if (link_fd < 0) fds.pop_back();
    if (options.share && link_fd >= 0) options.share->append_poll_fds(fds);
    // Input is no longer read once it ended, nor while plenty of it waits.
    if (phase != Phase::Running || pending.size() >= kPendingLimit) fds[0].fd = -1;
    const int ready = poll(fds.data(), nfds_t(fds.size()), link_fd >= 0 ? timeout : 0);
    if (ready < 0 && errno != EINTR) {
      if (error) *error = "poll failed";
      return ShellEnd::LinkFailed;
    }
    if (link_fd < 0) {
      link.pump(fds[0].revents ? 0 : kPollStepMs);
    } else if (fds[1].revents) {
      link.pump(0);
    }
    if (options.share) options.share->service();

    if (phase == Phase::Running && fds[0].revents) {
      uint8_t buf[4096];
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        phase = Phase::Lingering;  // end of input (or a terminal that hung up)
        quiet_since = transport.now_ms();
        continue;
      }
      const uint8_t* end = buf + n;
      const uint8_t* escape = interactive ? std::find(static_cast<const uint8_t*>(buf), end, options.escape) : end;
      pending.append(reinterpret_cast<const char*>(buf), size_t(escape - buf));
      if (escape != end) {
        if (!send_pending()) {
          if (error) *error = link_status_name(link.status());
          return ShellEnd::LinkFailed;
        }
        start_closing(ShellEnd::LocalQuit);
      }
    }
  }
}

}  // namespace host_link
