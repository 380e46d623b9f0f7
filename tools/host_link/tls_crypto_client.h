// Host end of the TLS crypto channel (7): signatures and certificates from the co-processor's
// key slots. One request at a time; single-threaded like the Link under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_link/link.h"

namespace host_link {

inline constexpr uint32_t kTlsCryptoTimeoutMs = 5000;

enum class TlsCryptoResult : uint8_t {
  Ok,
  Refused,    // the co-processor answered TlsCryptoError
  Malformed,  // an answer that is not a well-formed message of the expected type
  Timeout,
  LinkDown,
  TooLarge,   // the request's data exceeds 800 bytes
};
const char* tls_crypto_result_name(TlsCryptoResult result);

class TlsCryptoClient {
 public:
  explicit TlsCryptoClient(Link& link) : link_(link) {}

  // Declares the channel ready and waits for the co-processor's marker.
  [[nodiscard]] bool open(uint32_t timeout_ms, std::string* error);

  // ECDSA P-256 over SHA-256 of `data`; the DER signature lands in `signature`.
  TlsCryptoResult sign(uint8_t slot, const uint8_t* data, size_t size, std::vector<uint8_t>& signature,
                       uint32_t timeout_ms = kTlsCryptoTimeoutMs);
  // The slot's certificate, DER.
  TlsCryptoResult certificate(uint8_t slot, std::vector<uint8_t>& der, uint32_t timeout_ms = kTlsCryptoTimeoutMs);

 private:
  TlsCryptoResult request(uint32_t type, uint8_t slot, const uint8_t* data, size_t size, uint32_t expect,
                          std::vector<uint8_t>& out, uint32_t timeout_ms);
  Link& link_;
};

}  // namespace host_link
