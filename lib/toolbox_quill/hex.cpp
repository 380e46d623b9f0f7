/*
 * Turns hexadecimal text into values: a digit into a nibble, two digits into a byte, and
 * consecutive digit pairs into a caller's buffer. Upper and lower case digits are both accepted. A
 * single nibble or byte is written only when its digits are valid.
 */
#include "toolbox_quill/hex.h"

#include <cstring>

#include "vexo/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    vexo_check(nibble);
    if(c >= '0' && c <= '9') {
        *nibble = uint8_t(c - '0');
    } else if(c >= 'A' && c <= 'F') {
        *nibble = uint8_t(c - 'A' + 10);
    } else if(c >= 'a' && c <= 'f') {
        *nibble = uint8_t(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char low, uint8_t* value) {
    vexo_check(value);
    uint8_t high_nibble = 0;
    uint8_t low_nibble = 0;
    if(!hex_char_to_hex_nibble(hi, &high_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) {
        return false;
    }
    *value = uint8_t(high_nibble << 4 | low_nibble);
    return true;
}

bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written) {
    vexo_check(string);
    vexo_check(bytes || bytes_count == 0);
    // Only the digits that can be decoded are looked at: the text may be long.
    const size_t digit_limit = bytes_count > SIZE_MAX / 2 ? SIZE_MAX : bytes_count * 2;
    // Halving drops an odd trailing digit: "A0b" with room 4 gives a single pair.
    const size_t pairs = strnlen(string, digit_limit) / 2;
    size_t written = 0;
    bool ok = true;
    for(; written < pairs; written++) {
        // Bytes before the failing pair stay written. The break leaves before written is
        // incremented, so written counts only the good pairs.
        if(!hex_char_to_uint8(string[2 * written], string[2 * written + 1], &bytes[written])) {
            ok = false;
            break;
        }
    }
    if(bytes_written) {
        *bytes_written = written;
    }
    return ok;
}
