// The identifiers of the data model and of fabrics, as they travel in messages.
#pragma once

#include <cstdint>

#include "matter/core/NodeId.h"

namespace chip {

using FabricId = uint64_t;
using CompressedFabricId = uint64_t;
// A fabric's slot in the fabric table; valid indexes start at 1.
using FabricIndex = uint8_t;
using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using EventNumber = uint64_t;
using DataVersion = uint32_t;
using DeviceTypeId = uint32_t;
using KeysetId = uint16_t;
using ListIndex = uint16_t;

inline constexpr FabricId kUndefinedFabricId = 0;
inline constexpr CompressedFabricId kUndefinedCompressedFabricId = 0;
inline constexpr FabricIndex kUndefinedFabricIndex = 0;
inline constexpr FabricIndex kMinValidFabricIndex = 1;
inline constexpr EndpointId kRootEndpointId = 0;
inline constexpr EndpointId kInvalidEndpointId = 0xFFFF;
inline constexpr ClusterId kInvalidClusterId = 0xFFFF'FFFF;
inline constexpr AttributeId kInvalidAttributeId = 0xFFFF'FFFF;
inline constexpr CommandId kInvalidCommandId = 0xFFFF'FFFF;
inline constexpr EventId kInvalidEventId = 0xFFFF'FFFF;
// The IPK's key set: every fabric has it.
inline constexpr KeysetId kIdentityProtectionKeysetId = 0;

// Vendor identifiers; 0xFFF1 to 0xFFF4 are the test vendors.
enum class VendorId : uint16_t {
    Common = 0x0000,
    TestVendor1 = 0xFFF1,
    TestVendor2 = 0xFFF2,
    TestVendor3 = 0xFFF3,
    TestVendor4 = 0xFFF4,
    NotSpecified = 0xFFFF,
};

// Whether a vendor may own a fabric or sign a certificate: not the standard's own id, and
// not in the reserved range above the test vendors.
constexpr bool IsVendorIdValidOperationally(VendorId vendorId) {
    return vendorId != VendorId::Common && uint16_t(vendorId) <= uint16_t(VendorId::TestVendor4);
}

} // namespace chip
