// The Wi-Fi data path as the Wi-Fi service calls it: the local network interface, channel 2
// (Ethernet frames to and from the host) and the start of the local IP stack.
//
// The record "network" exists once the local IP stack runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo_hal/nwp.h"

struct Wifi;

constexpr const char* NETWORK_RECORD = "network";

// Start-up hook: starts the local IP stack, then creates the record "network".
void network_on_system_start(void);

// Records the Wi-Fi object (once) and adds the local interface with the client MAC.
void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac);
// Brings the local interface up (and waits for its IPv6 address).
void wifi_net_tcpip_netif_up(Wifi* wifi);
// Takes the local interface down.
void wifi_net_tcpip_netif_down(void);
// Whether the local interface is up.
bool wifi_net_tcpip_netif_is_up(void);

// Channel 2's receive callback: one Ethernet frame from the host per intercom payload.
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context);
