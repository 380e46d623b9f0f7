// L2CAP basic frames on an LE link: a 4-byte header (payload length, channel id), then the
// payload. The fixed channels this simulation carries are the attribute protocol's and the
// security manager's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t L2CAP_CID_ATT = 0x0004;
constexpr uint16_t L2CAP_CID_SIGNALING = 0x0005;
constexpr uint16_t L2CAP_CID_SMP = 0x0006;

struct __attribute__((packed)) L2capHeader {
    uint8_t length[2]; // payload bytes, little-endian
    uint8_t cid[2];    // channel id, little-endian
};
static_assert(sizeof(L2capHeader) == 4);
static_assert(offsetof(L2capHeader, length) == 0);
static_assert(offsetof(L2capHeader, cid) == 2);

// A basic frame carrying `payload` on `cid`.
std::vector<uint8_t> l2cap_encode(uint16_t cid, const std::vector<uint8_t>& payload);

// False when the frame is shorter than its header or its length field disagrees with its size.
bool l2cap_decode(const uint8_t* frame, size_t size, uint16_t* cid, std::vector<uint8_t>* payload);
