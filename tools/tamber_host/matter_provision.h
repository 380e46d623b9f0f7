// tamber-host matter provision --test DIR [--force]: a development identity for the co-processor's
// Matter device, written into its key area; what a controller and the device's host need goes
// to DIR.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "host_link/link.h"
#include "matter_identity.h"

namespace tamber_host {

struct MatterProvisionRequest {
    std::string dir;
    bool force = false;
};
// provision --test DIR [--force]
std::optional<MatterProvisionRequest> matter_parse(const std::vector<std::string>& args, std::string* error);

struct MatterProvisionOptions {
    matter::Random random = matter::system_random;
    std::function<time_t()> now = [] { return time(nullptr); };
    // For one shell command to answer (a request is made on the device).
    uint32_t command_timeout_ms = 20000;
};

// Over a synchronised link: the remote shell (channel 4) makes the attestation key and writes
// the items, the crypto backup channel (6) reads the key area first (and rewrites it without
// the earlier identity with --force). 0 when provisioned; 1 when refused or failed.
int matter_provision(host_link::Link& link, const MatterProvisionRequest& request, const CommandIo& io,
                     const MatterProvisionOptions& options = {});

// The lines of identity.txt.
std::string matter_identity_text(uint32_t passcode, uint16_t discriminator, const matter::OnboardingCodes& codes);

} // namespace tamber_host
