// The stack's log calls. Each line carries a module (a short name such as "DL" or "IM") and a
// category; the platform layer routes them into the system log (see matter_glue).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "matter/core/Span.h"

namespace chip::Logging {

enum LogModule : uint8_t {
    kLogModule_NotSpecified = 0,
    kLogModule_Inet,           // IN
    kLogModule_Ble,            // BLE
    kLogModule_MessageLayer,   // ML
    kLogModule_SecurityManager,// SM
    kLogModule_ExchangeManager,// EM
    kLogModule_TLV,            // TLV
    kLogModule_ASN1,           // ASN
    kLogModule_Crypto,         // CR
    kLogModule_DeviceManager,  // DM
    kLogModule_Support,        // SPT
    kLogModule_SetupPayload,   // SPL
    kLogModule_AppServer,      // SVR
    kLogModule_Discovery,      // DIS
    kLogModule_InteractionModel, // IM
    kLogModule_DataManagement, // DMG
    kLogModule_Zcl,            // ZCL
    kLogModule_SecureChannel,  // SC
    kLogModule_DeviceLayer,    // DL
    kLogModule_FabricProvisioning, // FP
    kLogModule_Controller,     // CTL
    kLogModule_Access,         // ACL
    kLogModule_Test,           // TST
    kLogModule_Max
};

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
};

// The module's short name ("DL" for kLogModule_DeviceLayer); "-" for an unknown one.
const char* GetModuleName(LogModule module);

void Log(uint8_t module, uint8_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogByteSpan(uint8_t module, uint8_t category, const ByteSpan& span);

namespace Platform {
// Supplied by the platform layer: one formatted line.
void LogV(const char* module, uint8_t category, const char* format, va_list args);
} // namespace Platform

} // namespace chip::Logging

#define ChipLogError(MOD, MSG, ...)                                                                                    \
    chip::Logging::Log(chip::Logging::kLogModule_##MOD, chip::Logging::kLogCategory_Error, MSG, ##__VA_ARGS__)
#define ChipLogProgress(MOD, MSG, ...)                                                                                 \
    chip::Logging::Log(chip::Logging::kLogModule_##MOD, chip::Logging::kLogCategory_Progress, MSG, ##__VA_ARGS__)
#define ChipLogDetail(MOD, MSG, ...)                                                                                   \
    chip::Logging::Log(chip::Logging::kLogModule_##MOD, chip::Logging::kLogCategory_Detail, MSG, ##__VA_ARGS__)
#define ChipLogByteSpan(MOD, SPAN)                                                                                     \
    chip::Logging::LogByteSpan(chip::Logging::kLogModule_##MOD, chip::Logging::kLogCategory_Detail, SPAN)
// 64-bit values in logs: "%08" PRIX32 "%08" PRIX32 with ChipLogValueX64(v).
#define ChipLogFormatX64 "0x%08" PRIX32 "%08" PRIX32
#define ChipLogValueX64(aValue) static_cast<uint32_t>(uint64_t(aValue) >> 32), static_cast<uint32_t>(aValue)
