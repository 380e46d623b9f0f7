// The wired LAN behind the access points of the world. Every access point of the air sits on
// this one network and bridges its associated stations to it, so a station reaches whatever is
// plugged into the LAN: simulated stations of a test, the bridge to a Linux TAP interface, or
// another station of the air.
//
// The LAN is a hub: a frame sent by one port reaches every other port; the access points pass it
// on to each associated station it is addressed to (its MAC, broadcast or multicast). All calls
// run in kernel context, like the rest of the world; a port's receive function may send in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A port of the LAN: a simulated station, the bridge to a Linux TAP, or an access point's uplink.
typedef void (*WorldLanReceive)(void* context, const uint8_t* frame, size_t length);
typedef int WorldLanPort; // > 0; 0 is "none"

// Shortest and longest Ethernet II frame the LAN carries (header included, no frame check).
constexpr size_t WORLD_LAN_FRAME_MIN = 14;
constexpr size_t WORLD_LAN_FRAME_MAX = 1514;

WorldLanPort world_lan_attach(WorldLanReceive receive, void* context);
// Unknown ports (already detached, 0) are ignored. Safe from inside a receive function.
void world_lan_detach(WorldLanPort port);

// An Ethernet II frame (14..1514 bytes) from `port` to every other port and, through the access
// points, to each associated station it is addressed to (its MAC, broadcast or multicast).
// A frame of another length is dropped.
void world_lan_send(WorldLanPort port, const uint8_t* frame, size_t length);

// What crossed the LAN since the world was reset (tests and the bridge's statistics).
struct WorldLanCounters {
    uint64_t frames = 0;        // frames accepted from ports and from stations
    uint64_t dropped = 0;       // refused: bad length, or a station no longer associated
    uint64_t to_stations = 0;   // frames handed to associated stations
};
const WorldLanCounters& world_lan_counters(void);

// The LAN as a Linux TAP interface (lan_tap.cpp): `tamber-firmware --lan-tap IFNAME` and the
// world file's "lan_tap" field. Attaches the interface (created when it does not exist, brought
// up when it is down) as a port of the LAN; a host thread hands every frame it reads to the
// simulated processor. False with a message when it cannot (no /dev/net/tun, not permitted,
// a bad name). Call before the kernel starts, or in kernel context.
bool world_lan_tap_open(const std::string& ifname, std::string* error);
void world_lan_tap_close(void);

// The TAP interface the world file names ("lan_tap"), or empty.
const std::string& world_lan_tap_name(void);

// --- Inside the world ------------------------------------------------------------------------

// Forgets every port, station and counter (world_reset).
void world_lan_reset(void);
struct MediumAssociation;
// A station joined (medium_join): the access points bridge it to the LAN while it stays alive.
void world_lan_station_joined(const MediumAssociation& association);
