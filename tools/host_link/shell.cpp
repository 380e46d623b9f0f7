// Remote shell session loop: one thread, poll() on the input and the link.
#include "host_link/shell.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "host_link/terminal.h"

namespace host_link {

namespace {

// Without a descriptor to poll, the link is read in steps of this length.
constexpr uint32_t kPollStepMs = 20;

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
  CliSession session(link);
  if (!session.open(options.open_timeout_ms, error)) return ShellEnd::OpenFailed;

  Transport& transport = link.transport();
  enum class Phase { Running, Lingering, Closing } phase = Phase::Running;
  ShellEnd reason = ShellEnd::PeerDisconnected;
  uint64_t quiet_since = 0;
  uint64_t close_deadline = 0;
  auto start_closing = [&](ShellEnd why) {
    reason = why;
    phase = Phase::Closing;
    close_deadline = transport.now_ms() + options.close_timeout_ms;
    return session.send_disconnect();
  };

  for (;;) {
    std::string output;
    session.take_messages(output);
    if (!output.empty()) {
      write_all(out_fd, output);
      quiet_since = transport.now_ms();
    }
    if (session.peer_disconnected()) return phase == Phase::Running ? ShellEnd::PeerDisconnected : reason;
    if (link.status() != LinkStatus::Ok) {
      if (error) *error = link_status_name(link.status());
      return ShellEnd::LinkFailed;
    }

    const uint64_t now = transport.now_ms();
    int timeout = -1;
    if (phase == Phase::Lingering) {
      if (now >= quiet_since + options.linger_ms) {
        start_closing(ShellEnd::InputEnded);
        continue;
      }
      timeout = int(quiet_since + options.linger_ms - now);
    } else if (phase == Phase::Closing) {
      if (now >= close_deadline) return reason;
      timeout = int(close_deadline - now);
    }

    const int link_fd = transport.poll_fd();
    std::vector<pollfd> fds = {{in_fd, POLLIN, 0}, {link_fd, POLLIN, 0}};
    if (link_fd < 0) fds.pop_back();
    if (options.share && link_fd >= 0) options.share->append_poll_fds(fds);
    if (phase != Phase::Running) fds[0].fd = -1;  // input no longer read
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
      uint8_t buf[1024];
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        phase = Phase::Lingering;  // end of input (or a terminal that hung up)
        quiet_since = transport.now_ms();
        continue;
      }
      const bool interactive = raw.active();
      const uint8_t* end = buf + n;
      const uint8_t* escape = interactive ? std::find(static_cast<const uint8_t*>(buf), end, options.escape) : end;
      if (escape != buf && !session.send_input(buf, size_t(escape - buf))) {
        if (error) {
          *error = link.status() == LinkStatus::Ok ? "the co-processor is not taking input"
                                                   : link_status_name(link.status());
        }
        return ShellEnd::LinkFailed;
      }
      if (escape != end) start_closing(ShellEnd::LocalQuit);
    }
  }
}

}  // namespace host_link
