// The local IP stack's state as the chip's reset leaves it, for host processes that boot the
// firmware more than once (whole-firmware tests and fuzzers): lwIP and its port keep their
// variables in sections of their own (third_party/lwip/state-cc).
#pragma once

// Call before every boot: the first call keeps the initial values, each later one puts them back.
void lwip_state_reset(void);
