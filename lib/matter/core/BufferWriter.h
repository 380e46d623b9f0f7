// Building a message in a fixed buffer. A write that does not fit is not made, but its length
// is still counted, so after a run of writes one Fit() check tells whether all of it landed
// (and Needed() how large the buffer would have had to be).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/Span.h"

namespace chip::Encoding {

class BufferWriter {
public:
    BufferWriter(uint8_t* buf, size_t len) : mBuf(buf), mSize(buf ? len : 0) {}
    explicit BufferWriter(MutableByteSpan span) : BufferWriter(span.data(), span.size()) {}

    BufferWriter& Put(const void* data, size_t len);
    BufferWriter& Put(uint8_t c) { return Put(&c, 1); }
    // The text's characters, without a terminator.
    BufferWriter& Put(const char* text);
    // Leaves `len` bytes as they are (to be filled later).
    BufferWriter& Skip(size_t len);

    // Everything written so far (or attempted): the buffer size this would need.
    size_t Needed() const { return mNeeded; }
    size_t Size() const { return mSize; }
    size_t Available() const { return mNeeded < mSize ? mSize - mNeeded : 0; }
    bool Fit() const { return mNeeded <= mSize; }
    // `actuallyWritten`: the bytes that landed, up to the first write that did not fit.
    bool Fit(size_t& actuallyWritten) const {
        actuallyWritten = mLanded;
        return Fit();
    }
    uint8_t* Buffer() const { return mBuf; }
    void Reset() { mNeeded = mLanded = 0; }

protected:
    // `size` bytes of `value`, least significant first or last.
    void PutInteger(uint64_t value, size_t size, bool bigEndian);

private:
    uint8_t* mBuf;
    size_t mSize;
    size_t mNeeded = 0;
    size_t mLanded = 0;
};

namespace detail {
// Typed puts in one byte order over the writer above.
template <bool kBigEndian>
class OrderedBufferWriter : public BufferWriter {
public:
    using BufferWriter::BufferWriter;
    OrderedBufferWriter& Put8(uint8_t v) { return PutOrdered(v, 1); }
    OrderedBufferWriter& Put16(uint16_t v) { return PutOrdered(v, 2); }
    OrderedBufferWriter& Put32(uint32_t v) { return PutOrdered(v, 4); }
    OrderedBufferWriter& Put64(uint64_t v) { return PutOrdered(v, 8); }
    OrderedBufferWriter& PutSigned8(int8_t v) { return PutOrdered(uint8_t(v), 1); }
    OrderedBufferWriter& PutSigned16(int16_t v) { return PutOrdered(uint16_t(v), 2); }
    OrderedBufferWriter& PutSigned32(int32_t v) { return PutOrdered(uint32_t(v), 4); }
    OrderedBufferWriter& PutSigned64(int64_t v) { return PutOrdered(uint64_t(v), 8); }
    // The untyped writes, keeping this type for chaining.
    OrderedBufferWriter& Put(const void* data, size_t len) { return Chain(BufferWriter::Put(data, len)); }
    OrderedBufferWriter& Put(uint8_t c) { return Chain(BufferWriter::Put(c)); }
    OrderedBufferWriter& Put(const char* text) { return Chain(BufferWriter::Put(text)); }
    OrderedBufferWriter& Skip(size_t len) { return Chain(BufferWriter::Skip(len)); }

private:
    OrderedBufferWriter& PutOrdered(uint64_t v, size_t size) {
        PutInteger(v, size, kBigEndian);
        return *this;
    }
    OrderedBufferWriter& Chain(BufferWriter&) { return *this; }
};
} // namespace detail

namespace LittleEndian {
using BufferWriter = detail::OrderedBufferWriter<false>;
} // namespace LittleEndian

namespace BigEndian {
using BufferWriter = detail::OrderedBufferWriter<true>;
} // namespace BigEndian

} // namespace chip::Encoding
