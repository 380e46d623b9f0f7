// The simulated air as a radio sees it. The network processor reaches the world only through
// these calls; all of them run in kernel context (a party, a thread or an interrupt handler of
// the simulated processor), never on a host I/O thread.
//
// 802.11 management is carried as exchanges, not frames: a scan returns the beacons in range, a
// join asks the access point for authentication and association and gets its answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef std::array<uint8_t, 6> MediumMac;

// What an access point advertises: the security suite of its beacons.
enum class MediumSecurity : uint8_t {
    Open,
    Wep,
    Wpa,
    Wpa2,
    WpaWpa2Mixed,
    Wpa3,
    Wpa3Transition,
    WpaEnterprise,
    Wpa2Enterprise,
    Wpa3Enterprise,
    Wpa3TransitionEnterprise,
};

struct MediumBss {
    std::string ssid; // at most 32 bytes
    MediumMac bssid;
    uint8_t channel;  // 1 to 14
    int8_t rssi;      // dBm at the station
    MediumSecurity security;
};

enum class MediumJoinResult : uint8_t {
    Ok,
    NotFound,           // no access point of that name in range
    AuthenticationFailed, // wrong security suite or wrong passphrase; enterprise networks
};

struct MediumJoinRequest {
    std::string ssid;
    MediumSecurity security;
    std::string passphrase; // the station's key material; never logged
    MediumMac station;
};

// An association as the station keeps it: which access point, and which of its
// configurations (a changed passphrase makes the access point drop its stations).
struct MediumAssociation {
    MediumBss bss;
    uint32_t generation;
    MediumMac station; // the station's own MAC, as it joined
};

// Every access point in range, strongest first.
std::vector<MediumBss> medium_scan(void);

// Authentication and association with the strongest access point of that name.
MediumJoinResult medium_join(const MediumJoinRequest& request, MediumAssociation* association);

enum class MediumLink : uint8_t {
    Alive,   // the access point is there and still carries the association
    Gone,    // out of range or forgotten: its beacons stop
    Dropped, // reconfigured (a new passphrase): it deauthenticates its stations
};

// The state of an association; refreshes its RSSI and channel while it is alive.
MediumLink medium_association_check(MediumAssociation* association);

// The station leaves its access point (on request, or after losing it): frames from the LAN no
// longer reach it until it joins again.
void medium_leave(const MediumMac& station);

// Data frames of an association: an Ethernet II frame from the station to the LAN behind its
// access point (and to the other stations it is addressed to). False when the association is not
// alive or the frame is not 14 to 1514 bytes long (the NWP then refuses the frame).
bool medium_data_send(const MediumAssociation& association, const uint8_t* frame, size_t length);

// Frames from the LAN for a station (its MAC, broadcast, multicast) while it is associated.
// One receiver per radio, keyed by the station's MAC; null removes it. Called in kernel context;
// the receiver must not block (the NWP queues the frame for its own receive thread).
typedef void (*MediumDataReceiver)(void* context, const uint8_t* frame, size_t length);
void medium_set_data_receiver(const MediumMac& station, MediumDataReceiver receiver, void* context);

// Called, in kernel context, after every change of the air (an access point added, removed,
// reconfigured, its signal changed). One listener per radio; null removes it.
typedef void (*MediumListener)(void* context);
void medium_set_listener(MediumListener listener, void* context);

// Names of the security suites as the world file and the control socket write them.
const char* medium_security_name(MediumSecurity security);
bool medium_security_from_name(const std::string& name, MediumSecurity* security);
