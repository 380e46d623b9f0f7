// Host end of the Wi-Fi control channel.
#include "host_link/wifi_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host_link {

bool wifi_connect_request(std::string_view ssid, std::string_view passphrase, WifiSecurityMode mode,
                          WifiRequest* request, std::string* error) {
  *request = WifiRequest{};
  request->type = WifiRequestTypeConnect;
  WifiCredentials& c = request->connect_request.credentials;
  // The SSID must be shorter than its field, so at least one zero byte follows it. The passphrase
  // check below allows a passphrase that fills its field completely, with no terminator.
  if (ssid.size() >= sizeof c.ssid) {
    *error = "an SSID has at most " + std::to_string(sizeof c.ssid - 1) + " characters";
    return false;
  }
  if (passphrase.size() > sizeof c.passphrase) {
    *error = "a passphrase has at most " + std::to_string(sizeof c.passphrase) + " characters";
    return false;
  }
  std::memcpy(c.ssid, ssid.data(), ssid.size());
  std::memcpy(c.passphrase, passphrase.data(), passphrase.size());
  c.security_mode = mode;
  return true;
}

WifiRequest wifi_plain_request(WifiRequestType type) {
  WifiRequest request{};
  request.type = type;
  return request;
}

// Six two-digit groups and five colons make 17 characters, plus the terminator, which fits the
// 18-byte buffer.
std::string wifi_mac_text(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string wifi_describe_scan_entry(const WifiScanResult& entry) {
  // The SSID field may be full with no terminator, so its length is bounded by the field size
  // rather than taken with strlen.
  const std::string ssid(entry.ssid, strnlen(entry.ssid, sizeof entry.ssid));
  char line[96];
  // The SSID is padded to 33 columns and the security name to 15. The stored rssi value is printed
  // after a literal minus sign.
  std::snprintf(line, sizeof line, "%-33s %-15s -%u dBm", ssid.c_str(), wifi_wire_security_mode_name(entry.security_mode),
                unsigned(entry.rssi));
  return line;
}

std::string wifi_describe(const WifiResponse& r) {
  const std::string status = wifi_wire_status_name(r.status);
  switch (r.type) {
    case WifiRequestTypeInit:
      return "init: " + status + (r.status == WifiStatusOk ? ", MAC " + wifi_mac_text(r.hw_address) : "");
    case WifiRequestTypeScan:
      // The count is clamped to WIFI_SCAN_RESULTS_MAX, so a larger count in the response never
      // reports more networks than the results array holds.
      return "scan: " + status + ", " + std::to_string(std::min<unsigned>(r.scan_results.count, WIFI_SCAN_RESULTS_MAX)) +
             " networks";
    case WifiRequestTypeConnect: return "connect: " + status;
    case WifiRequestTypeDisconnect: return "disconnect: " + status;
    case WifiRequestTypeBackendInfo: {
      std::string line = std::string("link: ") + wifi_wire_state_name(r.backend_info.state);
      // When the status is not Ok, only the state and the status are shown; the BSSID, channel and
      // RSSI are not read.
      if (r.status != WifiStatusOk) return line + " (" + status + ")";
      if (r.backend_info.state == WifiBackendStateConnected) {
        // The channel and RSSI go through wifi_wire_le16 and wifi_wire_le32. The RSSI is then cast
        // to int32_t, so a negative value prints with its sign.
        line += ", BSSID " + wifi_mac_text(r.backend_info.bssid) + ", channel " +
                std::to_string(wifi_wire_le16(r.backend_info.channel)) + ", RSSI " +
                std::to_string(int32_t(wifi_wire_le32(uint32_t(r.backend_info.rssi)))) + " dBm";
      }
      return line;
    }
    default: return "response of unknown type " + std::to_string(r.type) + ": " + status;
  }
}

bool WifiClient::open(uint32_t timeout_ms, std::string* error) {
  // This side declares its own readiness first and only then waits for the co-processor's marker
  // on the same channel.
  if (!link_.declare_ready(IntercomChannelIdWifiControl)) {
    *error = std::string("cannot declare the Wifi channel ready: link ") + link_status_name(link_.status());
    return false;
  }
  if (!link_.await_peer_ready(IntercomChannelIdWifiControl, timeout_ms)) {
    *error = "the co-processor did not open its Wifi channel within " + std::to_string(timeout_ms) + " ms";
    return false;
  }
  return true;
}

bool WifiClient::send(const WifiRequest& request) {
  const auto* data = reinterpret_cast<const uint8_t*>(&request);
  // The request struct is sent as raw bytes. The call counts as sent only when all sizeof request
  // bytes go out within kFrameWriteTimeoutMs.
  return link_.send(IntercomChannelIdWifiControl, data, sizeof request, kFrameWriteTimeoutMs) == sizeof request;
}

RxStatus WifiClient::next(WifiResponse* response, uint32_t timeout_ms) {
  // Responses that request() set aside are handed out first, oldest first, before the link is read
  // again.
  if (!reports_.empty()) {
    *response = reports_.front();
    reports_.pop_front();
    return RxStatus::Ok;
  }
  std::vector<uint8_t> message;
  const RxStatus status = link_.receive(IntercomChannelIdWifiControl, sizeof(WifiResponse), message, timeout_ms);
  // Exactly sizeof(WifiResponse) bytes are copied from a message received with that expected size.
  // The response is left untouched on any other status.
  if (status == RxStatus::Ok) std::memcpy(response, message.data(), sizeof *response);
  return status;
}

bool WifiClient::request(const WifiRequest& request, WifiResponse* response, uint32_t timeout_ms, std::string* error) {
  if (!send(request)) {
    *error = std::string("cannot send the request: link ") + link_status_name(link_.status());
    return false;
  }
  // A single deadline covers the whole wait. Each receive gets only the time that remains, so
  // responses of other types cannot stretch the total beyond timeout_ms.
  const uint64_t deadline = link_.transport().now_ms() + timeout_ms;
  for (;;) {
    const uint64_t now = link_.transport().now_ms();
    if (now >= deadline) break;
    std::vector<uint8_t> message;
    const RxStatus status =
        link_.receive(IntercomChannelIdWifiControl, sizeof(WifiResponse), message, uint32_t(deadline - now));
    if (status == RxStatus::SizeMismatch) continue;  // dropped by the link, with a warning
    if (status != RxStatus::Ok) break;
    WifiResponse r;
    std::memcpy(&r, message.data(), sizeof r);
    // Responses are matched by type only: the first response whose type equals the request's type
    // is taken as the answer.
    if (r.type == request.type) {
      *response = r;
      return true;
    }
    // Responses of other types are kept in arrival order for next() and reports() rather than
    // dropped.
    reports_.push_back(r);
  }
  *error = "no answer from the co-processor within " + std::to_string(timeout_ms) + " ms";
  return false;
}

}  // namespace host_link
