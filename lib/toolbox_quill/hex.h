// Hexadecimal digits to values.
#pragma once

#include <cstddef>
#include <cstdint>

// '0'-'9', 'A'-'F', 'a'-'f'; false (and nibble unchanged) otherwise.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
// Both digits must be valid; value = hi * 16 + low.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);
// Decodes digit pairs from the start of string, at most min(length / 2, bytes_count),
// stopping with false at the first invalid pair. bytes_written (optional) counts the bytes
// decoded. True if every attempted pair decoded, also when there was none.
bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written);
