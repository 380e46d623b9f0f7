// Transports over file descriptors: terminal devices and Unix stream sockets.
#include "host_link/transport.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace host_link {

namespace {

// CLOCK_MONOTONIC, so time-outs are not thrown off by changes to the wall clock.
uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// What is left of `timeout_ms` counted from `start` (kWaitForever stays so); false once it has
// run out.
bool time_left(uint64_t start, uint32_t timeout_ms, uint32_t& left) {
  // Example: timeout_ms 1000 with 300 ms spent leaves 700; at 1000 ms spent it returns false, so a
  // time-out of 0 returns false at once.
  if (timeout_ms == kWaitForever) {
    left = kWaitForever;
    return true;
  }
  const uint64_t spent = monotonic_ms() - start;
  if (spent >= timeout_ms) return false;
  left = uint32_t(timeout_ms - spent);
  return true;
}

// Sockets are written with send so that MSG_NOSIGNAL can be passed; other descriptors use write.
bool fd_is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The transport owns fd from here on and makes it non-blocking, so waiting is left to poll; if
// that fails it starts closed and every call returns 0.
FdTransport::FdTransport(int fd) : fd_(fd), socket_(fd_is_socket(fd)) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) closed_ = true;
}

FdTransport::~FdTransport() {
  if (fd_ >= 0) close(fd_);
}

uint64_t FdTransport::now_ms() { return monotonic_ms(); }

// True when the descriptor is ready or reports hang-up/error (the next I/O call says which);
// false on time-out.
bool FdTransport::wait(short events, uint32_t timeout_ms) {
  const uint64_t start = monotonic_ms();
  for (;;) {
    uint32_t left = 0;
    if (!time_left(start, timeout_ms, left)) return false;
    const int wait_ms = left == kWaitForever ? -1 : int(left);
    // end_fd_ is polled beside the descriptor when set; if only it fires, the link is marked
    // closed.
    pollfd p[2] = {{fd_, events, 0}, {end_fd_, POLLIN, 0}};
    const int r = poll(p, end_fd_ >= 0 ? 2 : 1, wait_ms);
    if (r > 0) {
      if (p[1].revents != 0 && p[0].revents == 0) closed_ = true;
      return true;
    }
    // EINTR loops and recomputes the time left; any other poll error closes the link but returns
    // true, so the caller's next I/O call ends at once.
    if (r < 0 && errno != EINTR) {
      closed_ = true;
      return true;
    }
  }
}

// Returns what is available now, at most n and not necessarily n; 0 means time-out, closure, or n
// of 0. With a time-out of 0 it tries once and does not wait.
size_t FdTransport::read(uint8_t* buf, size_t n, uint32_t timeout_ms) {
  if (n == 0) return 0;
  const uint64_t start = monotonic_ms();
  while (!closed_) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return size_t(r);
    if (r == 0) {
      closed_ = true;  // end of stream
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      closed_ = true;  // EIO: the other end of a pseudo-terminal has gone
      break;
    }
    uint32_t left = 0;
    if (!time_left(start, timeout_ms, left) || !wait(POLLIN, left)) break;
  }
  return 0;
}

// Returns how many bytes went out, fewer than n on time-out or closure; a closed transport writes
// nothing.
size_t FdTransport::write(const uint8_t* buf, size_t n, uint32_t timeout_ms) {
  const uint64_t start = monotonic_ms();
  size_t done = 0;
  while (done < n && !closed_) {
    // MSG_NOSIGNAL: a peer that has gone is a closed link, not a reason to die of SIGPIPE.
    const ssize_t r = socket_ ? ::send(fd_, buf + done, n - done, MSG_NOSIGNAL) : ::write(fd_, buf + done, n - done);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      closed_ = true;
      break;
    }
    uint32_t left = 0;
    if (!time_left(start, timeout_ms, left) || !wait(POLLOUT, left)) break;
  }
  return done;
}

bool terminal_device_set_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // CLOCAL ignores modem control lines, CREAD enables the receiver, CRTSCTS turns on RTS/CTS flow
  // control.
  t.c_cflag |= CLOCAL | CREAD | CRTSCTS;
  // VMIN 1 with VTIME 0 sets no inter-byte timer; with the descriptor non-blocking, reads return
  // what is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::unique_ptr<Transport> open_transport(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<Transport> {
    if (error) *error = path + ": " + what;
    return nullptr;
  };
  struct stat st {};
  // stat tells a socket file from other paths before anything is opened.
  if (stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));

  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the memcpy copies too.
    if (path.size() >= sizeof addr.sun_path) return fail("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      close(fd);
      return fail(std::strerror(e));
    }
    return std::make_unique<FdTransport>(fd);
  }

  // O_NOCTTY keeps the device from becoming this process's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  if (!isatty(fd)) {
    close(fd);
    return fail("neither a terminal device nor a Unix socket");
  }
  if (!terminal_device_set_raw(fd)) {
    const int e = errno;
    close(fd);
    return fail(std::string("cannot set raw mode: ") + std::strerror(e));
  }
  // Bytes left from an earlier session could pass for synchronisation bytes.
  tcflush(fd, TCIFLUSH);
  return std::make_unique<FdTransport>(fd);
}

}  // namespace host_link
