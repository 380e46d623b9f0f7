// Resolvable private addresses: the random address function `ah` of the security toolbox and
// making and resolving addresses with an identity resolving key (IRK). Keys and addresses are
// in the order the air and the controller interface carry them: least significant byte first.
// The security manager's other toolbox functions live beside it in files of their own.
#pragma once

#include <array>
#include <cstdint>

using BtAddress = std::array<uint8_t, 6>; // least significant byte first
using BtKey = std::array<uint8_t, 16>;    // least significant byte first

// ah(k, r) = e(k, padding || r) mod 2^24, e being AES-128. `prand` and the result are 24-bit
// values, least significant byte first.
std::array<uint8_t, 3> rpa_ah(const BtKey& irk, const std::array<uint8_t, 3>& prand);

// A random address whose two top bits are 01: a resolvable private one.
bool rpa_is_resolvable(const BtAddress& address);

// A new resolvable private address of `irk` from 22 random bits (`random`, the low 22 bits
// are used).
BtAddress rpa_generate(const BtKey& irk, uint32_t random);

// Whether `address` was made with `irk`.
bool rpa_resolve(const BtKey& irk, const BtAddress& address);
