// Crypto backup channel, host end.
#include "host_link/crypto_backup_client.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "crypto_backup/wire.h"
#include "vexo_hal/crypto_scan.h"

namespace host_link {

static_assert(kKeyAreaSize == CRYPTO_BACKUP_AREA_SIZE);

const char* crypto_backup_result_name(CryptoBackupResult result) {
  switch (result) {
    case CryptoBackupResult::Ok: return "ok";
    case CryptoBackupResult::Nack: return "refused by the co-processor";
    case CryptoBackupResult::Malformed: return "malformed answer";
    case CryptoBackupResult::Timeout: return "no answer in time";
    case CryptoBackupResult::LinkDown: return "link down";
    case CryptoBackupResult::BadImage: return "not a key area image";
    case CryptoBackupResult::VerifyFailed: return "the key area read back differs from the image";
  }
  return "?";
}

bool key_area_image_check(const std::vector<uint8_t>& image, std::string* why) {
  auto fail = [&](const char* what, uint32_t at, const char* text) {
    if (why) {
      char where[16];
      std::snprintf(where, sizeof where, "0x%04x", unsigned(at));
      *why = std::string(what) + where + text;
    }
    return false;
  };
  if (image.size() != kKeyAreaSize) {
    if (why) *why = "an image has " + std::to_string(kKeyAreaSize) + " bytes, not " + std::to_string(image.size());
    return false;
  }
  struct Partition {
    uint32_t start, end;
  };
  constexpr uint32_t kHeader = VEXO_HAL_CRYPTO_HEADER_SIZE;
  // The walk is the key storage's own; interrupted writes, which it steps over, are accepted.
  for (const Partition p : {Partition{0x0000, 0x4000}, Partition{0x4000, 0x5000}}) {
    uint32_t pos = p.start;
    bool erased = false;
    while (!erased && vexo_hal_crypto_scan_has_room(pos, p.end)) {
      VexoHalCryptoKeyHeader h;
      std::memcpy(&h, image.data() + pos, kHeader);
      const VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(h, pos, p.end);
      switch (step.slot) {
        case VexoHalCryptoSlotErased: erased = true; continue;
        case VexoHalCryptoSlotDamaged: return fail("no record header at ", pos, "");
        case VexoHalCryptoSlotOverrun:
        case VexoHalCryptoSlotBadSize: return fail("the record at ", pos, " has a bad size");
        case VexoHalCryptoSlotInterrupted: break;
        case VexoHalCryptoSlotRecord: {
          uint8_t zeros[VEXO_HAL_CRYPTO_KEY_DATA_SIZE] = {};
          uLong crc = crc32(0, image.data() + pos, offsetof(VexoHalCryptoKeyHeader, crc32));
          crc = crc32(crc, image.data() + pos + kHeader, h.size);
          crc = crc32(crc, zeros, VEXO_HAL_CRYPTO_KEY_DATA_SIZE - h.size);
          if (uint32_t(crc) != h.crc32) return fail("the record at ", pos, " fails its CRC");
          break;
        }
      }
      pos = step.next;
    }
    for (uint32_t a = pos; a < p.end; ++a) {
      if (image[a] != 0xFF) return fail("bytes after the last record at ", a, " are not erased");
    }
  }
  return true;
}

bool CryptoBackupClient::open(uint32_t timeout_ms, std::string* error) {
  if (!link_.declare_ready(IntercomChannelIdCryptoBackup) ||
      !link_.await_peer_ready(IntercomChannelIdCryptoBackup, timeout_ms)) {
    if (error) {
      *error = link_.status() != LinkStatus::Ok
                   ? std::string("link failed: ") + link_status_name(link_.status())
                   : "the co-processor did not open its crypto backup channel within " + std::to_string(timeout_ms) +
                         " ms";
    }
    return false;
  }
  return true;
}

CryptoBackupResult CryptoBackupClient::send(uint32_t cmd, uint32_t address, const uint8_t* data, size_t size,
                                            uint32_t timeout_ms) {
  const CryptoBackupEvent event = crypto_backup_event(CryptoBackupCmd(cmd), address, data, uint32_t(size));
  if (link_.send(IntercomChannelIdCryptoBackup, reinterpret_cast<const uint8_t*>(&event), sizeof event, timeout_ms) !=
      sizeof event) {
    return link_.status() == LinkStatus::Ok ? CryptoBackupResult::Timeout : CryptoBackupResult::LinkDown;
  }
  return CryptoBackupResult::Ok;
}

CryptoBackupResult CryptoBackupClient::receive(uint32_t& cmd, std::vector<uint8_t>& data, uint32_t timeout_ms) {
  std::vector<uint8_t> frame;
  switch (link_.receive_frame(IntercomChannelIdCryptoBackup, frame, timeout_ms)) {
    case RxStatus::Ok: break;
    case RxStatus::Timeout: return CryptoBackupResult::Timeout;
    default: return CryptoBackupResult::LinkDown;
  }
  CryptoBackupEvent event;
  size_t carried = 0;
  if (frame.size() != sizeof(CryptoBackupEvent) || !crypto_backup_parse(frame.data(), frame.size(), &event, &carried) ||
      event.data_size > CRYPTO_BACKUP_BLOCK_SIZE) {
    return CryptoBackupResult::Malformed;
  }
  cmd = event.cmd;
  data.assign(event.data, event.data + event.data_size);
  return CryptoBackupResult::Ok;
}

CryptoBackupResult CryptoBackupClient::acknowledged(uint32_t timeout_ms) {
  uint32_t cmd = 0;
  std::vector<uint8_t> data;
  const CryptoBackupResult r = receive(cmd, data, timeout_ms);
  if (r != CryptoBackupResult::Ok) return r;
  if (cmd == CryptoBackupCmdAsk) return CryptoBackupResult::Ok;
  if (cmd == CryptoBackupCmdNack || cmd == CryptoBackupCmdError) return CryptoBackupResult::Nack;
  return CryptoBackupResult::Malformed;
}

CryptoBackupResult CryptoBackupClient::read_area(std::vector<uint8_t>& image, uint32_t timeout_ms) {
  image.clear();
  CryptoBackupResult r = send(CryptoBackupCmdRead, 0, nullptr, 0, timeout_ms);
  if (r == CryptoBackupResult::Ok) r = acknowledged(timeout_ms);
  if (r != CryptoBackupResult::Ok) return r;
  for (uint32_t block = 0; block < CRYPTO_BACKUP_BLOCKS; ++block) {
    uint32_t cmd = 0;
    std::vector<uint8_t> data;
    r = receive(cmd, data, timeout_ms);
    if (r != CryptoBackupResult::Ok) return r;
    if (cmd != CryptoBackupCmdRead || data.size() != CRYPTO_BACKUP_BLOCK_SIZE) return CryptoBackupResult::Malformed;
    image.insert(image.end(), data.begin(), data.end());
  }
  return CryptoBackupResult::Ok;
}

CryptoBackupResult CryptoBackupClient::wipe(uint32_t timeout_ms) {
  const CryptoBackupResult r = send(CryptoBackupCmdUserDataWipe, 0, nullptr, 0, timeout_ms);
  return r == CryptoBackupResult::Ok ? acknowledged(timeout_ms) : r;
}

CryptoBackupResult CryptoBackupClient::write_block(uint32_t address, const uint8_t* data, size_t size,
                                                   uint32_t timeout_ms) {
  if (size > CRYPTO_BACKUP_BLOCK_SIZE) return CryptoBackupResult::BadImage;
  const CryptoBackupResult r = send(CryptoBackupCmdWrite, address, data, size, timeout_ms);
  return r == CryptoBackupResult::Ok ? acknowledged(timeout_ms) : r;
}

CryptoBackupResult CryptoBackupClient::restore(const std::vector<uint8_t>& image, std::string* why,
                                               uint32_t timeout_ms) {
  if (!key_area_image_check(image, why)) return CryptoBackupResult::BadImage;
  CryptoBackupResult r = wipe(timeout_ms);
  if (r != CryptoBackupResult::Ok) return r;
  for (uint32_t address = 0; address < kKeyAreaSize; address += CRYPTO_BACKUP_BLOCK_SIZE) {
    const uint8_t* block = image.data() + address;
    bool erased = true;
    for (size_t i = 0; i < CRYPTO_BACKUP_BLOCK_SIZE && erased; ++i) erased = block[i] == 0xFF;
    if (erased) continue;  // the wipe left it so
    r = write_block(address, block, CRYPTO_BACKUP_BLOCK_SIZE, timeout_ms);
    if (r != CryptoBackupResult::Ok) return r;
  }
  std::vector<uint8_t> back;
  r = read_area(back, timeout_ms);
  if (r != CryptoBackupResult::Ok) return r;
  return back == image ? CryptoBackupResult::Ok : CryptoBackupResult::VerifyFailed;
}

}  // namespace host_link
