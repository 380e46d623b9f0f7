/*
 * Makes and checks resolvable private addresses. rpa_generate puts ah(irk, prand) in the low three
 * bytes, and rpa_resolve recomputes that hash from an address's upper three bytes.
 */
#include "bluetooth/rpa.h"

#include "bluetooth/smp_crypto.h"

#include <algorithm>
#include <cstring>

std::array<uint8_t, 3> rpa_ah(const BtKey& irk, const std::array<uint8_t, 3>& prand) {
    // e(k, padding || prand): the padding is the block's upper 104 bits.
    SmpKey block{};
    // prand fills the block's three least significant bytes, and the rest stays zero.
    std::copy(prand.begin(), prand.end(), block.begin());
    const SmpKey out = smp_e(irk, block);
    return {out[0], out[1], out[2]};
}

bool rpa_is_resolvable(const BtAddress& address) { return (address[5] & 0xC0) == 0x40; }

BtAddress rpa_generate(const BtKey& irk, uint32_t random) {
    // The top byte's two high bits are forced to 01, which marks the address as resolvable.
    std::array<uint8_t, 3> prand = {uint8_t(random), uint8_t(random >> 8), uint8_t(((random >> 16) & 0x3F) | 0x40)};
    // prand is neither all zeros nor all ones in its random part.
    if((random & 0x3FFFFF) == 0) prand[0] = 1;
    // For example, random 0x3FFFFF would give prand FF FF 7F. Setting the low byte to FE leaves
    // the random part neither all zeros nor all ones.
    if((random & 0x3FFFFF) == 0x3FFFFF) prand[0] = 0xFE;
    const std::array<uint8_t, 3> hash = rpa_ah(irk, prand);
    return {hash[0], hash[1], hash[2], prand[0], prand[1], prand[2]};
}

bool rpa_resolve(const BtKey& irk, const BtAddress& address) {
    if(!rpa_is_resolvable(address)) return false;
    const std::array<uint8_t, 3> hash = rpa_ah(irk, {address[3], address[4], address[5]});
    return hash[0] == address[0] && hash[1] == address[1] && hash[2] == address[2];
}
