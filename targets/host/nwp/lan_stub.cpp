// TEMPORARY: a hub with every port and station on it, until the world's own LAN is merged.
#include "nwp/lan_stub.h"

#include <map>
#include <vector>

namespace {

struct Port {
    WorldLanPort id;
    WorldLanReceive receive;
    void* context;
};
struct Receiver {
    MediumDataReceiver receive;
    void* context;
};
std::vector<Port> ports;
std::map<MediumMac, Receiver> receivers;
WorldLanPort next_port = 1;

void to_stations(const uint8_t* frame, size_t length, const MediumMac* except) {
    MediumMac dest;
    std::copy(frame, frame + 6, dest.begin());
    for(auto& [mac, r] : std::map<MediumMac, Receiver>(receivers)) {
        if(except && mac == *except) continue;
        if((dest[0] & 1) || dest == mac) r.receive(r.context, frame, length);
    }
}

} // namespace

WorldLanPort world_lan_attach(WorldLanReceive receive, void* context) {
    ports.push_back({next_port, receive, context});
    return next_port++;
}

void world_lan_detach(WorldLanPort port) { std::erase_if(ports, [&](const Port& p) { return p.id == port; }); }

void world_lan_send(WorldLanPort port, const uint8_t* frame, size_t length) {
    if(length < WORLD_LAN_FRAME_MIN || length > WORLD_LAN_FRAME_MAX) return;
    for(const Port& p : std::vector<Port>(ports)) {
        if(p.id != port) p.receive(p.context, frame, length);
    }
    to_stations(frame, length, nullptr);
}

void medium_leave(const MediumMac&) {}

bool medium_data_send(const MediumAssociation& association, const uint8_t* frame, size_t length) {
    MediumAssociation a = association;
    if(medium_association_check(&a) != MediumLink::Alive) return false;
    if(length < WORLD_LAN_FRAME_MIN || length > WORLD_LAN_FRAME_MAX) return false;
    for(const Port& p : std::vector<Port>(ports)) p.receive(p.context, frame, length);
    MediumMac source;
    std::copy(frame + 6, frame + 12, source.begin());
    to_stations(frame, length, &source);
    return true;
}

void medium_set_data_receiver(const MediumMac& station, MediumDataReceiver receiver, void* context) {
    if(receiver) {
        receivers[station] = {receiver, context};
    } else {
        receivers.erase(station);
    }
}
