// Remote command line over the link.
#include "host_link/cli_session.h"

#include <algorithm>
#include <vector>

#include "host_link/cli_message.h"

namespace host_link {

bool CliSession::open(uint32_t timeout_ms, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (!link_.declare_ready(IntercomChannelIdCli)) {
    return fail(std::string("cannot declare the command-line channel ready: ") + link_status_name(link_.status()));
  }
  if (!link_.await_peer_ready(IntercomChannelIdCli, timeout_ms)) {
    if (link_.status() != LinkStatus::Ok) return fail(std::string("link failed: ") + link_status_name(link_.status()));
    return fail("the co-processor did not open its command-line channel within " + std::to_string(timeout_ms) + " ms");
  }
  if (!send_message(cli_intercom_construct_status(CliIntercomMessageTypeSpawn, 0), nullptr, 0, kFrameWriteTimeoutMs)) {
    return fail(std::string("cannot send the shell request: ") + link_status_name(link_.status()));
  }
  return true;
}

bool CliSession::send_message(uint8_t status, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  uint8_t message[1 + kCliMessagePayloadMax];
  message[0] = status;
  std::copy(data, data + size, message + 1);
  return link_.send(IntercomChannelIdCli, message, 1 + size, timeout_ms) == 1 + size;
}

bool CliSession::send_input(const uint8_t* data, size_t size, uint32_t timeout_ms) {
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, kCliMessagePayloadMax);
    if (!send_message(cli_intercom_construct_status(CliIntercomMessageTypeData, n), data + done, n, timeout_ms)) {
      return false;
    }
    done += n;
  }
  return true;
}

bool CliSession::send_disconnect(uint32_t timeout_ms) {
  return send_message(cli_intercom_construct_status(CliIntercomMessageTypeDisconnect, 0), nullptr, 0, timeout_ms);
}

void CliSession::take_messages(std::string& output) {
  std::vector<uint8_t> frame;
  while (link_.queued(IntercomChannelIdCli) > 0 &&
         link_.receive_frame(IntercomChannelIdCli, frame, 0) == RxStatus::Ok) {
    CliIntercomMessageType type{};
    size_t length = 0;
    if (!frame.empty()) cli_intercom_parse_status(frame[0], type, length);
    const bool well_formed = !frame.empty() && frame.size() == 1 + length &&
                             (type == CliIntercomMessageTypeData ? length > 0
                                                                 : type == CliIntercomMessageTypeDisconnect && length == 0);
    if (!well_formed) {
      link_.log(LinkLogLevel::Warning, "malformed command-line message of " + std::to_string(frame.size()) +
                                           " bytes ignored");
      continue;
    }
    if (type == CliIntercomMessageTypeDisconnect) {
      peer_disconnected_ = true;
    } else {
      output.append(frame.begin() + 1, frame.end());
    }
  }
}

}  // namespace host_link
