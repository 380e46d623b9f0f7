#include "matter/core/Logging.h"

#include <cstdio>

namespace chip::Logging {
namespace {

constexpr const char* kModuleNames[kLogModule_Max] = {
    "-", "IN", "BLE", "ML", "SM", "EM", "TLV", "ASN", "CR", "DM", "SPT", "SPL",
    "SVR", "DIS", "IM", "DMG", "ZCL", "SC", "DL", "FP", "CTL", "ACL", "TST",
};

} // namespace

const char* GetModuleName(LogModule module) { return module < kLogModule_Max ? kModuleNames[module] : "-"; }

void Log(uint8_t module, uint8_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Platform::LogV(GetModuleName(LogModule(module)), category, format, args);
    va_end(args);
}

void LogByteSpan(uint8_t module, uint8_t category, const ByteSpan& span) {
    // Sixteen bytes a line, so that a certificate or a CSR stays readable in the log.
    constexpr size_t kPerLine = 16;
    for(size_t offset = 0; offset < span.size(); offset += kPerLine) {
        char line[kPerLine * 3 + 1];
        size_t used = 0;
        for(size_t i = offset; i < span.size() && i < offset + kPerLine; i++) {
            used += size_t(std::snprintf(line + used, sizeof(line) - used, "%02X ", span[i]));
        }
        Log(module, category, "%s", line);
    }
}

} // namespace chip::Logging
