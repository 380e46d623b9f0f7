// Node identifiers and their ranges: one 64-bit space holds operational nodes, groups,
// CASE authenticated tags, PAKE key identifiers and temporary local ids.
#pragma once

#include <cstdint>

namespace chip {

using NodeId = uint64_t;
using GroupId = uint16_t;

inline constexpr NodeId kUndefinedNodeId = 0;
inline constexpr GroupId kUndefinedGroupId = 0;

inline constexpr NodeId kMinOperationalNodeId = 0x0000'0000'0000'0001;
inline constexpr NodeId kMaxOperationalNodeId = 0xFFFF'FFEF'FFFF'FFFF;

// The subject of a PASE session: the prefix and the 16-bit key id of the passcode used.
inline constexpr NodeId kMinPAKEKeyId = 0xFFFF'FFFB'0000'0000;
inline constexpr NodeId kMaxPAKEKeyId = 0xFFFF'FFFB'0000'FFFF;
// Default key id: the device's own setup passcode.
inline constexpr uint16_t kDefaultCommissioningPasscodeId = 0;

// The upper 32 bits mark a CASE authenticated tag, the lower hold its identifier and version.
inline constexpr NodeId kMaskCASEAuthTag = 0xFFFF'FFFF'0000'0000;
inline constexpr NodeId kPrefixCASEAuthTag = 0xFFFF'FFFD'0000'0000;

inline constexpr NodeId kMinTemporaryLocalId = 0xFFFF'FFFE'0000'0000;
inline constexpr NodeId kMaxTemporaryLocalId = 0xFFFF'FFFE'FFFF'FFFE;
// A node id that stands in until the real one is known (not a valid peer).
inline constexpr NodeId kPlaceholderNodeId = 0xFFFF'FFFE'FFFF'FFFF;

inline constexpr NodeId kMinGroupNodeId = 0xFFFF'FFFF'FFFF'0000;
inline constexpr NodeId kMaxGroupNodeId = 0xFFFF'FFFF'FFFF'FFFF;

constexpr bool IsOperationalNodeId(NodeId id) { return id >= kMinOperationalNodeId && id <= kMaxOperationalNodeId; }
constexpr bool IsGroupId(NodeId id) { return id >= kMinGroupNodeId; }
constexpr bool IsCASEAuthTag(NodeId id) { return (id & kMaskCASEAuthTag) == kPrefixCASEAuthTag; }
constexpr bool IsPAKEKeyId(NodeId id) { return id >= kMinPAKEKeyId && id <= kMaxPAKEKeyId; }
constexpr bool IsTemporaryLocalNodeId(NodeId id) { return id >= kMinTemporaryLocalId && id <= kMaxTemporaryLocalId; }

constexpr NodeId NodeIdFromGroupId(GroupId groupId) { return kMinGroupNodeId | groupId; }
constexpr GroupId GroupIdFromNodeId(NodeId id) { return GroupId(id & 0xFFFF); }
constexpr NodeId NodeIdFromPAKEKeyId(uint16_t keyId) { return kMinPAKEKeyId | keyId; }
constexpr uint16_t PAKEKeyIdFromNodeId(NodeId id) { return uint16_t(id & 0xFFFF); }

} // namespace chip
