// NWP information: once per boot, the device-information properties go to the host on intercom
// channel 9 (wire.h).
#pragma once

#include "intercom/intercom.h"

// Start-up hook: opens channel 9 and sends the properties (waits until the host opened it).
void sl_info_on_system_start(void);
void sl_info_send_data(IntercomChannel* channel);
