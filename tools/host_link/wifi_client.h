// Host end of the Wi-Fi control channel (channel 1, wifi/wire.h): requests, their responses
// and the link reports that arrive in between.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "host_link/link.h"
#include "wifi/wire.h"

namespace host_link {

// How long the co-processor gets to answer: a Connect may try three joins of up to 120 s.
inline constexpr uint32_t kWifiConnectTimeoutMs = 3 * 120000 + 10000;
inline constexpr uint32_t kWifiRequestTimeoutMs = 10000;

// Builds a Connect request. False with `error` when the SSID does not fit 33 characters or the
// passphrase 64 (64 fill the field without a terminator).
bool wifi_connect_request(std::string_view ssid, std::string_view passphrase, WifiSecurityMode mode,
                          WifiRequest* request, std::string* error);
WifiRequest wifi_plain_request(WifiRequestType type);

// The texts a person reads: one line per response, scan entry or link report.
std::string wifi_describe(const WifiResponse& response);
std::string wifi_describe_scan_entry(const WifiScanResult& entry);
std::string wifi_mac_text(const uint8_t mac[6]);

class WifiClient {
 public:
  explicit WifiClient(Link& link) : link_(link) {}

  // Declares channel 1 ready and waits for the co-processor's marker.
  [[nodiscard]] bool open(uint32_t timeout_ms, std::string* error);

  [[nodiscard]] bool send(const WifiRequest& request);
  // Sends and waits for the response of the request's type; link reports that arrive meanwhile
  // are kept (reports()).
  [[nodiscard]] bool request(const WifiRequest& request, WifiResponse* response, uint32_t timeout_ms,
                             std::string* error);
  // The next response of any kind (kept reports first).
  RxStatus next(WifiResponse* response, uint32_t timeout_ms);

  std::deque<WifiResponse>& reports() { return reports_; }

 private:
  Link& link_;
  std::deque<WifiResponse> reports_;
};

}  // namespace host_link
