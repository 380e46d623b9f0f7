// Text forms for the command-line tool: channel names, hex payloads, frame lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host_link {

// A channel by number (0 to 11) or by name ("Wifi", "cli"; any case).
bool channel_id_parse(const std::string& text, uint8_t& channel_id);

// Pairs of hex digits; white space between bytes is allowed. False for anything else.
bool hex_parse(const std::string& text, std::vector<uint8_t>& bytes);

// "Cli (4) 3 bytes: 80 61 0d", with a note for ready markers.
std::string frame_describe(uint8_t channel_id, const uint8_t* data, size_t size);

}  // namespace host_link
