// Stands in for the firmware behind `tamber-host boot`: takes the intercom device and log file
// the way the firmware does and runs the co-processor stand-in on that device.
//   tamber_host_fake_firmware --intercom PATH --log-file PATH [--ready CH,CH...]
//                             [--greeting CH:HEX]... [--close-after-greeting]
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fake_coprocessor.h"
#include "host_link/text.h"

using namespace host_link;

int main(int argc, char** argv) {
  std::string intercom;
  std::string log_file;
  fake::FakeCoprocessorConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--close-after-greeting") {
      config.close_after_greeting = true;
      continue;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "fake firmware: %s needs a value\n", arg.c_str());
      return 2;
    }
    ++i;
    if (arg == "--intercom") {
      intercom = value;
    } else if (arg == "--log-file") {
      log_file = value;
    } else if (arg == "--ready") {
      config.ready_channels.clear();
      std::string list = value;
      for (size_t pos = 0; pos < list.size();) {
        const size_t end = std::min(list.find(',', pos), list.size());
        uint8_t ch = 0;
        if (!channel_id_parse(list.substr(pos, end - pos), ch)) return 2;
        config.ready_channels.push_back(ch);
        pos = end + 1;
      }
    } else if (arg == "--greeting") {
      const std::string greeting = value;
      const size_t colon = greeting.find(':');
      std::vector<uint8_t> payload;
      if (colon == std::string::npos || !hex_parse(greeting.substr(colon + 1), payload)) return 2;
      const std::string channel = greeting.substr(0, colon);
      uint8_t ch = 0;
      // Any channel number, so that tests can send frames on channels the link does not know.
      if (!channel_id_parse(channel, ch)) {
        if (channel.empty() || channel.size() > 3 || channel.find_first_not_of("0123456789") != std::string::npos) return 2;
        ch = uint8_t(std::stoul(channel));
      }
      config.greeting.emplace_back(ch, payload);
    } else {
      std::fprintf(stderr, "fake firmware: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (intercom.empty() || log_file.empty()) return 2;

  if (FILE* log = std::fopen(log_file.c_str(), "a")) {
    std::fprintf(log, "fake firmware: intercom on %s\n", intercom.c_str());
    std::fclose(log);
  }
  const int fd = open(intercom.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::perror(intercom.c_str());
    return 1;
  }
  const fake::FakeResult result = fake::fake_coprocessor_run(fd, config, nullptr);
  close(fd);
  std::printf("fake firmware: done (%d)\n", int(result));
  return result == fake::FakeResult::HostClosed || result == fake::FakeResult::Closed ? 0 : 1;
}
