// Device information: gathers the network processor's facts and emits the 26 pairs.
#include "vexo_hal/info.h"

#include <cstdlib>

#include "sl_rps/sl_rps.h"
#include "version/version.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo_hal/nwp.h"
#include "vexo_hal/nwp_ble.h"

namespace {

constexpr const char* TAG = "VexoHalInfo";
constexpr int NWP_ATTEMPTS = 10;

bool bit(const VexoHalInfo917Mbr* mbr, size_t byte, unsigned bit_number) { return (mbr->bytes[byte] >> bit_number) & 1; }

unsigned field(const VexoHalInfo917Mbr* mbr, size_t byte, unsigned low_bit, unsigned width) {
    return (mbr->bytes[byte] >> low_bit) & ((1u << width) - 1);
}

const char* text(bool value) { return value ? "true" : "false"; }

const char* encryption_mode(unsigned mode) {
    static const char* const NAMES[] = {"none", "ctr", "xts", "unknown"};
    return NAMES[mode & 3];
}

// One attempt reads all three facts; a failure leaves the rest for the next attempt.
bool read_nwp(VexoHalInfoNwp* nwp) {
    sl_wifi_firmware_version_t v{};
    if(sl_wifi_get_firmware_version(&v) != SL_STATUS_OK) return false;
    SlRpsNwpVersion version{v.major, v.minor, v.patch_num, uint8_t(v.build_num), v.security_version,
                            v.rom_id, v.chip_id, v.customer_id};
    sl_rps_format_nwp_version(nwp->firmware_version, &version);
    uint8_t ble[6];
    if(rsi_bt_get_local_device_address(ble) != 0) return false;
    vexo_hal_info_format_ble_address(nwp->mac_ble, ble);
    sl_mac_address_t mac{};
    if(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) return false;
    const uint8_t* m = mac.octet;
    vexo_string_printf(nwp->mac_wifi, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
}

} // namespace

void vexo_hal_info_format_ble_address(VexoString* string, const uint8_t a[6]) {
    vexo_string_printf(string, "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
}

void vexo_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    vexo_check(major && minor);
    *major = 0;
    *minor = 0;
}

void vexo_hal_info_emit(const VexoHalInfo917Mbr* mbr, const VexoHalInfoNwp* nwp, PropertyValueCallback out, char sep,
                        void* context) {
    vexo_check(mbr && nwp && out);
    const Version* v = version_get();
    uint16_t api_major, api_minor;
    vexo_hal_info_get_api_version(&api_major, &api_minor);
    PropertyValueContext ctx{vexo_string_alloc(), vexo_string_alloc(), out, sep, false, context};
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "commit", version_get_githash(v));
    property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "dirty", text(version_get_dirty_flag(v)));
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(v));
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(v));
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "builddate", version_get_builddate(v));
    property_value_out(&ctx, "%d", 3, "sl", "firmware", "target", int(version_get_target(v)));
    property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "major", int(api_major));
    property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "minor", int(api_minor));
    property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(v));
    property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "git", version_get_git_origin(v));
    property_value_out(&ctx, nullptr, 3, "sl", "wifi", "mac", vexo_string_get_cstr(nwp->mac_wifi));
    property_value_out(&ctx, nullptr, 3, "sl", "ble", "mac", vexo_string_get_cstr(nwp->mac_ble));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "firmware", vexo_string_get_cstr(nwp->firmware_version));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "antirollback", text(bit(mbr, 337, 7)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "signature", text(bit(mbr, 338, 0)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "encrypt", encryption_mode(field(mbr, 343, 1, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "secureboot", text(bit(mbr, 337, 6)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "antirollback", text(bit(mbr, 338, 1)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "signature", text(bit(mbr, 338, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "encrypt", text(bit(mbr, 345, 5)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "secureboot", text(bit(mbr, 345, 4)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "encryptionmode", encryption_mode(field(mbr, 357, 4, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "accessfromtass", text(!bit(mbr, 354, 4)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "debug", text(!bit(mbr, 354, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "debug", text(!bit(mbr, 351, 4)));
    ctx.last = true;
    property_value_out(&ctx, "%02x", 3, "sl", "mbr", "variant", unsigned(mbr->bytes[404]));
    vexo_string_free(ctx.key);
    vexo_string_free(ctx.value);
}

void vexo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    VexoHalInfoNwp nwp{vexo_string_alloc_set_str("unknown"), vexo_string_alloc_set_str("unknown"),
                       vexo_string_alloc_set_str("unknown")};
    vexo_record_open("wifi");
    bool read = false;
    for(int attempt = 0; attempt < NWP_ATTEMPTS && !read; attempt++) read = read_nwp(&nwp);
    if(!read) vexo_log_print_format(VexoLogLevelError, TAG, "Failed to get NWP info");
    vexo_record_close("wifi");

    VexoHalInfo917Mbr* mbr = static_cast<VexoHalInfo917Mbr*>(malloc(sizeof(VexoHalInfo917Mbr)));
    vexo_hal_info_read_mbr(mbr);
    vexo_hal_info_emit(mbr, &nwp, out, sep, context);
    free(mbr);
    vexo_string_free(nwp.firmware_version);
    vexo_string_free(nwp.mac_ble);
    vexo_string_free(nwp.mac_wifi);
}
