// Reading command arguments word by word from the rest of a command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/string.h"

// Index of the first space, or the whole length if there is none.
size_t args_get_first_word_length(VexoString* args);

// Moves the first word into `word` and trims blanks from what remains. False, and nothing
// changed, if the first word is empty.
bool args_read_string_and_trim(VexoString* args, VexoString* word);

// Reads a decimal, signed 32-bit integer at the start of the first word (it ends at the first
// non-digit), then drops the whole word and trims. False, and nothing changed, if there is no
// such number or it overflows.
bool args_read_int_and_trim(VexoString* args, int32_t* value);

// True only if the first word is exactly 2 * bytes_count hex digits; they are decoded into
// bytes, high nibble first. args is not changed.
bool args_read_hex_bytes(VexoString* args, uint8_t* bytes, size_t bytes_count);
