// Remote command line over the link.
#include "host_link/cli_session.h"

#include <algorithm>
#include <vector>

#include "cli_intercom/wire.h"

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
  if (!send_message(CliIntercomMessageTypeSpawn, nullptr, 0, kFrameWriteTimeoutMs)) {
    return fail(std::string("cannot send the shell request: ") + link_status_name(link_.status()));
  }
  return true;
}

bool CliSession::send_message(CliIntercomMessageType type, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  uint8_t message[CLI_INTERCOM_MESSAGE_MAX];
  const size_t n = cli_intercom_wire_encode(type, data, size, message);
  return link_.send(IntercomChannelIdCli, message, n, timeout_ms) == n;
}

bool CliSession::send_input(const uint8_t* data, size_t size, uint32_t timeout_ms) {
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, CLI_INTERCOM_PAYLOAD_MAX);
    if (!send_message(CliIntercomMessageTypeData, data + done, n, timeout_ms)) {
      return false;
    }
    done += n;
  }
  return true;
}

bool CliSession::send_disconnect(uint32_t timeout_ms) {
  return send_message(CliIntercomMessageTypeDisconnect, nullptr, 0, timeout_ms);
}

void CliSession::take_messages(std::string& output) {
  std::vector<uint8_t> frame;
  while (link_.queued(IntercomChannelIdCli) > 0 &&
         link_.receive_frame(IntercomChannelIdCli, frame, 0) == RxStatus::Ok) {
    // The co-processor sends terminal bytes and the end of the session, nothing else.
    CliIntercomWireMessage message{};
    const bool well_formed =
        cli_intercom_wire_decode(frame.data(), frame.size(), &message) == CliIntercomWireOk &&
        (message.type == CliIntercomMessageTypeData ? message.length > 0 : message.type == CliIntercomMessageTypeDisconnect);
    if (!well_formed) {
      link_.log(LinkLogLevel::Warning, "malformed command-line message of " + std::to_string(frame.size()) +
                                           " bytes ignored");
      continue;
    }
    if (message.type == CliIntercomMessageTypeDisconnect) {
      peer_disconnected_ = true;
    } else {
      output.append(message.payload, message.payload + message.length);
    }
  }
}

}  // namespace host_link
