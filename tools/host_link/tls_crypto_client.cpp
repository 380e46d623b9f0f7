// TLS crypto channel, host end.
#include "host_link/tls_crypto_client.h"

#include <cstring>

#include "tls_crypto/wire.h"

namespace host_link {

// Values outside the enum get "?".
const char* tls_crypto_result_name(TlsCryptoResult result) {
  switch (result) {
    case TlsCryptoResult::Ok: return "ok";
    case TlsCryptoResult::Refused: return "refused by the co-processor";
    case TlsCryptoResult::Malformed: return "malformed answer";
    case TlsCryptoResult::Timeout: return "no answer in time";
    case TlsCryptoResult::LinkDown: return "link down";
    case TlsCryptoResult::TooLarge: return "request too large";
  }
  return "?";
}

// Marks the channel ready, then waits for the co-processor's own marker; on failure the message
// tells a failed link from a co-processor that never answered.
bool TlsCryptoClient::open(uint32_t timeout_ms, std::string* error) {
  if (!link_.declare_ready(IntercomChannelIdTlsCrypto) ||
      !link_.await_peer_ready(IntercomChannelIdTlsCrypto, timeout_ms)) {
    if (error) {
      *error = link_.status() != LinkStatus::Ok
                   ? std::string("link failed: ") + link_status_name(link_.status())
                   : "the co-processor did not open its TLS crypto channel within " + std::to_string(timeout_ms) + " ms";
    }
    return false;
  }
  return true;
}

TlsCryptoResult TlsCryptoClient::request(uint32_t type, uint8_t slot, const uint8_t* data, size_t size, uint32_t expect,
                                         std::vector<uint8_t>& out, uint32_t timeout_ms) {
  // Oversized data is refused before anything is sent.
  if (size > TLS_CRYPTO_DATA_MAX) return TlsCryptoResult::TooLarge;
  // The message is the header followed directly by the data.
  std::vector<uint8_t> message(sizeof(TlsCryptoMessageHeader) + size);
  const TlsCryptoMessageHeader header = tls_crypto_header(TlsCryptoCmd(type), uint32_t(size), slot);
  std::memcpy(message.data(), &header, sizeof(header));
  if (size) std::memcpy(message.data() + sizeof(header), data, size);
  // A short send counts as a time-out while the link still reports Ok, and as link down otherwise.
  if (link_.send(IntercomChannelIdTlsCrypto, message.data(), message.size(), timeout_ms) != message.size()) {
    return link_.status() == LinkStatus::Ok ? TlsCryptoResult::Timeout : TlsCryptoResult::LinkDown;
  }
  std::vector<uint8_t> answer;
  switch (link_.receive_frame(IntercomChannelIdTlsCrypto, answer, timeout_ms)) {
    case RxStatus::Ok: break;
    case RxStatus::Timeout: return TlsCryptoResult::Timeout;
    // Any other receive status is taken as the link having gone.
    default: return TlsCryptoResult::LinkDown;
  }
  TlsCryptoMessageHeader got{};
  const uint8_t* body = nullptr;
  if (!tls_crypto_parse(answer.data(), answer.size(), &got, &body)) return TlsCryptoResult::Malformed;
  // An error answer counts as a refusal whatever its slot.
  if (got.type == TlsCryptoError) return TlsCryptoResult::Refused;
  // An answer of another type or for another slot is malformed; out is written only when
  // everything matches, so on any failure it keeps its old contents.
  if (got.type != expect || got.key_slot != slot) return TlsCryptoResult::Malformed;
  out.assign(body, body + got.data_size);
  return TlsCryptoResult::Ok;
}

TlsCryptoResult TlsCryptoClient::sign(uint8_t slot, const uint8_t* data, size_t size, std::vector<uint8_t>& signature,
                                      uint32_t timeout_ms) {
  return request(TlsCryptoSignRequest, slot, data, size, TlsCryptoSignResponse, signature, timeout_ms);
}

TlsCryptoResult TlsCryptoClient::certificate(uint8_t slot, std::vector<uint8_t>& der, uint32_t timeout_ms) {
  return request(TlsCryptoCertRequest, slot, nullptr, 0, TlsCryptoCertResponse, der, timeout_ms);
}

}  // namespace host_link
