// VexoString: an owned, growable, always NUL-terminated byte string.
// Short texts (up to 7 characters) live inside the object; longer ones on the heap.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef struct VexoString VexoString;

// Returned by the search operations when there is no match.
constexpr size_t VEXO_STRING_NOT_FOUND = SIZE_MAX;

VexoString* vexo_string_alloc(void);
VexoString* vexo_string_alloc_set(const VexoString* src);
VexoString* vexo_string_alloc_set_str(const char* cstr);
void vexo_string_free(VexoString* s);

// Releases the heap buffer; the string becomes empty.
void vexo_string_reset(VexoString* s);
// dst takes over src's text; src is freed.
void vexo_string_move(VexoString* dst, VexoString* src);

void vexo_string_set(VexoString* s, const VexoString* src);
void vexo_string_set_str(VexoString* s, const char* cstr);
// length characters of ref from offset (fewer if ref ends first); offset <= size of ref.
void vexo_string_set_n(VexoString* s, const VexoString* ref, size_t offset, size_t length);

void vexo_string_cat(VexoString* s, const VexoString* s2);
void vexo_string_cat_str(VexoString* s, const char* cstr);
void vexo_string_push_back(VexoString* s, char c);

// Replace the text with the formatted output. Returns its length; on a negative result the
// string is left empty.
int vexo_string_printf(VexoString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vexo_string_vprintf(VexoString* s, const char* format, va_list args);
// Append the formatted output. Returns its length; on a negative result s is unchanged.
int vexo_string_cat_printf(VexoString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vexo_string_cat_vprintf(VexoString* s, const char* format, va_list args);

size_t vexo_string_size(const VexoString* s);
bool vexo_string_empty(const VexoString* s);
// Valid until the next change of s.
const char* vexo_string_get_cstr(const VexoString* s);
char vexo_string_get_char(const VexoString* s, size_t index);

int vexo_string_cmp(const VexoString* s1, const VexoString* s2);
int vexo_string_cmp_str(const VexoString* s, const char* cstr);
bool vexo_string_equal(const VexoString* s1, const VexoString* s2);
bool vexo_string_start_with(const VexoString* s, const VexoString* prefix);
bool vexo_string_start_with_str(const VexoString* s, const char* prefix);

// First occurrence at or after start (start <= size), or VEXO_STRING_NOT_FOUND.
size_t vexo_string_search_char(const VexoString* s, char c, size_t start);
size_t vexo_string_search_str(const VexoString* s, const char* needle, size_t start);

// Keep the first n characters.
void vexo_string_left(VexoString* s, size_t n);
// Drop the first n characters.
void vexo_string_right(VexoString* s, size_t n);
void vexo_string_mid(VexoString* s, size_t index, size_t n);
// Remove every leading and trailing character that occurs in chars.
void vexo_string_trim(VexoString* s, const char* chars);
// Replace len characters at pos (pos + len <= size) by cstr.
void vexo_string_replace_at(VexoString* s, size_t pos, size_t len, const char* cstr);

// Decides the iteration order of the shell's command dictionary: keep it stable.
uint32_t vexo_string_hash(const VexoString* s);
