// The host build's boot record: an image a setting supplies, else all zero (no security
// feature on, variant 00).
#include <cstring>

#include "vexo_hal/host.h"
#include "vexo_hal/info.h"

namespace {

VexoHalInfo917Mbr boot_record;

} // namespace

bool vexo_hal_host_set_boot_record(const uint8_t* image, size_t size) {
    if(size != sizeof boot_record.bytes) return false;
    memcpy(boot_record.bytes, image, size);
    return true;
}

void vexo_hal_info_read_mbr(VexoHalInfo917Mbr* mbr) { memcpy(mbr, &boot_record, sizeof boot_record); }
