/*
 * Computes the reflected CRC-32 with one table lookup per byte. The 256 entries are built at
 * compile time, and each entry is what eight shift-and-xor steps do to its index.
 */
#include "toolbox_quill/crc32.h"

#include <array>

#include "vexo/core/check.h"

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for(uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for(int bit = 0; bit < 8; bit++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> TABLE = make_table();

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    vexo_check(buffer != nullptr || size == 0);
    const auto* p = static_cast<const uint8_t*>(buffer);
    // The inversions on entry and exit make a result the state to continue from.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        // The low byte of the state, xored with the input byte, picks the entry. The remaining
        // state shifts down by eight bits.
        crc = TABLE[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
