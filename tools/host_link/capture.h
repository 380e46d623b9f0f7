// Capture of the intercom to a pcap file, for Wireshark and tshark (the dissector is
// tools/wireshark/tamber.lua).
//
// Link type DLT_USER3 (150). Every record is an 8-byte pseudo-header followed by what crossed
// the line: one whole 1024-byte frame, or a run of synchronisation bytes.
//
//   offset 0  version     1
//   offset 1  recorder    CaptureRecorder: which end of the link wrote the file
//   offset 2  direction   CaptureDirection
//   offset 3  kind        CaptureKind
//   offset 4  flags       CaptureFlag bits
//   offset 5  refusal     CaptureRefusal: why the recorder did not take a received frame
//   offset 6  reserved    2 bytes, zero
//
// Both ends write the same format: the host library (Link::set_capture, `tamber-host --pcap`)
// and the firmware's host build (`tamber-firmware --pcap`). A write that fails (a full disk)
// ends the capture with one message; the link carries on untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intercom/wire.h"

namespace host_link {

inline constexpr int kCaptureLinkType = 150;  // DLT_USER3
inline constexpr uint8_t kCaptureVersion = 1;
inline constexpr size_t kCaptureHeaderSize = 8;
// Synchronisation bytes of one direction are gathered into records of at most this many.
inline constexpr size_t kCaptureSyncRunMax = 256;
static_assert(kCaptureSyncRunMax <= INTERCOM_FRAME_SIZE);

enum class CaptureRecorder : uint8_t { Host = 0, Coprocessor = 1 };
enum class CaptureDirection : uint8_t { ToCoprocessor = 0, ToHost = 1 };
enum class CaptureKind : uint8_t { Frame = 0, Sync = 1 };

enum CaptureFlag : uint8_t {
  CaptureFlagRefused = 0x01,   // the recorder received the frame and did not take it
  CaptureFlagRedacted = 0x02,  // a secret in the payload was overwritten in the file (see below)
};

enum class CaptureRefusal : uint8_t {
  None = 0,
  InvalidFrame = 1,    // size above 1019 or wrong check: the link fails
  UnknownChannel = 2,  // channel 12 or above: dropped
  NoReceiver = 3,      // nobody opened the channel: dropped
};

struct __attribute__((packed)) CaptureHeader {
  uint8_t version;
  uint8_t recorder;
  uint8_t direction;
  uint8_t kind;
  uint8_t flags;
  uint8_t refusal;
  uint8_t reserved[2];
};
static_assert(sizeof(CaptureHeader) == kCaptureHeaderSize);
static_assert(offsetof(CaptureHeader, recorder) == 1);
static_assert(offsetof(CaptureHeader, direction) == 2);
static_assert(offsetof(CaptureHeader, kind) == 3);
static_assert(offsetof(CaptureHeader, flags) == 4);
static_assert(offsetof(CaptureHeader, refusal) == 5);

// The Wi-Fi passphrase never reaches the file: in a Connect request (whatever its size) its
// characters are replaced by '*', so the dissector can still show its length. A frame whose check was right
// gets the check of its new content (a wrong one stays wrong). Likewise the key area's bytes in
// crypto backup events, either way: their data is all '*'. Returns whether it changed.
bool capture_redact(IntercomFrame& frame, CaptureDirection direction);

class Capture {
 public:
  // Nanoseconds since the Unix epoch for a record's timestamp.
  using Clock = std::function<uint64_t()>;
  // Told once, when a write fails and the capture ends.
  using Report = std::function<void(const std::string& message)>;

  // Creates (truncates) the file and writes its header. Null, with the reason in *error, when
  // it cannot.
  static std::unique_ptr<Capture> open(const std::string& path, CaptureRecorder recorder, std::string* error);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The wall clock unless set.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_report(Report report) { report_ = std::move(report); }

  // One whole frame as it crossed the line.
  void frame(CaptureDirection direction, const IntercomFrame& frame, CaptureRefusal refusal = CaptureRefusal::None);
  // Synchronisation bytes; runs of one direction share a record, stamped with their first byte.
  void sync_bytes(CaptureDirection direction, const uint8_t* bytes, size_t size);
  // Writes the pending run of synchronisation bytes (the end of the synchronisation).
  void flush();

  // False once a write failed: nothing more is written.
  bool active() const;
  const std::string& path() const { return path_; }
  uint64_t records() const;

 private:
  Capture(std::string path, CaptureRecorder recorder, void* pcap, void* dumper);
  void flush_sync_locked();
  void write_locked(uint64_t ns, const CaptureHeader& header, const uint8_t* data, size_t size);
  void fail_locked(const std::string& why);

  mutable std::mutex mutex_;
  std::string path_;
  CaptureRecorder recorder_;
  void* pcap_;    // pcap_t
  void* dumper_;  // pcap_dumper_t
  bool active_ = true;
  uint64_t records_ = 0;
  Clock clock_;
  Report report_;
  struct {
    CaptureDirection direction = CaptureDirection::ToCoprocessor;
    uint64_t ns = 0;
    std::vector<uint8_t> bytes;
  } sync_;
};

}  // namespace host_link
