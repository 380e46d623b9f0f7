// Reading a message from a bounded buffer. The first read that would pass the end fails and
// makes every later read fail too, leaving its destination untouched: a parser chains its
// reads and checks StatusCode() once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::Encoding {

namespace detail {

template <bool kBigEndian>
class Reader {
public:
    Reader(const uint8_t* buf, size_t len) : mPos(buf), mRemaining(buf ? len : 0) {}
    explicit Reader(ByteSpan span) : Reader(span.data(), span.size()) {}

    Reader& Read8(uint8_t* dest) {
        const uint8_t* p;
        if(Take(1, p)) *dest = *p;
        return *this;
    }
    Reader& Read16(uint16_t* dest) {
        const uint8_t* p;
        if(Take(2, p)) *dest = kBigEndian ? BigEndian::Get16(p) : LittleEndian::Get16(p);
        return *this;
    }
    Reader& Read32(uint32_t* dest) {
        const uint8_t* p;
        if(Take(4, p)) *dest = kBigEndian ? BigEndian::Get32(p) : LittleEndian::Get32(p);
        return *this;
    }
    Reader& Read64(uint64_t* dest) {
        const uint8_t* p;
        if(Take(8, p)) *dest = kBigEndian ? BigEndian::Get64(p) : LittleEndian::Get64(p);
        return *this;
    }
    Reader& ReadBytes(uint8_t* dest, size_t size) {
        const uint8_t* p;
        if(Take(size, p)) {
            for(size_t i = 0; i < size; i++) dest[i] = p[i];
        }
        return *this;
    }
    // A view of the next `size` bytes, without copying them.
    Reader& ReadSpan(ByteSpan& out, size_t size) {
        const uint8_t* p;
        if(Take(size, p)) out = ByteSpan(p, size);
        return *this;
    }
    Reader& Skip(size_t size) {
        const uint8_t* p;
        (void)Take(size, p);
        return *this;
    }

    size_t OctetsRead() const { return mRead; }
    size_t Remaining() const { return mRemaining; }
    bool HasAtLeast(size_t size) const { return mRemaining >= size; }
    const uint8_t* GetPosition() const { return mPos; }
    bool IsSuccess() const { return mStatus.IsSuccess(); }
    CHIP_ERROR StatusCode() const { return mStatus; }

private:
    // Where the next `size` bytes start; false (and the reader failed) when fewer remain.
    bool Take(size_t size, const uint8_t*& at) {
        if(!mStatus.IsSuccess()) return false;
        if(size > mRemaining) {
            mStatus = CHIP_ERROR_BUFFER_TOO_SMALL;
            return false;
        }
        at = mPos;
        if(size) mPos += size;
        mRemaining -= size;
        mRead += size;
        return true;
    }

    const uint8_t* mPos;
    size_t mRemaining;
    size_t mRead = 0;
    CHIP_ERROR mStatus = CHIP_NO_ERROR;
};

} // namespace detail

namespace LittleEndian {
using Reader = detail::Reader<false>;
} // namespace LittleEndian

namespace BigEndian {
using Reader = detail::Reader<true>;
} // namespace BigEndian

} // namespace chip::Encoding
