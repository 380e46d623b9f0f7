// The host end of the intercom: synchronisation, frames, ready markers and per-channel
// receive queues over any Transport.
//
// Single-threaded and clock-free: every wait and every time reading goes through the
// transport, so a Link runs on real time over a device or on virtual time in a simulation.
// Not thread-safe; one thread (or fiber) drives a Link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host_link/frame.h"
#include "host_link/transport.h"

namespace host_link {

class Capture;

// Overall budget for synchronisation. The co-processor gives up after 1000 ms of its own, so
// a caller that starts it should begin syncing at once and may wait longer than that.
inline constexpr uint32_t kSyncTimeoutMs = 3000;
// Pace of the 0x55 bytes while the co-processor has not answered.
inline constexpr uint32_t kSyncResendMs = 20;
// Budget for one frame when the caller gives none.
inline constexpr uint32_t kFrameWriteTimeoutMs = 1000;

enum class LinkStatus : uint8_t {
  Unknown,     // not synchronised yet
  Ok,          // synchronised; frames flow
  SyncFailed,  // no synchronisation within the time-out
  Corrupt,     // an invalid frame arrived; nothing more is read
  TxTimeout,   // a frame was only partly written within its time-out; the stream is out of step
  Closed,      // the transport was closed or failed
};
const char* link_status_name(LinkStatus status);

enum class RxStatus : uint8_t {
  Ok,
  Timeout,
  SizeMismatch,  // a frame did not fit the expected message; the frames involved were dropped
  LinkDown,      // the link is not (or no longer) Ok and nothing is queued
  BadArgument,   // not a data channel, or a zero message size
};

enum class LinkLogLevel : uint8_t { Warning, Info };

struct LinkStats {
  uint64_t frames_received = 0;  // valid frames, all channels
  uint64_t frames_sent = 0;
  uint64_t frames_dropped = 0;   // oldest frames pushed out of a full channel queue
  uint64_t frames_unknown_channel = 0;
  uint64_t meta_ignored = 0;     // malformed or unknown meta payloads
};

struct LinkConfig {
  // Frames kept per channel until someone receives them; 0 keeps none (observer-only use).
  size_t queue_limit = 1024;
};

class Link {
 public:
  // Called for every valid frame as it arrives, before it is queued or handled (meta frames and
  // frames on unknown channels included). May run inside any Link call that reads.
  using FrameObserver = std::function<void(uint8_t channel_id, const uint8_t* data, size_t size)>;
  using LogSink = std::function<void(LinkLogLevel level, std::string_view text)>;

  explicit Link(Transport& transport, LinkConfig config = {});
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Host side of the two-phase handshake: send 0x55 until a 0x55 arrives, send one 0xAA, wait for
  // 0xAA discarding anything else. Bytes behind the peer's 0xAA are kept as frame data. Runs once:
  // later calls return whether the link is Ok.
  [[nodiscard]] bool sync(uint32_t timeout_ms = kSyncTimeoutMs);

  LinkStatus status() const { return status_; }

  // One frame of up to 1019 bytes on any channel (meta included). timeout_ms bounds the start
  // of the frame: false, with the link intact, when not a byte could be written in time. A
  // started frame has at least kFrameWriteTimeoutMs to finish; one that does not sets TxTimeout.
  [[nodiscard]] bool send_frame(uint8_t channel_id, const uint8_t* data, size_t size,
                                uint32_t timeout_ms = kFrameWriteTimeoutMs);

  // Ready marker for a data channel: tells the co-processor it may send on it.
  [[nodiscard]] bool declare_ready(uint8_t channel_id, uint32_t timeout_ms = kFrameWriteTimeoutMs);
  bool peer_ready(uint8_t channel_id) const;
  // Waits (reading and queueing frames) until the co-processor has declared the channel ready.
  [[nodiscard]] bool await_peer_ready(uint8_t channel_id, uint32_t timeout_ms);

  // A message of any length on a data channel, in pieces of at most 1019 bytes, once the
  // co-processor has declared the channel ready; timeout_ms covers the wait and the start of
  // every piece. Returns the bytes sent: 0 when the channel was not declared ready in time,
  // short when the time ran out between pieces. An empty message goes out as one empty frame.
  size_t send(uint8_t channel_id, const uint8_t* data, size_t size, uint32_t timeout_ms);

  // Waits up to timeout_ms for bytes and handles every complete frame among them. Returns the
  // number of valid frames handled (0 on time-out or when the link is not Ok).
  size_t pump(uint32_t timeout_ms);

  // Next frame of a data channel.
  RxStatus receive_frame(uint8_t channel_id, std::vector<uint8_t>& payload, uint32_t timeout_ms);

  // A message of exactly `size` bytes, carried by consecutive frames of the channel: full
  // frames of 1019 bytes, then the rest. Frames stay queued until the message is complete. A
  // frame of another size ends the attempt: it is dropped with the frames before it, which come
  // back in `message`, and the result is SizeMismatch.
  RxStatus receive(uint8_t channel_id, size_t size, std::vector<uint8_t>& message, uint32_t timeout_ms);

  // Frames waiting on a data channel.
  size_t queued(uint8_t channel_id) const;

  void set_frame_observer(FrameObserver observer) { observer_ = std::move(observer); }
  void set_log(LogSink log) { log_ = std::move(log); }
  // Records the synchronisation bytes and every frame, both ways, from now on (null: stop).
  // The capture must outlive its use here.
  void set_capture(Capture* capture) { capture_ = capture; }

  const LinkStats& stats() const { return stats_; }
  // The frame that made the link Corrupt.
  const IntercomFrame& last_invalid_frame() const { return invalid_frame_; }
  Transport& transport() { return transport_; }

  // Reports through the log sink (for code layered on the link).
  void log(LinkLogLevel level, const std::string& text);

 private:
  struct Deadline {
    uint64_t at;
    bool forever;
  };
  Deadline deadline_in(uint32_t timeout_ms);
  uint32_t time_left(const Deadline& deadline);
  bool write_all(const uint8_t* data, size_t size, Deadline deadline);
  bool read_some(uint32_t timeout_ms);
  void ingest(const uint8_t* data, size_t size);
  void handle_frame(const IntercomFrame& frame);
  void handle_meta(const uint8_t* data, size_t size);

  Transport& transport_;
  LinkConfig config_;
  LinkStatus status_ = LinkStatus::Unknown;
  std::vector<uint8_t> rx_;  // bytes of the frame being received
  std::array<std::deque<std::vector<uint8_t>>, IntercomChannelIdMeta> queues_;
  std::array<bool, IntercomChannelIdMeta> peer_ready_{};
  std::array<bool, IntercomChannelIdMeta> drop_reported_{};
  IntercomFrame invalid_frame_{};
  LinkStats stats_;
  FrameObserver observer_;
  LogSink log_;
  Capture* capture_ = nullptr;
};

}  // namespace host_link
