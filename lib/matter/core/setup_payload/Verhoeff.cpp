#include "matter/core/setup_payload/Verhoeff.h"

#include <cstdint>

namespace chip::Verhoeff10 {

namespace {

// The group is the symmetries of a pentagon: 0-4 rotations, 5-9 reflections.
uint8_t Multiply(uint8_t j, uint8_t k) {
    if(j < 5) return uint8_t(k < 5 ? (j + k) % 5 : 5 + (j + k) % 5);
    return uint8_t(k < 5 ? 5 + (j + 5 - k) % 5 : (j + 5 - k) % 5);
}

uint8_t Inverse(uint8_t j) { return uint8_t(j < 5 ? (5 - j) % 5 : j); }

// The permutation applied to a digit by its position, the base one taken `position` times.
uint8_t Permute(size_t position, uint8_t digit) {
    static constexpr uint8_t kBase[10] = {1, 5, 7, 6, 2, 8, 3, 0, 9, 4};
    for(size_t i = position % 8; i > 0; i--) digit = kBase[digit];
    return digit;
}

// Folds the digits, the last one at `firstPosition`; false on a non-digit.
bool Fold(const char* digits, size_t length, size_t firstPosition, uint8_t& check) {
    check = 0;
    for(size_t i = 0; i < length; i++) {
        const char c = digits[length - 1 - i];
        if(c < '0' || c > '9') return false;
        check = Multiply(check, Permute(i + firstPosition, uint8_t(c - '0')));
    }
    return true;
}

} // namespace

char ComputeCheckChar(const char* digits, size_t length) {
    uint8_t check;
    if(!Fold(digits, length, 1, check)) return 0;
    return char('0' + Inverse(check));
}

bool ValidateCheckChar(const char* digits, size_t length) {
    uint8_t check;
    return length > 0 && Fold(digits, length, 0, check) && check == 0;
}

} // namespace chip::Verhoeff10
