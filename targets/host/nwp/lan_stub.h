// TEMPORARY: the wired LAN's calls until the world's own LAN is merged; removed then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/medium.h"

typedef void (*WorldLanReceive)(void* context, const uint8_t* frame, size_t length);
typedef int WorldLanPort;
constexpr size_t WORLD_LAN_FRAME_MIN = 14;
constexpr size_t WORLD_LAN_FRAME_MAX = 1514;
WorldLanPort world_lan_attach(WorldLanReceive receive, void* context);
void world_lan_detach(WorldLanPort port);
void world_lan_send(WorldLanPort port, const uint8_t* frame, size_t length);

void medium_leave(const MediumMac& station);
bool medium_data_send(const MediumAssociation& association, const uint8_t* frame, size_t length);
typedef void (*MediumDataReceiver)(void* context, const uint8_t* frame, size_t length);
void medium_set_data_receiver(const MediumMac& station, MediumDataReceiver receiver, void* context);
