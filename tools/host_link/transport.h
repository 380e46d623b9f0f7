// The byte stream under a link. The link does all its waiting and time-keeping through this
// interface, so the same link code runs over a real device (real time) and inside a simulation
// (virtual time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host_link {

inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

class Transport {
 public:
  virtual ~Transport() = default;

  // Waits up to timeout_ms (0: do not wait) for bytes and returns how many arrived (1 to n),
  // or 0 on time-out, or 0 at once when closed().
  virtual size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) = 0;

  // Writes what flow control lets through within timeout_ms and returns that count (n, or
  // fewer on time-out, or 0 at once when closed()).
  virtual size_t write(const uint8_t* buf, size_t n, uint32_t timeout_ms) = 0;

  // Milliseconds on the clock that read/write time-outs run on.
  virtual uint64_t now_ms() = 0;

  // True once the peer has gone or the device failed. Final.
  virtual bool closed() const { return false; }

  // A descriptor that polls readable when read() has something to report (bytes or closure),
  // for callers that also wait for other descriptors; -1 when there is none.
  virtual int poll_fd() const { return -1; }
};

// A transport over a file descriptor: a terminal device (pseudo-terminal or serial port) or a
// connected stream socket. Real time (monotonic clock).
class FdTransport final : public Transport {
 public:
  // Takes ownership of fd and makes it non-blocking.
  explicit FdTransport(int fd);
  ~FdTransport() override;
  FdTransport(const FdTransport&) = delete;
  FdTransport& operator=(const FdTransport&) = delete;

  size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override;
  size_t write(const uint8_t* buf, size_t n, uint32_t timeout_ms) override;
  uint64_t now_ms() override;
  bool closed() const override { return closed_; }
  int poll_fd() const override { return fd_; }

  // Also takes `fd` becoming readable as the end of the stream: a process descriptor, so that a
  // peer process that exits ends the waits at once. Bytes already received are still read
  // first. The caller keeps ownership of fd; -1 turns this off.
  void set_end_fd(int fd) { end_fd_ = fd; }

 private:
  bool wait(short events, uint32_t timeout_ms);
  int fd_;
  bool socket_;
  int end_fd_ = -1;
  bool closed_ = false;
};

// Puts a terminal device into raw 8N1 mode with RTS/CTS flow control. False (with errno set)
// when fd is not a terminal or the mode cannot be set.
bool terminal_device_set_raw(int fd);

// Opens PATH: connects to it when it is a Unix stream socket, else opens it as a terminal
// device in raw mode. Null with a message in *error on failure.
std::unique_ptr<Transport> open_transport(const std::string& path, std::string* error);

}  // namespace host_link
