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

// --- Bluetooth LE ---------------------------------------------------------------------------
//
// One LE peripheral (the network processor's controller) and the centrals of the world share
// the air. Advertising carries the advertiser's address and its data; a connection carries
// L2CAP basic frames (4-byte header: length, channel id) both ways, and can be encrypted with
// a long-term key. Everything is delivered at once, in the sender's context (kernel context).
// Addresses and keys are least significant byte first, as the controller interface has them.

constexpr uint8_t MEDIUM_BLE_ADDRESS_PUBLIC = 0;
constexpr uint8_t MEDIUM_BLE_ADDRESS_RANDOM = 1;

struct MediumBleAddress {
    std::array<uint8_t, 6> bytes{};
    uint8_t type = MEDIUM_BLE_ADDRESS_PUBLIC;
    bool operator==(const MediumBleAddress& other) const { return bytes == other.bytes && type == other.type; }
};

struct MediumBleAdvertising {
    MediumBleAddress advertiser;
    bool connectable = true;
    bool directed = false;     // only `target` may connect (a resolvable target resolves with its IRK)
    MediumBleAddress target;
    std::vector<uint8_t> data; // AD structures, at most 31 bytes
    std::vector<uint8_t> scan_response;
    uint16_t interval_min = 0; // units of 0.625 ms
    uint16_t interval_max = 0;
    uint8_t channel_map = 7;   // bit 0: channel 37, bit 1: 38, bit 2: 39
};

// Disconnection reasons (the controller interface's error codes).
constexpr uint8_t MEDIUM_BLE_REASON_KEY_MISSING = 0x06;
constexpr uint8_t MEDIUM_BLE_REASON_SUPERVISION_TIMEOUT = 0x08;
constexpr uint8_t MEDIUM_BLE_REASON_REMOTE_USER = 0x13;
constexpr uint8_t MEDIUM_BLE_REASON_LOCAL_HOST = 0x16;
constexpr uint8_t MEDIUM_BLE_REASON_MIC_FAILURE = 0x3D;

// The peripheral's side. Callbacks run in the central's context.
struct MediumBlePeripheral {
    // A central asks to connect to the current advertising: true accepts (the advertising
    // ends, the link is up). The peripheral's accept list and resolving list decide.
    bool (*on_connect_request)(void* context, const MediumBleAddress& central);
    void (*on_frame)(void* context, const uint8_t* frame, size_t size); // an L2CAP frame from the central
    // The central starts encryption: the controller asks its host for the key of (ediv, rand)
    // and answers with medium_ble_encryption_reply.
    void (*on_encryption_request)(void* context, uint16_t ediv, const std::array<uint8_t, 8>& rand);
    void (*on_disconnected)(void* context, uint8_t reason);
    void* context;
};

// The central's side. Callbacks run in the peripheral's context.
struct MediumBleCentral {
    void (*on_frame)(void* context, const uint8_t* frame, size_t size); // an L2CAP frame from the peripheral
    void (*on_encryption_changed)(void* context, bool encrypted, uint8_t status);
    void (*on_disconnected)(void* context, uint8_t reason);
    void* context;
};

enum class MediumBleSide : uint8_t { Central, Peripheral };

// The peripheral: null removes it (and drops its link). Advertising: null stops it.
void medium_ble_set_peripheral(const MediumBlePeripheral* peripheral);
void medium_ble_advertise(const MediumBleAdvertising* advertising);

// What a scanning central hears (empty when nothing advertises).
std::vector<MediumBleAdvertising> medium_ble_scan(void);

// A central connects to the advertising peripheral under `own` address. False when nothing
// connectable advertises, a link is already up, or the peripheral refuses.
bool medium_ble_connect(const MediumBleCentral* central, const MediumBleAddress& own);
bool medium_ble_connected(void);
// The address the central connected with.
MediumBleAddress medium_ble_central_address(void);

// An L2CAP basic frame to the other side; false when no link is up.
bool medium_ble_send(MediumBleSide from, const std::vector<uint8_t>& frame);

// Encryption. The central starts it with the key it holds; the peripheral's controller asks its
// host and replies with the key it found, or null (a negative reply). Equal keys encrypt the
// link (both sides hear of it: the return value for the peripheral); a negative reply fails the
// encryption and the link is closed (key missing); different keys close it too (MIC failure).
bool medium_ble_start_encryption(const std::array<uint8_t, 16>& ltk, uint16_t ediv, const std::array<uint8_t, 8>& rand);
bool medium_ble_encryption_reply(const std::array<uint8_t, 16>* ltk);
bool medium_ble_encrypted(void);


// Either side ends the link; the other hears `reason`.
void medium_ble_disconnect(MediumBleSide from, uint8_t reason);

// Back to an empty air (tests, world_reset).
void medium_ble_reset(void);
