// Test stand-in for the co-processor's end of the link.
#include "fake_coprocessor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_intercom/wire.h"

namespace host_link::fake {

namespace {

class Port {
 public:
  explicit Port(int fd) : fd_(fd) {
    struct stat st {};
    socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  }

  bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = socket_ ? send(fd_, p, n, MSG_NOSIGNAL) : ::write(fd_, p, n);
      if (r > 0) {
        p += r;
        n -= size_t(r);
      } else if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd pf{fd_, POLLOUT, 0};
        poll(&pf, 1, -1);
      } else {
        return false;
      }
    }
    return true;
  }

  // One byte if one arrives within timeout_ms; -1 on time-out, -2 when the host has gone.
  int read_byte(int timeout_ms) {
    pollfd pf{fd_, POLLIN, 0};
    const int r = poll(&pf, 1, timeout_ms);
    if (r == 0) return -1;
    uint8_t b;
    const ssize_t n = ::read(fd_, &b, 1);
    if (n == 1) return b;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    return -2;
  }

  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      poll(&pf, 1, -1);
      const ssize_t r = ::read(fd_, p, n);
      if (r > 0) {
        p += r;
        n -= size_t(r);
      } else if (!(r < 0 && (errno == EINTR || errno == EAGAIN))) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  bool socket_;
};

using Clock = std::chrono::steady_clock;

// The firmware's phase: one leader per pass (phase 1 repeats it), one byte taken per pass.
bool sync_phase(Port& port, uint8_t leader, bool repeat_leader, Clock::time_point start, uint32_t window_ms) {
  bool leader_pending = true;
  while (Clock::now() - start < std::chrono::milliseconds(window_ms)) {
    if (leader_pending) {
      if (!port.write_all(&leader, 1)) return false;
      if (!repeat_leader) leader_pending = false;
    }
    const int b = port.read_byte(5);
    if (b == -2) return false;
    if (b == leader) return true;
  }
  return false;
}

class Fake {
 public:
  Fake(Port& port, const FakeCoprocessorConfig& config, FakeLog& log) : port_(port), config_(config), log_(log) {}

  bool send(uint8_t channel, const uint8_t* data, size_t size) {
    IntercomFrame frame{};
    intercom_build_frame(frame, channel, data, size);
    return port_.write_all(reinterpret_cast<const uint8_t*>(&frame), sizeof frame);
  }

  // Held back until the host has declared the channel ready, as the firmware does.
  bool send_when_ready(uint8_t channel, std::vector<uint8_t> payload) {
    if (host_ready_[channel]) return send(channel, payload.data(), payload.size());
    pending_.emplace_back(channel, std::move(payload));
    return true;
  }

  bool send_cli(CliIntercomMessageType type, const std::string& text) {
    size_t done = 0;
    do {
      const size_t n = std::min(text.size() - done, CLI_INTERCOM_PAYLOAD_MAX);
      uint8_t message[CLI_INTERCOM_MESSAGE_MAX];
      const size_t length =
          cli_intercom_wire_encode(type, reinterpret_cast<const uint8_t*>(text.data()) + done, n, message);
      if (!send_when_ready(IntercomChannelIdCli, std::vector<uint8_t>(message, message + length))) return false;
      done += n;
    } while (done < text.size());
    return true;
  }

  FakeResult run() {
    const auto start = Clock::now();
    if (!sync_phase(port_, 0x55, true, start, config_.sync_window_ms) ||
        !sync_phase(port_, 0xAA, false, Clock::now(), config_.sync_window_ms)) {
      return FakeResult::SyncFailed;
    }
    for (const uint8_t ch : config_.ready_channels) {
      const IntercomMetaFrame marker{IntercomMetaTypeChannelReady, {ch}};
      if (!send(IntercomChannelIdMeta, reinterpret_cast<const uint8_t*>(&marker), sizeof marker)) return FakeResult::Closed;
    }
    for (const auto& [ch, payload] : config_.greeting) {
      if (!send(ch, payload.data(), payload.size())) return FakeResult::Closed;
    }
    if (config_.close_after_greeting) return FakeResult::Closed;

    IntercomFrame frame;
    while (port_.read_exact(reinterpret_cast<uint8_t*>(&frame), sizeof frame)) {
      if (!intercom_frame_is_valid(frame)) return FakeResult::CorruptFrame;
      const uint8_t* data = frame.data;
      const size_t size = intercom_frame_data_size(frame);
      if (frame.channel_id == IntercomChannelIdMeta) {
        if (size == 2 && data[0] == IntercomMetaTypeChannelReady && intercom_channel_is_data(data[1])) {
          host_ready_[data[1]] = true;
          log_.host_ready.push_back(data[1]);
          if (!flush_pending()) return FakeResult::Closed;
        }
      } else if (frame.channel_id == IntercomChannelIdCli) {
        if (!handle_cli(data, size)) return FakeResult::Closed;
      } else if (intercom_channel_is_data(frame.channel_id)) {
        if (!send_when_ready(frame.channel_id, std::vector<uint8_t>(data, data + size))) return FakeResult::Closed;
      }
    }
    return FakeResult::HostClosed;
  }

 private:
  bool flush_pending() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [ch, payload] : pending) {
      if (!send_when_ready(ch, std::move(payload))) return false;
    }
    return true;
  }

  bool handle_cli(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    CliIntercomWireMessage message{};
    if (cli_intercom_wire_decode(data, size, &message) == CliIntercomWireLengthMismatch) return true;
    switch (message.type) {
      case CliIntercomMessageTypeSpawn:
        ++log_.spawns;
        line_.clear();
        if (!send_cli(CliIntercomMessageTypeData, config_.banner)) return false;
        if (config_.close_after_spawn) return false;
        if (config_.on_spawn) config_.on_spawn();
        return true;
      case CliIntercomMessageTypeDisconnect:
        ++log_.disconnects;
        return send_cli(CliIntercomMessageTypeDisconnect, "");
      case CliIntercomMessageTypeData: {
        const std::string text(data + 1, data + size);
        log_.cli_input += text;
        line_ += text;
        if (line_.find("exit\r") != std::string::npos) return send_cli(CliIntercomMessageTypeDisconnect, "");
        return !config_.echo || send_cli(CliIntercomMessageTypeData, text);
      }
      default:
        return true;
    }
  }

  Port& port_;
  const FakeCoprocessorConfig& config_;
  FakeLog& log_;
  bool host_ready_[IntercomChannelIdMeta] = {};
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> pending_;
  std::string line_;
};

}  // namespace

FakeResult fake_coprocessor_run(int fd, const FakeCoprocessorConfig& config, FakeLog* log) {
  FakeLog scratch;
  Port port(fd);
  Fake fake(port, config, log ? *log : scratch);
  return fake.run();
}

}  // namespace host_link::fake
