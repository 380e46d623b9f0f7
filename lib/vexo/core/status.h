// Status codes and time-outs shared by the whole runtime.
#pragma once

#include <cstdint>

typedef enum : int32_t {
    VexoStatusOk = 0,
    VexoStatusError = -1,
    VexoStatusErrorTimeout = -2,
    VexoStatusErrorResource = -3,
    VexoStatusErrorParameter = -4,
    VexoStatusErrorNoMemory = -5,
    VexoStatusErrorISR = -6,
    VexoStatusReserved = 0x7FFFFFFF,
} VexoStatus;

// Time-outs are kernel ticks of one millisecond; 0 means do not wait.
typedef uint32_t VexoWait;
constexpr VexoWait VexoWaitForever = 0xFFFFFFFFu;

// Options of the flag waits (thread flags and event flags).
enum : uint32_t {
    VexoFlagWaitAny = 0,
    VexoFlagWaitAll = 1u << 0,
    VexoFlagNoClear = 1u << 1,
};
