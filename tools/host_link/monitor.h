// Printing the frames that arrive on a link, one line each.
#pragma once

#include <cstdint>

#include "host_link/link.h"

namespace host_link {

struct MonitorOptions {
  uint64_t max_frames = 0;            // stop after this many frames; 0: no limit
  uint32_t duration_ms = kWaitForever;  // stop after this long
};

// Writes frame_describe() of every valid frame to out_fd until the limit, the duration or the
// end of the link. The frames are queued as well unless the link's queue_limit is 0. Returns
// the frames printed.
uint64_t monitor_run(Link& link, int out_fd, const MonitorOptions& options);

}  // namespace host_link
