// The Wi-Fi data path as the Wi-Fi service calls it: the local network interface, channel 2
// (Ethernet frames to and from the host) and the start of the local IP stack.
//
// The record "network" exists once the local IP stack runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwip/err.h"
#include "vexo_hal/nwp.h"

struct Wifi;
struct netif;
struct pbuf;

constexpr const char* NETWORK_RECORD = "network";

// Start-up hook: starts the local IP stack, then creates the record "network".
void network_on_system_start(void);

// Records the Wi-Fi object (once) and, on the stack's thread, adds the local interface "WL"
// with the client MAC as the default interface. Returns when done.
void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac);
// Brings the local interface up and waits up to 5 s for its link-local IPv6 address.
void wifi_net_tcpip_netif_up(Wifi* wifi);
// Takes the local interface down (link, then interface); returns when done.
void wifi_net_tcpip_netif_down(void);
// Whether the local interface is up (diagnostics and tests).
bool wifi_net_tcpip_netif_is_up(void);
// The state of its link-local address (lwIP's IP6_ADDR_* bits; diagnostics and tests).
uint8_t wifi_net_tcpip_linklocal_state(void);

// Whether the host link has failed for good (the intercom never resynchronises): nothing for the
// host is worth waiting for any more.
bool wifi_net_host_link_failed(Wifi* wifi);

// Channel 2's receive callback: one Ethernet frame from the host per intercom payload, sent to
// the radio; a refused one is counted and logged. `context` is the Wi-Fi object.
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context);
// The local interface's link output: the frame to the radio (ERR_IF when the NWP refuses it).
err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p);
