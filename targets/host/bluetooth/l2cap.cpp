/*
 * Builds and parses L2CAP basic frames, writing and reading the length and channel id byte by byte
 * so that host byte order does not matter.
 */
#include "bluetooth/l2cap.h"

#include <cstring>

std::vector<uint8_t> l2cap_encode(uint16_t cid, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(sizeof(L2capHeader) + payload.size());
    // Both fields are written least significant byte first.
    L2capHeader header{{uint8_t(payload.size()), uint8_t(payload.size() >> 8)}, {uint8_t(cid), uint8_t(cid >> 8)}};
    memcpy(frame.data(), &header, sizeof header);
    if(!payload.empty()) memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

bool l2cap_decode(const uint8_t* frame, size_t size, uint16_t* cid, std::vector<uint8_t>* payload) {
    if(!frame || size < sizeof(L2capHeader)) return false;
    L2capHeader header;
    memcpy(&header, frame, sizeof header);
    const size_t length = size_t(header.length[0] | header.length[1] << 8);
    // The length field must match exactly. A 7-byte frame needs length 3; extra or missing bytes
    // reject it and leave cid and payload untouched.
    if(length != size - sizeof header) return false;
    *cid = uint16_t(header.cid[0] | header.cid[1] << 8);
    payload->assign(frame + sizeof header, frame + size);
    return true;
}
