// Frame monitor.
#include "host_link/monitor.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "host_link/text.h"

namespace host_link {

uint64_t monitor_run(Link& link, int out_fd, const MonitorOptions& options) {
  uint64_t printed = 0;
  link.set_frame_observer([&](uint8_t channel_id, const uint8_t* data, size_t size) {
    if (options.max_frames != 0 && printed >= options.max_frames) return;
    const std::string line = frame_describe(channel_id, data, size) + "\n";
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ++printed;
  });
  Transport& transport = link.transport();
  const uint64_t start = transport.now_ms();
  for (;;) {
    if (options.max_frames != 0 && printed >= options.max_frames) break;
    if (link.status() != LinkStatus::Ok) break;
    uint32_t left = kWaitForever;
    if (options.duration_ms != kWaitForever) {
      const uint64_t spent = transport.now_ms() - start;
      if (spent >= options.duration_ms) break;
      left = uint32_t(options.duration_ms - spent);
    }
    link.pump(left);
  }
  link.set_frame_observer(nullptr);
  return printed;
}

}  // namespace host_link
