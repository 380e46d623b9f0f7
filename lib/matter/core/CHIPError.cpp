#include "matter/core/CHIPError.h"

#include <cstdio>
#include <cstdlib>

#include "matter/core/Logging.h"

namespace chip {
namespace {

struct ErrorName {
    uint32_t value;
    const char* name;
};

// Names of the errors a log reader meets most; the rest print as a number.
constexpr ErrorName kNames[] = {
    {0x03, "Incorrect state"},
    {0x0B, "No memory"},
    {0x13, "Integrity check failed"},
    {0x19, "Buffer too small"},
    {0x1A, "Duplicate key id"},
    {0x1E, "Invalid string length"},
    {0x21, "End of TLV"},
    {0x22, "TLV underrun"},
    {0x23, "Invalid TLV element"},
    {0x26, "Wrong TLV type"},
    {0x2D, "Not Implemented"},
    {0x2F, "Invalid argument"},
    {0x32, "Timeout"},
    {0x53, "Certificate not found"},
    {0x6C, "Unsupported CHIP feature"},
    {0x8F, "Invalid integer value"},
    {0x9F, "Persisted storage failed"},
    {0xA0, "Persisted storage value not found"},
    {0xAC, "Internal error"},
    {0xAF, "Write failed"},
    {0xBF, "Real time not synchronized"},
    {0x201, "Config not found"},
};

} // namespace

const char* ChipError::AsString() const {
    static char buffer[64];
    for(const ErrorName& entry : kNames) {
        if(entry.value == mValue) {
            std::snprintf(buffer, sizeof(buffer), "%08lX (%s)", static_cast<unsigned long>(mValue), entry.name);
            return buffer;
        }
    }
    std::snprintf(buffer, sizeof(buffer), "%08lX", static_cast<unsigned long>(mValue));
    return buffer;
}

void Die(const char* what) {
    ChipLogError(Support, "VerifyOrDie failure: %s", what);
    std::abort(); // the firmware's crash report
}

} // namespace chip
