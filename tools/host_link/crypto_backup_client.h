// Host end of the crypto backup channel (6): copy the co-processor's 20480-byte key area out,
// wipe it, and write an image back. Single-threaded like the Link under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_link/link.h"

namespace host_link {

inline constexpr uint32_t kCryptoBackupTimeoutMs = 5000;
inline constexpr size_t kKeyAreaSize = 20480;

enum class CryptoBackupResult : uint8_t {
  Ok,
  Nack,         // the co-processor refused (Nack) or did not know the command (Error)
  Malformed,    // an answer of the wrong size or kind
  Timeout,
  LinkDown,
  BadImage,     // the image was refused before anything was sent
  VerifyFailed, // the area read back after a restore differs from the image
};
const char* crypto_backup_result_name(CryptoBackupResult result);

// Checks an image as the key storage walks it (vexo_hal/crypto_scan.h): 20480 bytes; in each
// partition, whole records with a size that fits and a good CRC, or writes a power cut
// interrupted (which the storage steps over), then erased space to the partition's end.
// False with the reason in *why.
bool key_area_image_check(const std::vector<uint8_t>& image, std::string* why);

class CryptoBackupClient {
 public:
  explicit CryptoBackupClient(Link& link) : link_(link) {}

  [[nodiscard]] bool open(uint32_t timeout_ms, std::string* error);

  CryptoBackupResult read_area(std::vector<uint8_t>& image, uint32_t timeout_ms = kCryptoBackupTimeoutMs);
  CryptoBackupResult wipe(uint32_t timeout_ms = kCryptoBackupTimeoutMs);
  // One Write event of at most 512 bytes at `address`.
  CryptoBackupResult write_block(uint32_t address, const uint8_t* data, size_t size,
                                 uint32_t timeout_ms = kCryptoBackupTimeoutMs);
  // Checks the image, wipes the area, writes the blocks that are not erased, reads the area
  // back and compares.
  CryptoBackupResult restore(const std::vector<uint8_t>& image, std::string* why,
                             uint32_t timeout_ms = kCryptoBackupTimeoutMs);

 private:
  CryptoBackupResult send(uint32_t cmd, uint32_t address, const uint8_t* data, size_t size, uint32_t timeout_ms);
  CryptoBackupResult receive(uint32_t& cmd, std::vector<uint8_t>& data, uint32_t timeout_ms);
  CryptoBackupResult acknowledged(uint32_t timeout_ms);
  Link& link_;
};

}  // namespace host_link
