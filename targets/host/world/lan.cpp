// The LAN behind the access points: a hub of ports, and the access points' bridging of their
// associated stations to it (the medium's data frames).
#include "world/lan.h"

#include <algorithm>
#include <map>
#include <vector>

#include "world/medium.h"
#include "world/world.h"

namespace {

struct Port {
    WorldLanReceive receive;
    void* context;
};

struct Receiver {
    MediumDataReceiver receive;
    void* context;
};

struct Lan {
    std::map<WorldLanPort, Port> ports;
    WorldLanPort next_port = 1;
    // The association each station last made, until it leaves; whether it is still alive is
    // asked of the access point at every frame (out of range, or its key changed).
    std::map<MediumMac, MediumAssociation> stations;
    std::map<MediumMac, Receiver> receivers;
    WorldLanCounters counters;
};

Lan& lan() {
    static Lan state;
    return state;
}

bool alive(const MediumAssociation& association) {
    for(const WorldAccessPoint& ap : world_access_points()) {
        if(ap.bss.bssid == association.bss.bssid) return ap.in_range && ap.generation == association.generation;
    }
    return false;
}

bool length_ok(size_t length) { return length >= WORLD_LAN_FRAME_MIN && length <= WORLD_LAN_FRAME_MAX; }

// To every associated station the frame is addressed to, but its sender. A receiver may send in
// turn, attach or detach: the lists are walked by key, and each entry looked up again.
void to_stations(const uint8_t* frame, size_t length, const MediumMac* sender) {
    bool group = frame[0] & 0x01; // broadcast and multicast
    MediumMac destination;
    std::copy_n(frame, 6, destination.begin());
    std::vector<MediumMac> targets;
    for(const auto& [mac, receiver] : lan().receivers) {
        if(sender && mac == *sender) continue;
        if(!group && mac != destination) continue;
        targets.push_back(mac);
    }
    for(const MediumMac& mac : targets) {
        auto station = lan().stations.find(mac);
        if(station == lan().stations.end() || !alive(station->second)) continue;
        auto receiver = lan().receivers.find(mac);
        if(receiver == lan().receivers.end()) continue;
        Receiver r = receiver->second;
        lan().counters.to_stations++;
        r.receive(r.context, frame, length);
    }
}

void to_ports(const uint8_t* frame, size_t length, WorldLanPort sender) {
    std::vector<WorldLanPort> targets;
    for(const auto& [id, port] : lan().ports) {
        if(id != sender) targets.push_back(id);
    }
    for(WorldLanPort id : targets) {
        auto port = lan().ports.find(id);
        if(port == lan().ports.end()) continue;
        Port p = port->second;
        p.receive(p.context, frame, length);
    }
}

} // namespace

WorldLanPort world_lan_attach(WorldLanReceive receive, void* context) {
    WorldLanPort id = lan().next_port++;
    lan().ports[id] = Port{receive, context};
    return id;
}

void world_lan_detach(WorldLanPort port) { lan().ports.erase(port); }

void world_lan_send(WorldLanPort port, const uint8_t* frame, size_t length) {
    if(!frame || !length_ok(length)) {
        lan().counters.dropped++;
        return;
    }
    lan().counters.frames++;
    to_ports(frame, length, port);
    to_stations(frame, length, nullptr);
}

const WorldLanCounters& world_lan_counters(void) { return lan().counters; }

void world_lan_reset(void) { lan() = Lan{}; }

void world_lan_station_joined(const MediumAssociation& association) {
    lan().stations[association.station] = association;
}

void medium_leave(const MediumMac& station) { lan().stations.erase(station); }

bool medium_data_send(const MediumAssociation& association, const uint8_t* frame, size_t length) {
    auto station = lan().stations.find(association.station);
    bool joined = station != lan().stations.end() && station->second.bss.bssid == association.bss.bssid &&
                  station->second.generation == association.generation;
    if(!frame || !length_ok(length) || !joined || !alive(association)) {
        lan().counters.dropped++;
        return false;
    }
    lan().counters.frames++;
    to_ports(frame, length, 0);
    to_stations(frame, length, &association.station);
    return true;
}

void medium_set_data_receiver(const MediumMac& station, MediumDataReceiver receiver, void* context) {
    if(receiver) {
        lan().receivers[station] = Receiver{receiver, context};
    } else {
        lan().receivers.erase(station);
    }
}
