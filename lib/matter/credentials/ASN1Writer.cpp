#include "matter/credentials/ASN1Writer.h"

#include <cstring>

namespace chip::ASN1 {

void ASN1Writer::Init(MutableByteSpan buf) {
    mBuf = buf.data();
    mCapacity = buf.size();
    mLength = 0;
    mDepth = 0;
    mError = mBuf != nullptr ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

void ASN1Writer::Append(const uint8_t* data, size_t len) {
    if(!mError.IsSuccess()) return;
    if(len > mCapacity - mLength) {
        mError = CHIP_ERROR_BUFFER_TOO_SMALL;
        return;
    }
    if(len > 0) std::memcpy(mBuf + mLength, data, len);
    mLength += len;
}

void ASN1Writer::PutHeader(uint8_t tag, size_t len) {
    uint8_t header[4] = {tag};
    size_t n = 1;
    if(len < 0x80) {
        header[n++] = uint8_t(len);
    } else if(len <= 0xFF) {
        header[n++] = 0x81;
        header[n++] = uint8_t(len);
    } else if(len <= 0xFFFF) {
        header[n++] = 0x82;
        header[n++] = uint8_t(len >> 8);
        header[n++] = uint8_t(len);
    } else {
        mError = CHIP_ERROR_MESSAGE_TOO_LONG;
        return;
    }
    Append(header, n);
}

void ASN1Writer::StartConstructed(uint8_t tag) {
    if(mError.IsSuccess() && mDepth == kMaxDepth) mError = CHIP_ERROR_INCORRECT_STATE;
    const uint8_t room[1 + kLengthRoom] = {tag};
    Append(room, sizeof(room));
    if(mError.IsSuccess()) mOpen[mDepth++] = mLength - kLengthRoom;
}

void ASN1Writer::StartEncapsulated(uint8_t tag) {
    StartConstructed(tag);
    if(tag == kTag_BitString) {
        const uint8_t unusedBits = 0;
        Append(&unusedBits, 1);
    }
}

void ASN1Writer::EndEncapsulated() {
    if(!mError.IsSuccess()) return;
    if(mDepth == 0) {
        mError = CHIP_ERROR_INCORRECT_STATE;
        return;
    }
    const size_t at = mOpen[--mDepth];
    const size_t content = mLength - at - kLengthRoom;
    uint8_t length[kLengthRoom];
    size_t n;
    if(content < 0x80) {
        length[0] = uint8_t(content);
        n = 1;
    } else if(content <= 0xFF) {
        length[0] = 0x81;
        length[1] = uint8_t(content);
        n = 2;
    } else if(content <= 0xFFFF) {
        length[0] = 0x82;
        length[1] = uint8_t(content >> 8);
        length[2] = uint8_t(content);
        n = 3;
    } else {
        mError = CHIP_ERROR_MESSAGE_TOO_LONG;
        return;
    }
    std::memcpy(mBuf + at, length, n);
    if(n < kLengthRoom) {
        std::memmove(mBuf + at + n, mBuf + at + kLengthRoom, content);
        mLength -= kLengthRoom - n;
    }
}

void ASN1Writer::PutElement(uint8_t tag, const uint8_t* data, size_t len) {
    PutHeader(tag, len);
    Append(data, len);
}

void ASN1Writer::PutInteger(uint64_t value) {
    uint8_t bytes[9];
    size_t n = 0;
    // Big-endian, with a leading zero when the top bit would read as a sign.
    for(int shift = 56; shift >= 0; shift -= 8) {
        const uint8_t b = uint8_t(value >> shift);
        if(n == 0 && b == 0 && shift != 0) continue;
        if(n == 0 && (b & 0x80)) bytes[n++] = 0;
        bytes[n++] = b;
    }
    PutElement(kTag_Integer, bytes, n);
}

void ASN1Writer::PutBoolean(bool value) {
    const uint8_t content = value ? 0xFF : 0x00;
    PutElement(kTag_Boolean, &content, 1);
}

void ASN1Writer::PutNamedBits(uint32_t bits) {
    uint8_t bytes[5] = {};
    size_t used = 0; // content bytes after the unused-bits count
    int highest = -1;
    for(int bit = 0; bit < 32; bit++) {
        if(bits & (uint32_t(1) << bit)) highest = bit;
    }
    for(int bit = 0; bit <= highest; bit++) {
        if(bits & (uint32_t(1) << bit)) bytes[1 + bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
    if(highest >= 0) {
        used = size_t(highest / 8 + 1);
        bytes[0] = uint8_t(7 - highest % 8);
    }
    PutElement(kTag_BitString, bytes, 1 + used);
}

void ASN1Writer::PutRaw(ByteSpan der) { Append(der.data(), der.size()); }

} // namespace chip::ASN1
