#include "cli/args.h"

#include "toolbox_quill/hex.h"
#include "toolbox_quill/strint.h"
#include "vexo/core/check.h"

namespace {

constexpr char BLANKS[] = " \r\n\t";

} // namespace

size_t args_get_first_word_length(VexoString* args) {
    vexo_check(args);
    const size_t space = vexo_string_search_char(args, ' ', 0);
    return space == VEXO_STRING_NOT_FOUND ? vexo_string_size(args) : space;
}

bool args_read_string_and_trim(VexoString* args, VexoString* word) {
    vexo_check(word);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) {
        return false;
    }
    vexo_string_set_n(word, args, 0, length);
    vexo_string_right(args, length);
    vexo_string_trim(args, BLANKS);
    return true;
}

bool args_read_int_and_trim(VexoString* args, int32_t* value) {
    vexo_check(value);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) {
        return false;
    }
    const char* text = vexo_string_get_cstr(args);
    char* end = nullptr;
    int32_t parsed = 0;
    if(strint_to_int32(text, &end, &parsed, 10) != StrintParseNoError) {
        return false;
    }
    // Leading blanks other than space are skipped by the parser: the digits must still lie
    // in the first word.
    if(end > text + length) {
        return false;
    }
    *value = parsed;
    vexo_string_right(args, length);
    vexo_string_trim(args, BLANKS);
    return true;
}

bool args_read_hex_bytes(VexoString* args, uint8_t* bytes, size_t bytes_count) {
    vexo_check(bytes || bytes_count == 0);
    const size_t length = args_get_first_word_length(args);
    if(bytes_count > SIZE_MAX / 2 || length != bytes_count * 2) {
        return false;
    }
    size_t written = 0;
    return hex_string_to_bytes(vexo_string_get_cstr(args), bytes, bytes_count, &written) && written == bytes_count;
}
