// The Verhoeff check digit over decimal digits: it catches every single-digit error and every
// swap of two neighbouring digits, the mistakes people make when typing a code.
#pragma once

#include <cstddef>

namespace chip::Verhoeff10 {

// The check character for `digits` ('0' to '9'); 0 when one of them is not a digit.
char ComputeCheckChar(const char* digits, size_t length);
// Whether the last of `length` digits is the check digit of those before it.
bool ValidateCheckChar(const char* digits, size_t length);

} // namespace chip::Verhoeff10
