#include "matter/core/setup_payload/Base38.h"

#include <cstdint>

namespace chip {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
constexpr uint32_t kRadix = sizeof(kAlphabet) - 1;
// Characters per group of 1, 2 and 3 bytes.
constexpr size_t kCharsForBytes[] = {0, 2, 4, 5};
constexpr size_t kMaxBytesPerGroup = 3;

int Digit(char c) {
    for(uint32_t i = 0; i < kRadix; i++) {
        if(kAlphabet[i] == c) return int(i);
    }
    return -1;
}

} // namespace

size_t base38EncodedLength(size_t numBytes) {
    return numBytes / kMaxBytesPerGroup * kCharsForBytes[kMaxBytesPerGroup] + kCharsForBytes[numBytes % kMaxBytesPerGroup];
}

CHIP_ERROR base38Encode(ByteSpan in, MutableCharSpan& out) {
    VerifyOrReturnError(base38EncodedLength(in.size()) <= out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t written = 0;
    for(size_t at = 0; at < in.size(); at += kMaxBytesPerGroup) {
        const size_t bytes = in.size() - at < kMaxBytesPerGroup ? in.size() - at : kMaxBytesPerGroup;
        uint32_t value = 0;
        for(size_t i = 0; i < bytes; i++) value |= uint32_t(in[at + i]) << (8 * i);
        for(size_t i = 0; i < kCharsForBytes[bytes]; i++) {
            out[written++] = kAlphabet[value % kRadix];
            value /= kRadix;
        }
    }
    out.reduce_size(written);
    return CHIP_NO_ERROR;
}

CHIP_ERROR base38Decode(CharSpan in, MutableByteSpan& out) {
    size_t written = 0;
    for(size_t at = 0; at < in.size();) {
        const size_t chars = in.size() - at < kCharsForBytes[kMaxBytesPerGroup] ? in.size() - at
                                                                                 : kCharsForBytes[kMaxBytesPerGroup];
        size_t bytes = 0;
        while(bytes < kMaxBytesPerGroup && kCharsForBytes[bytes] != chars) bytes++;
        VerifyOrReturnError(kCharsForBytes[bytes] == chars, CHIP_ERROR_INVALID_STRING_LENGTH);
        uint32_t value = 0;
        for(size_t i = chars; i-- > 0;) {
            const int digit = Digit(in[at + i]);
            VerifyOrReturnError(digit >= 0, CHIP_ERROR_INVALID_INTEGER_VALUE);
            value = value * kRadix + uint32_t(digit);
        }
        // 5 characters reach past 24 bits, 4 past 16, 2 past 8.
        VerifyOrReturnError(value >> (8 * bytes) == 0, CHIP_ERROR_INVALID_INTEGER_VALUE);
        VerifyOrReturnError(out.size() - written >= bytes, CHIP_ERROR_BUFFER_TOO_SMALL);
        for(size_t i = 0; i < bytes; i++) out[written++] = uint8_t(value >> (8 * i));
        at += chars;
    }
    out.reduce_size(written);
    return CHIP_NO_ERROR;
}

} // namespace chip
