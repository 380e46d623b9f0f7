// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial all ones, final inversion).
#pragma once

#include <cstddef>
#include <cstdint>

// Start with crc 0; pass the previous result to continue over further buffers.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
