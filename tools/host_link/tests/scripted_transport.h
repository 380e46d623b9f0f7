// A transport with a scripted peer on a fake clock: bytes arrive at set times, the clock moves
// only when a read or write waits, and the peer can react to what the host writes.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "host_link/frame.h"
#include "host_link/transport.h"

namespace host_link::fake {

class ScriptedTransport final : public Transport {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  // The peer's bytes, readable from time `at` on, after everything scheduled earlier.
  void arrive(uint64_t at, std::vector<uint8_t> bytes) {
    auto pos = std::upper_bound(arrivals_.begin(), arrivals_.end(), at,
                                [](uint64_t t, const Arrival& a) { return t < a.at; });
    arrivals_.insert(pos, Arrival{at, std::move(bytes)});
  }
  void arrive_frame(uint64_t at, uint8_t channel, std::vector<uint8_t> payload) {
    arrive(at, frame_bytes(channel, payload));
  }

  static std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(frame, channel, payload.data(), payload.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(p, p + sizeof frame);
  }

  size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override {
    if (closed_) return 0;
    const uint64_t limit = timeout_ms == kWaitForever ? kNever : now + timeout_ms;
    if (arrivals_.empty() || arrivals_.front().at > limit) {
      if (close_at <= limit) {
        now = std::max(now, close_at);
        closed_ = true;
        return 0;
      }
      // Waiting for ever on a silent peer would hang the test; call it a very long wait.
      now = limit == kNever ? now + 1'000'000'000 : limit;
      return 0;
    }
    Arrival& a = arrivals_.front();
    now = std::max(now, a.at);
    const size_t take = std::min({n, a.bytes.size(), max_read});
    std::memcpy(buf, a.bytes.data(), take);
    a.bytes.erase(a.bytes.begin(), a.bytes.begin() + std::ptrdiff_t(take));
    if (a.bytes.empty()) arrivals_.pop_front();
    return take;
  }

  size_t write(const uint8_t* buf, size_t n, uint32_t timeout_ms) override {
    if (closed_) return 0;
    if (now < write_blocked_until) {
      const uint64_t limit = timeout_ms == kWaitForever ? kNever : now + timeout_ms;
      if (limit < write_blocked_until) {
        now = limit == kNever ? now + 1'000'000'000 : limit;
        return 0;
      }
      now = write_blocked_until;
    }
    if (write_capacity == 0 && refill_at != kNever) {
      const uint64_t limit = timeout_ms == kWaitForever ? kNever : now + timeout_ms;
      if (refill_at <= limit) {
        now = std::max(now, refill_at);
        write_capacity = std::numeric_limits<size_t>::max();
      }
    }
    const size_t take = std::min(n, write_capacity);
    write_capacity -= take;
    if (take < n && take == 0) now += timeout_ms == kWaitForever ? 1'000'000'000 : timeout_ms;
    written.insert(written.end(), buf, buf + take);
    if (on_write && take > 0) on_write(buf, take);
    return take;
  }

  uint64_t now_ms() override { return now; }
  bool closed() const override { return closed_; }

  // Frames the host wrote, split at 1024-byte boundaries.
  std::vector<IntercomFrame> written_frames() const {
    std::vector<IntercomFrame> frames(written.size() / sizeof(IntercomFrame));
    std::memcpy(frames.data(), written.data(), frames.size() * sizeof(IntercomFrame));
    return frames;
  }

  uint64_t now = 0;
  uint64_t close_at = kNever;           // the peer goes away at this time
  uint64_t write_blocked_until = 0;     // flow control holds writes until then
  size_t write_capacity = std::numeric_limits<size_t>::max();  // bytes accepted, in total, from now on
  uint64_t refill_at = kNever;          // once write_capacity is used up, writes flow again from then
  size_t max_read = std::numeric_limits<size_t>::max();        // bytes handed out per read
  std::vector<uint8_t> written;
  std::function<void(const uint8_t*, size_t)> on_write;

 private:
  struct Arrival {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  std::deque<Arrival> arrivals_;
  bool closed_ = false;
};

}  // namespace host_link::fake
