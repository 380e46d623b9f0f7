/*
 * Parses integers of several widths through one routine. Each public function passes its type's
 * largest value and, for signed types, the magnitude of its minimum. parse accumulates digits in
 * 64 bits and fails as soon as the bound for the sign it found is passed. The result is cast to
 * the target type only on success, so the caller's output stays unchanged on any error.
 */
#include "toolbox_quill/strint.h"

#include <limits>

#include "vexo/core/check.h"

namespace {

int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 255 is not below any uint8_t base, so any non-digit ends the digit loop. Letters give 10 to
    // 35 and count only when below the base.
    return 255;
}

// Shared by every width: max_positive and max_negative (magnitude; 0 for unsigned types)
// bound the value for its sign.
StrintParseError parse(const char* str, char** end, int64_t* out, uint8_t base, uint64_t max_positive,
                       uint64_t max_negative) {
    vexo_check(str);
    vexo_check(out);
    const char* p = str;
    // Skips spaces and the control characters 9 to 13 (tab through carriage return).
    while(*p == ' ' || (*p >= 9 && *p <= 13)) {
        p++;
    }

    bool negative = false;
    if(*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-') {
            return StrintParseSignError;
        }
        // For unsigned types max_negative is 0, so even "-0" is a sign error.
        if(negative && max_negative == 0) {
            return StrintParseSignError;
        }
    }

    uint8_t inferred = 10;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        inferred = 16;
        p += 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        inferred = 2;
        p += 2;
    } else if(p[0] == '0') {
        inferred = 8;
        p += 1;
    }
    if(base == 0) {
        base = inferred;
    }

    const uint64_t limit = negative ? max_negative : max_positive;
    uint64_t value = 0;
    bool any_digit = false;
    for(int digit = digit_value(*p); digit < base; digit = digit_value(*++p)) {
        // limit is at most 2^32 and base at most 255: no 64-bit overflow.
        value = value * base + uint64_t(digit);
        if(value > limit) {
            return StrintParseOverflowError;
        }
        any_digit = true;
    }
    // "0x", "0b", a bare sign or an empty string ends here: no digit was read, and the inferred
    // base is not 8.
    if(!any_digit && inferred != 8) {
        return StrintParseAbsentError;
    }

    *out = negative ? -int64_t(value) : int64_t(value);
    if(end) {
        *end = const_cast<char*>(p);
    }
    return StrintParseNoError;
}

template<typename T>
StrintParseError parse_to(const char* str, char** end, T* out, uint8_t base) {
    vexo_check(out);
    constexpr uint64_t max_positive = uint64_t(std::numeric_limits<T>::max());
    // The magnitude of the minimum: 128 for int8 and 2147483648 for int32. Unsigned types get 0,
    // which turns any '-' into a sign error.
    constexpr uint64_t max_negative =
        std::numeric_limits<T>::is_signed ? uint64_t(-(int64_t(std::numeric_limits<T>::min()))) : 0;
    int64_t value = 0;
    const StrintParseError error = parse(str, end, &value, base, max_positive, max_negative);
    if(error == StrintParseNoError) {
        *out = static_cast<T>(value);
    }
    return error;
}

} // namespace

StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base) {
    return parse_to(str, end, out, base);
}

StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base) {
    return parse_to(str, end, out, base);
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return parse_to(str, end, out, base);
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    return parse_to(str, end, out, base);
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return parse_to(str, end, out, base);
}
