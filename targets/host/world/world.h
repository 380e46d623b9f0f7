// The simulated world around the co-processor: one World per firmware process, on the kernel's
// clock. It owns the simulated parties (for now the access points of the air) and serves the
// control socket through which a person changes it while the firmware runs.
//
// Everything here runs in kernel context (a party, a thread or an interrupt of the simulated
// processor); the control socket's host thread hands each request over as an interrupt. So the
// world needs no lock of its own, and a test drives it directly from a party.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "world/medium.h"

struct WorldAccessPoint {
    MediumBss bss;
    std::string passphrase; // never logged, listed or echoed
    bool in_range = true;   // false: switched off or out of reach, but remembered
    uint32_t generation = 0; // bumped when a change drops the associated stations
};

// Back to an empty world (no access points, no handlers but the built-in ones).
void world_reset(void);

// The built-in world of `tamber-firmware` without --world: a few networks nearby.
void world_load_default(void);

// A world file (JSON, see world_file.cpp for the fields). False, with a message naming the
// field, when it is malformed; the world is left empty then.
bool world_load_file(const std::string& path, std::string* error);
bool world_load_json(const std::string& text, std::string* error);

// The access points, in the order they were added.
const std::vector<WorldAccessPoint>& world_access_points(void);

// Changes of the air. Each tells the radios listening on the medium. False with a message when
// the change does not apply (unknown SSID, a duplicate BSSID, a value out of range).
bool world_ap_add(const WorldAccessPoint& ap, std::string* error);
bool world_ap_set_in_range(const std::string& ssid, bool in_range, std::string* error);
bool world_ap_set_passphrase(const std::string& ssid, const std::string& passphrase, std::string* error);
bool world_ap_set_rssi(const std::string& ssid, int rssi, std::string* error);
bool world_ap_delete(const std::string& ssid, std::string* error);

// Control commands: a part of the world registers the commands it serves by name; a handler
// gets the request object and fills the reply's fields (the dispatcher adds "ok"). It returns
// false with `error` set to refuse. Handlers run in kernel context, like every world change.
typedef bool (*WorldControlHandler)(const nlohmann::json& request, nlohmann::json& reply, std::string* error,
                                    void* context);
void world_control_register(const char* command, WorldControlHandler handler, void* context);

// One request (a JSON text) to its reply (a JSON text); malformed requests get an error reply.
std::string world_control_dispatch(const std::string& request);

// The control socket: a Unix socket (mode 0600) served by a host thread that hands every
// request to the simulated processor and waits for the reply. False with a message when the
// socket cannot be made.
bool world_control_listen(const std::string& path, std::string* error);
void world_control_close(void);
