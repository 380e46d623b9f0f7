// Test access to the platform layer: a freshly booted runtime in the same process needs a
// platform that has not started yet.
#pragma once

namespace chip::DeviceLayer {

// Forgets everything a previous boot left in the platform layer's static objects (their
// runtime objects and heap went away with that boot). Call before InitChipStack on a new boot.
void PlatformResetForTesting();

} // namespace chip::DeviceLayer
