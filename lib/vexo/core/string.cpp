/*
 * Growable byte strings with small-string storage: up to 7 characters live inline in the object,
 * longer text in a heap buffer that at least doubles on growth. Every edit runs through splice,
 * which replaces a range with new bytes, grows the buffer through reserve and stages its source
 * aside when that source lies in the string itself. The text is kept NUL-terminated at size yet
 * may hold embedded NULs, so comparisons and searches go by size and memcmp. Contract breaches
 * stop the system through string_check, with the failed condition as message.
 */
#include "vexo/core/string.h"

#include <cstdlib>
#include <cstring>

#include "print/print.h"
#include "vexo/core/check.h"

// A broken contract stops the system with the failed condition as its message.
#define string_check(condition)                                  \
    do {                                                         \
        if(__builtin_expect(!(condition), 0)) {                  \
            __vexo_crash_implementation(#condition);             \
        }                                                        \
    } while(0)

namespace {
// Capacity 8 is also the inline marker, since is_inline tests capacity alone; heap buffers start
// at MIN_HEAP_CAPACITY, so a heap capacity is never 8.
constexpr size_t INLINE_CAPACITY = 8; // 7 characters and the terminator
// The first heap size: an inline string needing 9 bytes doubles 8 to 16.
constexpr size_t MIN_HEAP_CAPACITY = 16;
} // namespace

// size counts text bytes without the terminator; capacity chooses which union member is live.
struct VexoString {
    size_t size;
    // Bytes available including the terminator; INLINE_CAPACITY while the text is inline.
    size_t capacity;
    union {
        char* heap;
        char inline_buffer[INLINE_CAPACITY];
    };
};

namespace {

bool is_inline(const VexoString* s) {
    return s->capacity == INLINE_CAPACITY;
}

char* buffer_of(VexoString* s) {
    return is_inline(s) ? s->inline_buffer : s->heap;
}

const char* buffer_of(const VexoString* s) {
    return is_inline(s) ? s->inline_buffer : s->heap;
}

// Zeroing the inline bytes also writes the terminator of the empty text.
void init(VexoString* s) {
    s->size = 0;
    s->capacity = INLINE_CAPACITY;
    memset(s->inline_buffer, 0, sizeof(s->inline_buffer));
}

// size below capacity leaves room for the terminator, and the byte at size must be NUL.
void check_invariant(const VexoString* s) {
    string_check(s->capacity >= INLINE_CAPACITY);
    string_check(s->size < s->capacity);
    string_check(buffer_of(s)[s->size] == '\0');
}

// Makes room for `needed` bytes including the terminator, keeping the text.
void reserve(VexoString* s, size_t needed) {
    // Never shrinks; a request within capacity keeps the buffer and its address.
    if(needed <= s->capacity) {
        return;
    }
    string_check(needed > s->size); // growth past SIZE_MAX wrapped
    // Doubles, then raises to 16 and to needed: capacity 16 asked for 20 gives 32, asked for 40
    // gives 40.
    size_t capacity = s->capacity * 2;
    if(capacity < MIN_HEAP_CAPACITY) {
        capacity = MIN_HEAP_CAPACITY;
    }
    if(capacity < needed) {
        capacity = needed;
    }
    if(is_inline(s)) {
        char* heap = static_cast<char*>(malloc(capacity));
        // Copies size + 1 bytes so the terminator moves with the text.
        memcpy(heap, s->inline_buffer, s->size + 1);
        s->heap = heap;
    } else {
        s->heap = static_cast<char*>(realloc(s->heap, capacity));
    }
    s->capacity = capacity;
}

// The caller must have capacity above size, as the terminator is written at size.
void set_size(VexoString* s, size_t size) {
    s->size = size;
    buffer_of(s)[size] = '\0';
}

// Compares against the whole capacity, not just the text, so a pointer into the unused tail also
// counts as inside.
bool points_into(const VexoString* s, const char* p) {
    const char* buffer = buffer_of(s);
    return p >= buffer && p < buffer + s->capacity;
}

// The single editing primitive: replace [pos, pos + len) with n bytes from src.
// src may point into s itself.
void splice(VexoString* s, size_t pos, size_t len, const char* src, size_t n) {
    // pos and len must lie within the text; tail is the bytes after the replaced range, which move
    // to pos + n.
    string_check(pos <= s->size && len <= s->size - pos);
    const size_t tail = s->size - pos - len;
    string_check(n <= SIZE_MAX - 1 - (s->size - len));
    // E.g. "abcdef" with pos 2, len 2 and n 3: tail is 2 ("ef") and new_size is 7.
    const size_t new_size = s->size - len + n;

    char* copy = nullptr;
    if(n > 0 && points_into(s, src) && new_size + 1 > s->capacity) {
        // Growing may move the buffer src points into.
        copy = static_cast<char*>(malloc(n));
        memcpy(copy, src, n);
        src = copy;
    }
    reserve(s, new_size + 1);
    char* buffer = buffer_of(s);
    // After the first staging src points into a separate block, so this branch runs only for
    // sources reserve left in place, and copy is never allocated twice.
    if(n > 0 && points_into(s, src)) {
        // Source and tail overlap in place: stage the source so the tail move cannot clobber it.
        copy = static_cast<char*>(malloc(n));
        memcpy(copy, src, n);
        src = copy;
    }
    // memmove because the tail shifts left or right within the same buffer as n is smaller or
    // larger than len.
    memmove(buffer + pos + n, buffer + pos + len, tail);
    if(n > 0) {
        memcpy(buffer + pos, src, n);
    }
    set_size(s, new_size);
    // free of a null copy does nothing when no staging happened.
    free(copy);
}

// Assembles a little-endian word byte by byte, independent of alignment and host byte order.
uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

VexoString* vexo_string_alloc(void) {
    auto* s = static_cast<VexoString*>(malloc(sizeof(VexoString)));
    init(s);
    return s;
}

VexoString* vexo_string_alloc_set(const VexoString* src) {
    VexoString* s = vexo_string_alloc();
    vexo_string_set(s, src);
    return s;
}

VexoString* vexo_string_alloc_set_str(const char* cstr) {
    VexoString* s = vexo_string_alloc();
    vexo_string_set_str(s, cstr);
    return s;
}

// vexo_string_reset releases a heap buffer first.
void vexo_string_free(VexoString* s) {
    string_check(s != nullptr);
    vexo_string_reset(s);
    free(s);
}

void vexo_string_reset(VexoString* s) {
    string_check(s != nullptr);
    if(!is_inline(s)) {
        free(s->heap);
    }
    init(s);
}

void vexo_string_move(VexoString* dst, VexoString* src) {
    string_check(dst != nullptr && src != nullptr);
    string_check(dst != src);
    check_invariant(src);
    // dst's old buffer is released before it takes over src's fields; inline text travels in the
    // struct copy. src must come from vexo_string_alloc, as its object is freed.
    vexo_string_reset(dst);
    *dst = *src;
    // src's buffer now belongs to dst: free the object only.
    free(src);
}

void vexo_string_set(VexoString* s, const VexoString* src) {
    string_check(s != nullptr && src != nullptr);
    // Returns early on self-assignment.
    if(s == src) {
        return;
    }
    // Replaces the whole text, range 0 to size, with src's bytes.
    splice(s, 0, s->size, buffer_of(src), src->size);
}

void vexo_string_set_str(VexoString* s, const char* cstr) {
    string_check(s != nullptr && cstr != nullptr);
    splice(s, 0, s->size, cstr, strlen(cstr));
}

void vexo_string_set_n(VexoString* s, const VexoString* ref, size_t offset, size_t length) {
    string_check(s != nullptr && ref != nullptr);
    // offset may equal size, giving an empty result; length is clipped to what remains, e.g. size
    // 10, offset 7, length 5 copies 3.
    string_check(offset <= ref->size);
    const size_t available = ref->size - offset;
    if(length > available) {
        length = available;
    }
    // Taking a string's own substring goes through mid, which trims in place.
    if(s == ref) {
        vexo_string_mid(s, offset, length);
        return;
    }
    splice(s, 0, s->size, buffer_of(ref) + offset, length);
}

void vexo_string_cat(VexoString* s, const VexoString* s2) {
    string_check(s != nullptr && s2 != nullptr);
    // Appends by splicing an empty range at the end; s2 may be s itself.
    splice(s, s->size, 0, buffer_of(s2), s2->size);
}

void vexo_string_cat_str(VexoString* s, const char* cstr) {
    string_check(s != nullptr && cstr != nullptr);
    splice(s, s->size, 0, cstr, strlen(cstr));
}

void vexo_string_push_back(VexoString* s, char c) {
    string_check(s != nullptr);
    // The source is the local c, never inside s, so no staging occurs.
    splice(s, s->size, 0, &c, 1);
}

int vexo_string_vprintf(VexoString* s, const char* format, va_list args) {
    string_check(s != nullptr && format != nullptr);
    va_list first;
    // A va_list can be traversed once, so the first attempt uses a copy and args stays fresh for
    // the retry.
    va_copy(first, args);
    int length = vexo_vsnprintf(buffer_of(s), s->capacity, format, first);
    va_end(first);
    // A result of capacity or more means output was cut: capacity 8 with 12 characters wanted
    // grows the buffer to at least 13 and formats again.
    if(length >= 0 && size_t(length) >= s->capacity) {
        // Nothing of the truncated output is worth keeping: empty first so growth copies nothing.
        set_size(s, 0);
        reserve(s, size_t(length) + 1);
        length = vexo_vsnprintf(buffer_of(s), s->capacity, format, args);
    }
    // A negative result leaves the string empty and is returned as is.
    if(length < 0) {
        set_size(s, 0);
        return length;
    }
    string_check(size_t(length) < s->capacity);
    set_size(s, size_t(length));
    return length;
}

int vexo_string_printf(VexoString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vexo_string_vprintf(s, format, args);
    va_end(args);
    return length;
}

int vexo_string_cat_vprintf(VexoString* s, const char* format, va_list args) {
    string_check(s != nullptr && format != nullptr);
    // Formatted into a separate string: an argument may be s's own text.
    VexoString temporary;
    // temporary starts inline, so its reset frees a heap buffer only if formatting grew it.
    init(&temporary);
    int length = vexo_string_vprintf(&temporary, format, args);
    if(length >= 0) {
        // Only a successful format is appended; on error s is unchanged.
        vexo_string_cat(s, &temporary);
    }
    vexo_string_reset(&temporary);
    return length;
}

int vexo_string_cat_printf(VexoString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vexo_string_cat_vprintf(s, format, args);
    va_end(args);
    return length;
}

size_t vexo_string_size(const VexoString* s) {
    string_check(s != nullptr);
    return s->size;
}

bool vexo_string_empty(const VexoString* s) {
    string_check(s != nullptr);
    return s->size == 0;
}

const char* vexo_string_get_cstr(const VexoString* s) {
    string_check(s != nullptr);
    // The invariant check ensures the returned text ends in NUL; an embedded NUL still ends it
    // early for C readers.
    check_invariant(s);
    return buffer_of(s);
}

char vexo_string_get_char(const VexoString* s, size_t index) {
    string_check(s != nullptr);
    string_check(index < s->size);
    return buffer_of(s)[index];
}

namespace {
// Compares bytes over the shorter length, then the shorter text sorts first, e.g. "ab" before
// "abc".
int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    const size_t common = a_size < b_size ? a_size : b_size;
    const int result = memcmp(a, b, common);
    if(result != 0) {
        return result;
    }
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}
} // namespace

int vexo_string_cmp(const VexoString* s1, const VexoString* s2) {
    string_check(s1 != nullptr && s2 != nullptr);
    return compare_bytes(buffer_of(s1), s1->size, buffer_of(s2), s2->size);
}

int vexo_string_cmp_str(const VexoString* s, const char* cstr) {
    string_check(s != nullptr && cstr != nullptr);
    // The C string's length comes from strlen, so its side ends at its first NUL.
    return compare_bytes(buffer_of(s), s->size, cstr, strlen(cstr));
}

bool vexo_string_equal(const VexoString* s1, const VexoString* s2) {
    string_check(s1 != nullptr && s2 != nullptr);
    // Sizes are compared first, so memcmp never reads past either text.
    return s1->size == s2->size && memcmp(buffer_of(s1), buffer_of(s2), s1->size) == 0;
}

bool vexo_string_start_with(const VexoString* s, const VexoString* prefix) {
    string_check(s != nullptr && prefix != nullptr);
    // The size test comes first so memcmp stays within s.
    return prefix->size <= s->size && memcmp(buffer_of(s), buffer_of(prefix), prefix->size) == 0;
}

bool vexo_string_start_with_str(const VexoString* s, const char* prefix) {
    string_check(s != nullptr && prefix != nullptr);
    const size_t length = strlen(prefix);
    return length <= s->size && memcmp(buffer_of(s), prefix, length) == 0;
}

size_t vexo_string_search_char(const VexoString* s, char c, size_t start) {
    string_check(s != nullptr);
    string_check(start <= s->size);
    const char* buffer = buffer_of(s);
    // Searches only start to size, so searching for '\0' never hits the terminator; a miss gives
    // VEXO_STRING_NOT_FOUND.
    const void* hit = memchr(buffer + start, c, s->size - start);
    return hit ? size_t(static_cast<const char*>(hit) - buffer) : VEXO_STRING_NOT_FOUND;
}

size_t vexo_string_search_str(const VexoString* s, const char* needle, size_t start) {
    string_check(s != nullptr && needle != nullptr);
    string_check(start <= s->size);
    const char* buffer = buffer_of(s);
    const size_t needle_size = strlen(needle);
    // start may equal size; an empty needle is found at start.
    if(needle_size > s->size - start) {
        return VEXO_STRING_NOT_FOUND;
    }
    // memmem-free search: the texts are short, and embedded NULs must not end it.
    for(size_t i = start; i + needle_size <= s->size; i++) {
        if(memcmp(buffer + i, needle, needle_size) == 0) {
            return i;
        }
    }
    return VEXO_STRING_NOT_FOUND;
}

void vexo_string_left(VexoString* s, size_t n) {
    string_check(s != nullptr);
    // Keeps the first n bytes; n at or above size changes nothing, and capacity stays as it is.
    if(n < s->size) {
        set_size(s, n);
    }
}

void vexo_string_right(VexoString* s, size_t n) {
    string_check(s != nullptr);
    // Removes the first n bytes, clamped to size: "abcdef" with n 2 becomes "cdef".
    splice(s, 0, n < s->size ? n : s->size, nullptr, 0);
}

// Drops index bytes, then keeps n: "abcdef" with 1 and 3 gives "bcd".
void vexo_string_mid(VexoString* s, size_t index, size_t n) {
    vexo_string_right(s, index);
    vexo_string_left(s, n);
}

void vexo_string_trim(VexoString* s, const char* chars) {
    string_check(s != nullptr && chars != nullptr);
    const char* buffer = buffer_of(s);
    size_t end = s->size;
    // strchr would match the terminator of chars: test non-NUL bytes only.
    auto is_trimmed = [chars](char c) { return c != '\0' && strchr(chars, c) != nullptr; };
    // The trailing scan runs first, so the leading scan stops at the new end and an all-trimmed
    // text becomes empty.
    while(end > 0 && is_trimmed(buffer[end - 1])) {
        end--;
    }
    size_t begin = 0;
    while(begin < end && is_trimmed(buffer[begin])) {
        begin++;
    }
    // The end is cut by setting size, then the leading bytes are spliced out.
    set_size(s, end);
    splice(s, 0, begin, nullptr, 0);
}

void vexo_string_replace_at(VexoString* s, size_t pos, size_t len, const char* cstr) {
    string_check(s != nullptr && cstr != nullptr);
    // The replaced range must lie within the text.
    string_check(pos <= s->size && len <= s->size - pos);
    splice(s, pos, len, cstr, strlen(cstr));
}

uint32_t vexo_string_hash(const VexoString* s) {
    string_check(s != nullptr);
    constexpr uint32_t multiplier = 0xAD3E7;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_of(s));
    size_t remaining = s->size;
    uint32_t h = 0x811C9DC5;
    // Consumes 8 bytes per round, then 4, 2 and 1 for the rest: 13 bytes take one 8-byte round,
    // one 4-byte step and the last byte.
    while(remaining >= 8) {
        const uint32_t w0 = read_le32(p);
        const uint32_t w1 = read_le32(p + 4);
        // Rotates w0 left by 5 bits.
        const uint32_t rotated = (w0 >> 27) | (w0 << 5);
        h = (h ^ (w1 ^ rotated)) * multiplier;
        p += 8;
        remaining -= 8;
    }
    if(remaining >= 4) {
        h = (h ^ read_le32(p)) * multiplier;
        p += 4;
        remaining -= 4;
    }
    if(remaining >= 2) {
        h = (h ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8)) * multiplier;
        p += 2;
        remaining -= 2;
    }
    if(remaining >= 1) {
        h = (h ^ p[0]) * multiplier;
    }
    // XORs the high 16 bits into the low 16.
    return h ^ (h >> 16);
}
