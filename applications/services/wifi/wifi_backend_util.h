// Pure conversions between the platform's Wi-Fi values and the channel's.
#pragma once

#include "vexo_hal/nwp.h"
#include "wifi/wire.h"

WifiStatus wifi_decode_sl_status(sl_status_t status);
// Values above 7 stop the system ("Invalid WifiSecurityMode value"): check untrusted input first.
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
// Values above 10 stop the system ("Invalid sl_wifi_security_t value"): check untrusted input first.
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security);
// The text up to its NUL, cut to 31 characters (32 bytes with the terminator); never reads
// more than 31 bytes of it.
void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text);
