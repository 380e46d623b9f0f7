// The post-mortem dump of a frame as a string.
#include "host_link/frame.h"

namespace host_link {

std::string intercom_dump_frame(const IntercomFrame& frame) {
  std::string text(INTERCOM_FRAME_DUMP_TEXT_SIZE, '\0');
  text.resize(intercom_wire_dump(frame, text.data(), text.size()));
  return text;
}

}  // namespace host_link
