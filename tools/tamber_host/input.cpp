// tamber-host input watch: the co-processor's button, switch and encoder events on the input
// channel, each with the controls' state the host rebuilds from them.
#include <cstdio>
#include <string>

#include "commands.h"
#include "host_link/input_client.h"

namespace tamber_host {

std::optional<InputRequest> input_parse(const std::vector<std::string>& args, std::string* error) {
  InputRequest request;
  if (args.empty() || args[0] != "watch") {
    *error = "input needs: watch [--count N]";
    return std::nullopt;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(args[i + 1].c_str(), &end, 10);
      if (args[i + 1].empty() || *end != '\0' || args[i + 1][0] == '-' || n == 0 || n > 1000000) {
        *error = "--count needs a number from 1 to 1000000";
        return std::nullopt;
      }
      request.count = uint32_t(n);
      ++i;
    } else {
      *error = "unexpected argument " + args[i] + " for input watch";
      return std::nullopt;
    }
  }
  return request;
}

int input_run(host_link::Link& link, const InputRequest& request) {
  host_link::InputClient input(link);
  if (!input.open()) {
    note(std::string("cannot open the input channel: ") + host_link::link_status_name(link.status()));
    return 1;
  }
  uint32_t seen = 0;
  for (;;) {
    InputCommonEvent event{};
    const host_link::RxStatus status = input.next(event, 1000);
    if (status == host_link::RxStatus::Timeout) continue;
    if (status != host_link::RxStatus::Ok) {
      note(std::string("link: ") + host_link::link_status_name(link.status()));
      return link.status() == host_link::LinkStatus::Closed ? 0 : 1;
    }
    std::string line = host_link::input_event_text(event);
    line.resize(std::max<size_t>(line.size(), 28), ' ');
    std::printf("%s| %s\n", line.c_str(), host_link::input_state_text(input.state()).c_str());
    std::fflush(stdout);
    if (request.count && ++seen == request.count) return 0;
  }
}

}  // namespace tamber_host
