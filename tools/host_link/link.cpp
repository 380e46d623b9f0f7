// Host end of the intercom link.
#include "host_link/link.h"

#include <algorithm>
#include <cstring>

#include "host_link/capture.h"

namespace host_link {

namespace {

constexpr uint8_t kSyncLeader1 = 0x55;
constexpr uint8_t kSyncLeader2 = 0xAA;
// Budget for a single sync byte; the pass repeats anyway.
constexpr uint32_t kSyncByteTimeoutMs = 50;
// While a write is held back, incoming bytes are taken in steps of this length so that a
// co-processor that is itself blocked sending to us is never left waiting on us.
constexpr uint32_t kWriteSliceMs = 10;
constexpr size_t kReadChunk = 4096;

// Appends the first `count` pieces of a channel's queue to `message` and drops them.
void take_pieces(std::deque<std::vector<uint8_t>>& queue, size_t count, std::vector<uint8_t>& message) {
  for (size_t i = 0; i < count; ++i) {
    message.insert(message.end(), queue.front().begin(), queue.front().end());
    queue.pop_front();
  }
}

}  // namespace

const char* link_status_name(LinkStatus status) {
  switch (status) {
    case LinkStatus::Unknown: return "not synchronised";
    case LinkStatus::Ok: return "ok";
    case LinkStatus::SyncFailed: return "synchronisation failed";
    case LinkStatus::Corrupt: return "corrupt frame received";
    case LinkStatus::TxTimeout: return "co-processor is not taking frames";
    case LinkStatus::Closed: return "port closed";
  }
  return "?";
}

Link::Link(Transport& transport, LinkConfig config) : transport_(transport), config_(config) {}

Link::Deadline Link::deadline_in(uint32_t timeout_ms) {
  if (timeout_ms == kWaitForever) return {0, true};
  return {transport_.now_ms() + timeout_ms, false};
}

uint32_t Link::time_left(const Deadline& deadline) {
  if (deadline.forever) return kWaitForever;
  const uint64_t now = transport_.now_ms();
  if (now >= deadline.at) return 0;
  return uint32_t(std::min<uint64_t>(deadline.at - now, kWaitForever - 1));
}

void Link::log(LinkLogLevel level, const std::string& text) {
  if (log_) log_(level, text);
}

bool Link::sync(uint32_t timeout_ms) {
  if (status_ != LinkStatus::Unknown) return status_ == LinkStatus::Ok;
  const Deadline deadline = deadline_in(timeout_ms);
  bool leader1_seen = false;
  // 0xAA answers the peer's 0x55 only after one of ours went out: a 0x55 that flow control
  // held back must not leave the peer seeing our 0xAA first.
  bool leader1_sent = false;
  bool leader2_sent = false;
  bool leader2_seen = false;
  std::vector<uint8_t> after_leader2;
  uint64_t next_leader1 = transport_.now_ms();
  uint8_t buf[256];

  for (;;) {
    if (leader2_seen && leader2_sent) {
      status_ = LinkStatus::Ok;
      if (capture_) capture_->flush();
      // The next byte on the line is the first byte of a frame.
      ingest(after_leader2.data(), after_leader2.size());
      return status_ == LinkStatus::Ok;
    }
    const uint32_t left = time_left(deadline);
    if (left == 0) break;
    uint32_t wait = left;
    if (!leader1_seen || !leader1_sent) {
      if (transport_.now_ms() >= next_leader1) {
        if (transport_.write(&kSyncLeader1, 1, std::min(left, kSyncByteTimeoutMs)) == 1) {
          leader1_sent = true;
          next_leader1 = transport_.now_ms() + kSyncResendMs;
          if (capture_) capture_->sync_bytes(CaptureDirection::ToCoprocessor, &kSyncLeader1, 1);
        }
        if (leader1_seen && leader1_sent) continue;
      }
      const uint64_t now = transport_.now_ms();
      wait = uint32_t(std::min<uint64_t>(time_left(deadline), next_leader1 > now ? next_leader1 - now : 0));
    } else if (!leader2_sent) {
      leader2_sent = transport_.write(&kSyncLeader2, 1, std::min(left, kSyncByteTimeoutMs)) == 1;
      if (leader2_sent && capture_) capture_->sync_bytes(CaptureDirection::ToCoprocessor, &kSyncLeader2, 1);
      continue;
    }

    const size_t n = transport_.read(buf, sizeof buf, wait);
    if (n == 0 && transport_.closed()) break;
    size_t used = n;
    for (size_t i = 0; i < n; ++i) {
      if (!leader1_seen) {
        leader1_seen = buf[i] == kSyncLeader1;
      } else if (buf[i] == kSyncLeader2) {
        leader2_seen = true;
        after_leader2.assign(buf + i + 1, buf + n);
        used = i + 1;
        break;
      }
    }
    if (capture_) capture_->sync_bytes(CaptureDirection::ToHost, buf, used);
  }
  status_ = transport_.closed() ? LinkStatus::Closed : LinkStatus::SyncFailed;
  return false;
}

bool Link::read_some(uint32_t timeout_ms) {
  uint8_t buf[kReadChunk];
  const size_t n = transport_.read(buf, sizeof buf, timeout_ms);
  if (n == 0) {
    if (transport_.closed() && status_ == LinkStatus::Ok) status_ = LinkStatus::Closed;
    return false;
  }
  ingest(buf, n);
  return true;
}

void Link::ingest(const uint8_t* data, size_t size) {
  if (status_ != LinkStatus::Ok) return;
  rx_.insert(rx_.end(), data, data + size);
  size_t pos = 0;
  while (status_ == LinkStatus::Ok && rx_.size() - pos >= kFrameSize) {
    IntercomFrame frame;
    std::memcpy(&frame, rx_.data() + pos, kFrameSize);
    pos += kFrameSize;
    handle_frame(frame);
  }
  if (status_ == LinkStatus::Ok) {
    rx_.erase(rx_.begin(), rx_.begin() + std::ptrdiff_t(pos));
  } else {
    rx_.clear();  // nothing after a bad frame is read
  }
}

void Link::handle_frame(const IntercomFrame& frame) {
  if (!intercom_frame_is_valid(frame)) {
    if (capture_) capture_->frame(CaptureDirection::ToHost, frame, CaptureRefusal::InvalidFrame);
    invalid_frame_ = frame;
    status_ = LinkStatus::Corrupt;
    log(LinkLogLevel::Warning, "Corrupt frame received");
    return;
  }
  ++stats_.frames_received;
  const uint8_t channel = frame.channel_id;
  if (capture_) {
    capture_->frame(CaptureDirection::ToHost, frame,
                    channel >= IntercomChannelIdMax ? CaptureRefusal::UnknownChannel : CaptureRefusal::None);
  }
  const size_t size = intercom_frame_data_size(frame);
  if (observer_) observer_(channel, frame.data, size);

  if (channel == IntercomChannelIdMeta) {
    handle_meta(frame.data, size);
    return;
  }
  if (channel >= IntercomChannelIdMax) {
    ++stats_.frames_unknown_channel;
    log(LinkLogLevel::Warning, "frame on unknown channel " + std::to_string(channel) + " dropped");
    return;
  }
  if (config_.queue_limit == 0) return;
  auto& queue = queues_[channel];
  if (queue.size() >= config_.queue_limit) {
    queue.pop_front();
    ++stats_.frames_dropped;
    if (!drop_reported_[channel]) {  // once per channel: a flood would bury everything else
      drop_reported_[channel] = true;
      log(LinkLogLevel::Warning, std::string("queue of channel ") + intercom_channel_id_name(channel) +
                                     " full, dropping the oldest frames");
    }
  }
  queue.emplace_back(frame.data, frame.data + size);
}

void Link::handle_meta(const uint8_t* data, size_t size) {
  if (size >= 1 && data[0] > IntercomMetaTypeMax) return;  // types the peer may add later
  if (size != sizeof(IntercomMetaFrame) || data[0] != IntercomMetaTypeChannelReady ||
      !intercom_channel_is_data(data[1])) {
    ++stats_.meta_ignored;
    log(LinkLogLevel::Warning, "malformed meta frame of " + std::to_string(size) + " bytes ignored");
    return;
  }
  const uint8_t channel = data[1];
  if (!peer_ready_[channel]) log(LinkLogLevel::Info, std::string("OTHER side ready: ") + intercom_channel_id_name(channel));
  peer_ready_[channel] = true;
}

bool Link::write_all(const uint8_t* data, size_t size, Deadline deadline) {
  size_t done = 0;
  bool started = false;
  for (;;) {
    const uint32_t left = time_left(deadline);
    done += transport_.write(data + done, size - done, std::min(left, kWriteSliceMs));
    if (done == size) return true;
    if (transport_.closed()) {
      status_ = LinkStatus::Closed;
      return false;
    }
    if (done > 0 && !started) {
      // The caller's time-out bounds the start of a frame; once started, it gets a frame's
      // time to finish, so that a deadline running out mid-frame does not break the stream.
      started = true;
      if (!deadline.forever) deadline.at = std::max(deadline.at, transport_.now_ms() + kFrameWriteTimeoutMs);
    }
    read_some(0);
    if (status_ != LinkStatus::Ok) return false;
    if (time_left(deadline) == 0) {
      // Half a frame on the line puts every later frame out of step.
      if (done > 0) status_ = LinkStatus::TxTimeout;
      return false;
    }
  }
}

bool Link::send_frame(uint8_t channel_id, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  if (status_ != LinkStatus::Ok || size > kFramePayloadMax || (size > 0 && data == nullptr)) return false;
  const Deadline deadline = deadline_in(timeout_ms);
  IntercomFrame frame{};
  intercom_build_frame(frame, channel_id, data, size);
  if (!write_all(reinterpret_cast<const uint8_t*>(&frame), sizeof frame, deadline)) return false;
  if (capture_) capture_->frame(CaptureDirection::ToCoprocessor, frame);
  ++stats_.frames_sent;
  return true;
}

bool Link::declare_ready(uint8_t channel_id, uint32_t timeout_ms) {
  if (!intercom_channel_is_data(channel_id)) return false;
  const IntercomMetaFrame marker{IntercomMetaTypeChannelReady, {channel_id}};
  return send_frame(IntercomChannelIdMeta, reinterpret_cast<const uint8_t*>(&marker), sizeof marker, timeout_ms);
}

bool Link::peer_ready(uint8_t channel_id) const {
  return intercom_channel_is_data(channel_id) && peer_ready_[channel_id];
}

bool Link::await_peer_ready(uint8_t channel_id, uint32_t timeout_ms) {
  if (!intercom_channel_is_data(channel_id)) return false;
  const Deadline deadline = deadline_in(timeout_ms);
  while (!peer_ready_[channel_id]) {
    const uint32_t left = time_left(deadline);
    if (status_ != LinkStatus::Ok || left == 0) return false;
    pump(left);
  }
  return true;
}

size_t Link::send(uint8_t channel_id, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  if (!intercom_channel_is_data(channel_id) || (size > 0 && data == nullptr)) return 0;
  const Deadline deadline = deadline_in(timeout_ms);
  if (!await_peer_ready(channel_id, timeout_ms)) return 0;
  size_t sent = 0;
  do {
    const size_t piece = std::min(size - sent, kFramePayloadMax);
    if (!send_frame(channel_id, data + sent, piece, time_left(deadline))) break;
    sent += piece;
  } while (sent < size);
  return sent;
}

size_t Link::pump(uint32_t timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  const uint64_t before = stats_.frames_received;
  while (status_ == LinkStatus::Ok && stats_.frames_received == before) {
    const uint32_t left = time_left(deadline);
    if (!read_some(left) && (left == 0 || time_left(deadline) == 0)) break;
  }
  return size_t(stats_.frames_received - before);
}

RxStatus Link::receive_frame(uint8_t channel_id, std::vector<uint8_t>& payload, uint32_t timeout_ms) {
  if (!intercom_channel_is_data(channel_id)) return RxStatus::BadArgument;
  const Deadline deadline = deadline_in(timeout_ms);
  auto& queue = queues_[channel_id];
  for (;;) {
    if (!queue.empty()) {
      payload = std::move(queue.front());
      queue.pop_front();
      return RxStatus::Ok;
    }
    if (status_ != LinkStatus::Ok) return RxStatus::LinkDown;
    const uint32_t left = time_left(deadline);
    if (left == 0) return RxStatus::Timeout;
    pump(left);
  }
}

RxStatus Link::receive(uint8_t channel_id, size_t size, std::vector<uint8_t>& message, uint32_t timeout_ms) {
  if (!intercom_channel_is_data(channel_id) || size == 0) return RxStatus::BadArgument;
  const Deadline deadline = deadline_in(timeout_ms);
  auto& queue = queues_[channel_id];
  for (;;) {
    size_t total = 0;
    size_t frames = 0;
    for (const auto& piece : queue) {
      ++frames;
      const size_t piece_size = piece.size();
      if (piece_size != std::min(size - total, kFramePayloadMax)) {
        message.clear();
        take_pieces(queue, frames, message);
        log(LinkLogLevel::Warning, std::string("frame of ") + std::to_string(piece_size) +
                                       " bytes does not fit a message of " + std::to_string(size) + " on channel " +
                                       intercom_channel_id_name(channel_id) + ", dropped");
        return RxStatus::SizeMismatch;
      }
      total += piece.size();
      if (total == size) {
        message.clear();
        message.reserve(size);
        take_pieces(queue, frames, message);
        return RxStatus::Ok;
      }
    }
    if (status_ != LinkStatus::Ok) return RxStatus::LinkDown;
    const uint32_t left = time_left(deadline);
    if (left == 0) return RxStatus::Timeout;
    pump(left);
  }
}

size_t Link::queued(uint8_t channel_id) const {
  return intercom_channel_is_data(channel_id) ? queues_[channel_id].size() : 0;
}

}  // namespace host_link
