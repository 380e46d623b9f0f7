// The device's configuration of the platform layer: pool sizes chosen for this device and the
// fixed answers it gives about itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/system/SystemClock.h"

namespace chip::DeviceLayer::DeviceConfig {

// Pending device events: a burst of connectivity events and scheduled work fits easily.
constexpr size_t kEventQueueSize = 64;
// Pending timers and scheduled works of the system layer, together.
constexpr size_t kTimerPoolSize = 32;
// The transport's UDP endpoints.
constexpr size_t kUDPEndPointPoolSize = 64;

constexpr uint32_t kSoftwareVersion = 3;
// Seconds after the Matter epoch; the stack's floor for real time until it learns better.
constexpr System::Clock::Seconds32 kFirmwareBuildChipEpochTime{750270532};
// How often the operational hours are counted.
constexpr System::Clock::Timeout kOperationalHoursPeriod{3600 * 1000};

// Commissionable-node advertisement: device type and name are not advertised.
constexpr uint32_t kDeviceTypeId = 0xFFFF;
constexpr char kDeviceName[] = "Test Kitchen";
constexpr uint16_t kPairingInitialHint = 0x21;
constexpr char kPairingInitialInstruction[] = "";
constexpr uint16_t kPairingSecondaryHint = 0x24;
constexpr char kPairingSecondaryInstruction[] = "";

} // namespace chip::DeviceLayer::DeviceConfig
