// tamber-host info: the co-processor's build and network processor facts (channel 9).
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "sl_info/wire.h"

using namespace host_link;

namespace tamber_host {

namespace {

// The co-processor sends its properties once per boot, as soon as the channel is open.
constexpr uint32_t kInfoTimeoutMs = 10000;

}  // namespace

int info_command(Link& link, const std::vector<std::string>& args, const CommandIo& io) {
  if (!args.empty()) return io.usage_error("info takes no arguments");
  if (!link.declare_ready(IntercomChannelIdSlInfo)) {
    io.note(std::string("link: ") + link_status_name(link.status()));
    return 1;
  }
  std::vector<SlInfoIntercomFrame> rows;
  for (;;) {
    std::vector<uint8_t> message;
    const RxStatus status = link.receive(IntercomChannelIdSlInfo, sizeof(SlInfoIntercomFrame), message, kInfoTimeoutMs);
    if (status == RxStatus::SizeMismatch) continue;
    if (status != RxStatus::Ok) {
      io.note(rows.empty() ? "no information from the co-processor (it sends it once per boot)"
                           : "the information ended before its last property");
      return 1;
    }
    SlInfoIntercomFrame frame;
    std::memcpy(&frame, message.data(), sizeof frame);
    frame.key[sizeof frame.key - 1] = '\0';  // as received; a peer may not terminate them
    frame.value[sizeof frame.value - 1] = '\0';
    rows.push_back(frame);
    if (frame.is_last) break;
  }
  size_t width = 0;
  for (const SlInfoIntercomFrame& r : rows) width = std::max(width, std::strlen(r.key));
  for (const SlInfoIntercomFrame& r : rows) std::printf("%-*s  %s\n", int(width), r.key, r.value);
  return 0;
}

}  // namespace tamber_host
