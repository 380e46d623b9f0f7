// Intercom capture through libpcap's file writer.
#include "host_link/capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace host_link {

namespace {

// Wi-Fi control request as the host sends it (100 bytes): type, ssid[34], passphrase[64],
// security_mode.
constexpr uint8_t kWifiRequestTypeConnect = 2;
constexpr size_t kPassphraseOffset = 35;
constexpr size_t kPassphraseSize = 64;

// Crypto backup events: cmd, address, data_size, then up to 512 bytes of the key area.
constexpr size_t kKeyAreaDataOffset = 12;

constexpr int kSnapLength = 65535;

uint64_t wall_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

pcap_dumper_t* as_dumper(void* p) { return static_cast<pcap_dumper_t*>(p); }

}  // namespace

bool capture_redact(IntercomFrame& frame, CaptureDirection direction) {
  const size_t size = std::min<size_t>(intercom_le16(frame.data_size), INTERCOM_FRAME_DATA_SIZE);
  // The key area holds device keys: its bytes never reach a file, either way.
  if (frame.channel_id == IntercomChannelIdCryptoBackup) {
    if (size <= kKeyAreaDataOffset) return false;
    const bool was_valid = intercom_wire_is_valid(frame);
    std::memset(frame.data + kKeyAreaDataOffset, '*', size - kKeyAreaDataOffset);
    if (was_valid) frame.check = intercom_le16(intercom_wire_checksum(frame));
    return true;
  }
  // A request of the wrong size is refused by the co-processor, but its passphrase is just as
  // secret: every Connect request is cleaned, as far as it reaches.
  if (direction != CaptureDirection::ToCoprocessor || frame.channel_id != IntercomChannelIdWifiControl ||
      size <= kPassphraseOffset || frame.data[0] != kWifiRequestTypeConnect) {
    return false;
  }
  const bool was_valid = intercom_wire_is_valid(frame);
  const size_t end = std::min(size, kPassphraseOffset + kPassphraseSize);
  bool changed = false;
  for (size_t i = kPassphraseOffset; i < end && frame.data[i] != 0; ++i) {
    frame.data[i] = '*';
    changed = true;
  }
  if (changed && was_valid) frame.check = intercom_le16(intercom_wire_checksum(frame));
  return changed;
}

std::unique_ptr<Capture> Capture::open(const std::string& path, CaptureRecorder recorder, std::string* error) {
  pcap_t* pcap = pcap_open_dead_with_tstamp_precision(kCaptureLinkType, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
  if (pcap == nullptr) {
    if (error) *error = "cannot set up a capture";
    return nullptr;
  }
  errno = 0;
  pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
  if (dumper == nullptr) {
    if (error) *error = "cannot write " + path + ": " + (errno != 0 ? std::strerror(errno) : pcap_geterr(pcap));
    pcap_close(pcap);
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(path, recorder, pcap, dumper));
}

Capture::Capture(std::string path, CaptureRecorder recorder, void* pcap, void* dumper)
    : path_(std::move(path)), recorder_(recorder), pcap_(pcap), dumper_(dumper), clock_(wall_clock_ns) {}

Capture::~Capture() {
  std::lock_guard<std::mutex> lock(mutex_);
  flush_sync_locked();
  pcap_dump_close(as_dumper(dumper_));
  pcap_close(static_cast<pcap_t*>(pcap_));
}

bool Capture::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

uint64_t Capture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void Capture::fail_locked(const std::string& why) {
  active_ = false;
  if (report_) report_("capture to " + path_ + " stopped: " + why);
}

void Capture::write_locked(uint64_t ns, const CaptureHeader& header, const uint8_t* data, size_t size) {
  if (!active_ || size > INTERCOM_FRAME_SIZE) return;
  uint8_t record[kCaptureHeaderSize + INTERCOM_FRAME_SIZE];
  std::memcpy(record, &header, sizeof header);
  std::memcpy(record + sizeof header, data, size);
  pcap_pkthdr h{};
  h.ts.tv_sec = time_t(ns / 1000000000ull);
  h.ts.tv_usec = suseconds_t(ns % 1000000000ull);  // nanoseconds: the file is in nanosecond precision
  h.caplen = h.len = bpf_u_int32(sizeof header + size);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, record);
  // Each record reaches the file at once: a capture is read while the link runs, and what was
  // recorded before a crash is kept.
  errno = 0;
  if (pcap_dump_flush(as_dumper(dumper_)) != 0) {
    fail_locked(errno != 0 ? std::strerror(errno) : "write failed");
    return;
  }
  ++records_;
}

void Capture::flush_sync_locked() {
  if (sync_.bytes.empty()) return;
  CaptureHeader header{kCaptureVersion, uint8_t(recorder_), uint8_t(sync_.direction), uint8_t(CaptureKind::Sync), 0, 0,
                       {0, 0}};
  write_locked(sync_.ns, header, sync_.bytes.data(), sync_.bytes.size());
  sync_.bytes.clear();
}

void Capture::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  flush_sync_locked();
}

void Capture::frame(CaptureDirection direction, const IntercomFrame& frame, CaptureRefusal refusal) {
  const uint64_t ns = clock_();  // outside the lock: the clock may be the firmware kernel's
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  flush_sync_locked();
  IntercomFrame copy = frame;
  uint8_t flags = 0;
  if (refusal != CaptureRefusal::None) flags |= CaptureFlagRefused;
  if (capture_redact(copy, direction)) flags |= CaptureFlagRedacted;
  CaptureHeader header{
      kCaptureVersion, uint8_t(recorder_), uint8_t(direction), uint8_t(CaptureKind::Frame), flags, uint8_t(refusal),
      {0, 0}};
  write_locked(ns, header, reinterpret_cast<const uint8_t*>(&copy), sizeof copy);
}

void Capture::sync_bytes(CaptureDirection direction, const uint8_t* bytes, size_t size) {
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < size && active_; ++i) {
    if (!sync_.bytes.empty() && (sync_.direction != direction || sync_.bytes.size() >= kCaptureSyncRunMax)) {
      flush_sync_locked();
    }
    if (sync_.bytes.empty()) {
      sync_.direction = direction;
      sync_.ns = now;
    }
    sync_.bytes.push_back(bytes[i]);
  }
}

}  // namespace host_link
