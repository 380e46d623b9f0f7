// The stack's keys in the key-value store, one scheme for every owner. Short on purpose: each key
// is stored with its value in one of the store's 255 slots.
#pragma once

#include <cstdint>
#include <cstdio>

#include "matter/core/DataModelTypes.h"

namespace chip::StorageKeys {

// Room for every key below (the store allows up to 32 characters).
struct Name {
    char text[12];
};

// The committed fabrics' indexes and the next index to give out.
inline constexpr const char* kFabricIndexList = "g/fl";
// The last known good time (Matter epoch seconds, 4 bytes little-endian).
inline constexpr const char* kLastKnownGoodTime = "g/lkgt";

// A fabric's certificates, operational key pair, vendor id and label.
inline const char* FabricRecord(Name& name, FabricIndex index) {
    snprintf(name.text, sizeof(name.text), "f/%x/c", unsigned(index));
    return name.text;
}
// A fabric's identity protection key set.
inline const char* FabricIpk(Name& name, FabricIndex index) {
    snprintf(name.text, sizeof(name.text), "f/%x/k", unsigned(index));
    return name.text;
}
// One CASE session resumption entry, by slot.
inline const char* SessionResumption(Name& name, uint8_t slot) {
    snprintf(name.text, sizeof(name.text), "r/%u", unsigned(slot));
    return name.text;
}

} // namespace chip::StorageKeys
