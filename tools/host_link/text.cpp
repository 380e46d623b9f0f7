// Text forms of channels and payloads.
#include "host_link/text.h"

#include <cctype>
#include <cstdio>
#include <strings.h>

#include "host_link/frame.h"

namespace host_link {

// One or two characters that start and end with digits are read as a number, e.g. "7" or "07"
// gives 7, and a number at or above IntercomChannelIdMax is refused rather than tried as a name;
// anything else is matched against the channel names, ignoring case.
bool channel_id_parse(const std::string& text, uint8_t& channel_id) {
  if (!text.empty() && text.size() <= 2 && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text.back()))) {
    const unsigned id = unsigned(std::stoul(text));
    if (id >= IntercomChannelIdMax) return false;
    channel_id = uint8_t(id);
    return true;
  }
  for (unsigned id = 0; id < IntercomChannelIdMax; ++id) {
    if (strcasecmp(text.c_str(), intercom_channel_id_name(id)) == 0) {
      channel_id = uint8_t(id);
      return true;
    }
  }
  return false;
}

// Example: "0a 1B" gives {0x0a, 0x1b}; "0 a" fails, and "abc" fails because a lone digit is left
// at the end; empty text gives no bytes and true.
bool hex_parse(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  int high = -1;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      if (high >= 0) return false;  // a byte split by white space
      continue;
    }
    if (!std::isxdigit(u)) return false;
    const int nibble = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(uint8_t(high << 4 | nibble));
      high = -1;
    }
  }
  return high < 0;
}

std::string frame_describe(uint8_t channel_id, const uint8_t* data, size_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s (%u) %zu %s:", intercom_channel_id_name(channel_id), unsigned(channel_id), size,
                size == 1 ? "byte" : "bytes");
  std::string line = buf;
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, " %02x", unsigned(data[i]));
    line += buf;
  }
  // The note is added only for a meta frame of exactly IntercomMetaFrame's size whose first byte
  // is the ready type; its second byte names the channel.
  if (channel_id == IntercomChannelIdMeta && size == sizeof(IntercomMetaFrame) &&
      data[0] == IntercomMetaTypeChannelReady) {
    line += std::string("  [ready: ") + intercom_channel_id_name(data[1]) + "]";
  }
  return line;
}

}  // namespace host_link
