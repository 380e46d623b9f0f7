// The text form of the network processor's firmware version.
#include "sl_rps/sl_rps.h"

#include "vexo/core/check.h"

void sl_rps_format_nwp_version(VexoString* string, const SlRpsNwpVersion* version) {
    vexo_check(string && version);
    vexo_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", version->chip_id, version->rom_id, version->major,
                       version->minor, version->security, version->patch, version->customer_id, version->build);
}
