// The rules of a shared link's channels: which messages are requests, answers and reports.
#include <algorithm>
#include <memory>
#include <utility>

#include "ble/service/wire.h"
#include "crypto_backup/wire.h"
#include "host_link/channel_rule.h"
#include "tls_crypto/wire.h"
#include "wifi/wire.h"

namespace host_link {

namespace {

// BLE keys: a System command, or a Service command of one service.
uint32_t ble_key(uint8_t source, uint16_t service_index, uint8_t command) {
  return uint32_t(source) << 24 | uint32_t(service_index) << 8 | command;
}

std::optional<BleIntercomFrameHeader> ble_header(const uint8_t* data, size_t size) {
  if (size < sizeof(BleIntercomFrameHeader)) return std::nullopt;
  BleIntercomFrameHeader header;
  std::copy(data, data + sizeof header, reinterpret_cast<uint8_t*>(&header));
  header.service_index = ble_wire_le16(header.service_index);
  return header;
}

// The host's System and Service requests are answered by a Response of the same command (and
// service). A Run is answered by an Update Request, which cannot be told from a peer's write
// the co-processor reports: both go to every claimant, as reports.
ChannelRule ble_rule() {
  ChannelRule rule;
  rule.request = [](const uint8_t* data, size_t size) -> std::optional<ChannelRequest> {
    const auto header = ble_header(data, size);
    // The co-processor drops malformed frames without an answer.
    if (!header || header->frame_type != BleIntercomFrameTypeRequest || size >= BLE_INTERCOM_FRAME_MAX ||
        ble_wire_le32(header->data_size) > size - sizeof(BleIntercomFrameHeader)) {
      return std::nullopt;
    }
    const bool system = header->source == BleIntercomFrameSourceSystem && header->command != BleCommandUnknown &&
                        header->command != BleCommandSetStatus && header->command < BleCommandCount;
    const bool service = header->source == BleIntercomFrameSourceService && header->result &&
                         (header->command == BleServiceCommandInit || header->command == BleServiceCommandUpdate);
    if (!system && !service) return std::nullopt;
    return ChannelRequest{ble_key(header->source, system ? 0 : header->service_index, header->command)};
  };
  rule.arrival = [](const uint8_t* data, size_t size) {
    ChannelArrival arrival;
    const auto header = ble_header(data, size);
    if (!header) return arrival;
    if (header->frame_type == BleIntercomFrameTypeResponse) {
      const bool system = header->source == BleIntercomFrameSourceSystem;
      arrival.to = ChannelArrival::To::Requester;
      arrival.keys = {ble_key(header->source, system ? 0 : header->service_index, header->command)};
    } else if (header->frame_type == BleIntercomFrameTypeRequest) {
      arrival.to = ChannelArrival::To::Everyone;
    }
    return arrival;
  };
  return rule;
}

}  // namespace

ChannelRule channel_rule_by_type(TypedChannel channel) {
  auto c = std::make_shared<const TypedChannel>(std::move(channel));
  auto type = [c](const uint8_t* data, size_t size, size_t expected) -> std::optional<uint32_t> {
    if (size < c->type_width || (expected && size != expected)) return std::nullopt;
    uint32_t type = 0;
    for (size_t i = 0; i < c->type_width; ++i) type |= uint32_t(data[i]) << (8 * i);
    return type;
  };
  ChannelRule rule;
  rule.request = [c, type](const uint8_t* data, size_t size) -> std::optional<ChannelRequest> {
    const auto t = type(data, size, c->request_size);
    if (!t) return std::nullopt;
    for (const TypedRequest& r : c->requests) {
      if (r.type == *t) return ChannelRequest{r.type, r.answers};
    }
    return std::nullopt;
  };
  rule.arrival = [c, type](const uint8_t* data, size_t size) {
    ChannelArrival arrival;
    const auto t = type(data, size, c->arrival_size);
    if (!t) return arrival;
    for (const TypedAnswer& a : c->answers) {
      if (a.type == *t) return ChannelArrival{ChannelArrival::To::Requester, a.requests, a.final};
    }
    if (std::find(c->reports.begin(), c->reports.end(), *t) != c->reports.end())
      arrival.to = ChannelArrival::To::Everyone;
    return arrival;
  };
  return rule;
}

ChannelRule channel_rule_reports_only() {
  return ChannelRule{[](const uint8_t*, size_t) { return std::optional<ChannelRequest>(); },
                     [](const uint8_t*, size_t) {
                       return ChannelArrival{ChannelArrival::To::Everyone, {}, false};
                     }};
}

ChannelRules default_channel_rules() {
  ChannelRules rules;
  rules[IntercomChannelIdInput] = channel_rule_reports_only();
  // An answer carries the type of the request it answers (a refusal too); type 4 is a link report.
  rules[IntercomChannelIdWifiControl] =
      channel_rule_by_type({.type_width = 1,
                            .request_size = sizeof(WifiRequest),
                            .arrival_size = sizeof(WifiResponse),
                            .requests = {{WifiRequestTypeInit},
                                         {WifiRequestTypeScan},
                                         {WifiRequestTypeConnect},
                                         {WifiRequestTypeDisconnect}},
                            .answers = {{WifiRequestTypeInit, {WifiRequestTypeInit}},
                                        {WifiRequestTypeScan, {WifiRequestTypeScan}},
                                        {WifiRequestTypeConnect, {WifiRequestTypeConnect}},
                                        {WifiRequestTypeDisconnect, {WifiRequestTypeDisconnect}}},
                            .reports = {WifiRequestTypeBackendInfo}});
  rules[IntercomChannelIdBle] = ble_rule();
  // A Read is acknowledged, then the area follows in 40 blocks; a refusal ends any request.
  const std::vector<uint32_t> backup_requests = {CryptoBackupCmdRead, CryptoBackupCmdWrite, CryptoBackupCmdNwpInit,
                                                 CryptoBackupCmdNwpDeinit, CryptoBackupCmdUserDataWipe};
  rules[IntercomChannelIdCryptoBackup] =
      channel_rule_by_type({.type_width = 4,
                            .requests = {{CryptoBackupCmdRead, 1 + CRYPTO_BACKUP_BLOCKS},
                                         {CryptoBackupCmdWrite},
                                         {CryptoBackupCmdNwpInit},
                                         {CryptoBackupCmdNwpDeinit},
                                         {CryptoBackupCmdUserDataWipe}},
                            .answers = {{CryptoBackupCmdAsk, backup_requests},
                                        {CryptoBackupCmdRead, {CryptoBackupCmdRead}},
                                        {CryptoBackupCmdNack, backup_requests, true},
                                        {CryptoBackupCmdError, backup_requests, true}}});
  rules[IntercomChannelIdTlsCrypto] =
      channel_rule_by_type({.type_width = 4,
                            .requests = {{TlsCryptoSignRequest}, {TlsCryptoCertRequest}},
                            .answers = {{TlsCryptoSignResponse, {TlsCryptoSignRequest}},
                                        {TlsCryptoCertResponse, {TlsCryptoCertRequest}},
                                        {TlsCryptoError, {TlsCryptoSignRequest, TlsCryptoCertRequest}, true}}});
  rules[IntercomChannelIdSlInfo] = channel_rule_reports_only();
  return rules;
}

}  // namespace host_link
