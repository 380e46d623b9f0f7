// The commissioning window: while it is open, the node advertises itself as commissionable and
// accepts PASE with its setup passcode (basic window) or with a verifier a controller gave it
// (enhanced window, Administrator Commissioning).
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip {

enum class CommissioningWindowAdvertisement : uint8_t {
    kAllSupported = 0,
    kDnssdOnly = 1,
};

class CommissioningWindowManager {
public:
    static constexpr System::Clock::Seconds32 MaxCommissioningTimeout() { return System::Clock::Seconds32(900); }

    CHIP_ERROR OpenBasicCommissioningWindow(
        System::Clock::Seconds32 timeout = MaxCommissioningTimeout(),
        CommissioningWindowAdvertisement advertisementMode = CommissioningWindowAdvertisement::kAllSupported);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const;
};

} // namespace chip
