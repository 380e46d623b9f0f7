// Strict integer parsing with an error code instead of errno and silent wrap-around.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// Leading blanks are skipped; one sign; a "0x" or "0b" prefix, or a leading '0', infers
// base 16, 2 or 8 for base 0 and is skipped for any base. out is written only on success;
// end (optional) then points after the last digit. Text after the number is not an error.
StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base);
StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
