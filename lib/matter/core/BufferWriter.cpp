#include "matter/core/BufferWriter.h"

#include <cstring>

namespace chip::Encoding {

namespace {

// Saturates instead of wrapping, so an absurd length can never make Fit() true again.
size_t Grow(size_t needed, size_t len) { return len > SIZE_MAX - needed ? SIZE_MAX : needed + len; }

} // namespace

BufferWriter& BufferWriter::Put(const void* data, size_t len) {
    const size_t end = Grow(mNeeded, len);
    if(end <= mSize) {
        if(len > 0) std::memmove(mBuf + mNeeded, data, len);
        mLanded = end;
    }
    mNeeded = end;
    return *this;
}

BufferWriter& BufferWriter::Put(const char* text) { return Put(text, std::strlen(text)); }

BufferWriter& BufferWriter::Skip(size_t len) {
    mNeeded = Grow(mNeeded, len);
    if(mNeeded <= mSize) mLanded = mNeeded;
    return *this;
}

void BufferWriter::PutInteger(uint64_t value, size_t size, bool bigEndian) {
    uint8_t bytes[8];
    for(size_t i = 0; i < size; i++) bytes[bigEndian ? size - 1 - i : i] = uint8_t(value >> (8 * i));
    Put(bytes, size);
}

} // namespace chip::Encoding
