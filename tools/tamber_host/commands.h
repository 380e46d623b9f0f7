// The command groups of tamber-host beyond the link's own (shell, monitor, send, boot).
#pragma once

#include <string>
#include <vector>

#include "host_link/link.h"

struct CommandIo {
  void (*note)(const std::string& text);  // a message on standard error
  int (*usage_error)(const std::string& text);
};

// `wifi init|scan|connect|disconnect|watch`, over a synchronised link.
int wifi_command(host_link::Link& link, const std::vector<std::string>& args, const CommandIo& io);
// Checks the arguments before the link is opened; 0 when they are fine.
int wifi_check_args(const std::vector<std::string>& args, const CommandIo& io);

// `info`: the NWP information of channel 9 as a table.
int info_command(host_link::Link& link, const std::vector<std::string>& args, const CommandIo& io);

// `air ...`: the world control socket; needs no link.
int air_command(const std::vector<std::string>& args, const CommandIo& io);
