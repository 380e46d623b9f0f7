// NWP information: the device-information properties on channel 9.
#include "sl_info/sl_info.h"

#include "sl_info/wire.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo/core/status.h"
#include "vexo_hal/info.h"

namespace {

constexpr const char* TAG = "SlInfo";

// Callback for vexo_hal_info_get. It packs one key/value pair into a 259-byte frame and sends it
// on the channel passed in as context, waiting as long as it takes. A send that is shorter than
// the whole frame fails vexo_check.
void send_property(const char* key, const char* value, bool last, void* context) {
    SlInfoIntercomFrame frame;
    sl_info_wire_build(&frame, key, value, last);
    size_t sent = intercom_tx(static_cast<IntercomChannel*>(context), &frame, sizeof frame, VexoWaitForever);
    vexo_check(sent == sizeof frame);
}

} // namespace

void sl_info_send_data(IntercomChannel* channel) {
    vexo_check(channel);
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Sending info ...");
    // send_property gets the channel back as its context. Its last flag becomes the frame's
    // is_last.
    vexo_hal_info_get(send_property, '_', channel);
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Info sent");
}

void sl_info_on_system_start(void) {
    Intercom* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    // No receive callback is given because this channel only sends.
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    sl_info_send_data(channel);
    vexo_record_close("intercom");
}
