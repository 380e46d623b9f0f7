// The remote shell: a terminal connection from the host over the intercom's command-line
// channel, bridged to a shell through a pipe. One connection at a time. Its messages are in
// cli_intercom/wire.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The service thread body.
int32_t cli_intercom_srv(void* context);
