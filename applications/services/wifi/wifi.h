// The Wi-Fi service: the host's control of the co-processor's Wi-Fi client on intercom
// channel 1 (wire.h), and the connection state that other services follow.
//
// The record "wifi" holds a VexoPubSub; each message is a pointer to the one-byte
// WifiBackendState, published whenever the state changes.
#pragma once

#include <cstdint>

#include "wifi/wire.h"

constexpr const char* WIFI_RECORD = "wifi";

// The service body, "WifiSrv": never returns.
int32_t wifi_srv(void* context);
