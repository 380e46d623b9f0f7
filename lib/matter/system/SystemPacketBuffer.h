// One message's bytes: a heap block with room in front of the payload for the headers that
// the layers below prepend, and behind it for the integrity tag. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/Span.h"

namespace chip::System {

class PacketBufferHandle;

class PacketBuffer {
public:
    // Nothing bigger crosses the network: the IPv6 minimum MTU less the IPv6 and UDP headers.
    static constexpr size_t kMaxSizeWithoutReserve = 1280 - 40 - 8;
    // Room in front for the message header and the exchange header.
    static constexpr uint16_t kDefaultHeaderReserve = 48;
    static constexpr size_t kMaxSize = kMaxSizeWithoutReserve - kDefaultHeaderReserve;

    uint8_t* Start() const;
    size_t DataLength() const;
    // Room after the data, up to the block's end.
    size_t AvailableDataLength() const;
    // Room before the data.
    uint16_t ReservedSize() const;
    // The data's length after a writer filled Start()..; at most DataLength() + AvailableDataLength().
    void SetDataLength(size_t newLength);
    // Drops `count` bytes from the front (a header has been read).
    void ConsumeHead(size_t count);
    // Makes the data begin `count` bytes earlier (a header is being written in front); false
    // when the reserve is too small.
    bool PrependHead(size_t count);
    ByteSpan Data() const { return ByteSpan(Start(), DataLength()); }

private:
    friend class PacketBufferHandle;
    PacketBuffer() = default;
    uint16_t mCapacity = 0; // bytes of storage after this object
    uint16_t mStart = 0;    // offset of the data in the storage
    uint16_t mLength = 0;
};

class PacketBufferHandle {
public:
    PacketBufferHandle() = default;
    PacketBufferHandle(PacketBufferHandle&& other) noexcept : mBuffer(other.mBuffer) { other.mBuffer = nullptr; }
    PacketBufferHandle& operator=(PacketBufferHandle&& other) noexcept;
    PacketBufferHandle(const PacketBufferHandle&) = delete;
    PacketBufferHandle& operator=(const PacketBufferHandle&) = delete;
    ~PacketBufferHandle();

    // A buffer with room for `availableSize` bytes of data after `reservedSize` bytes of reserve;
    // a null handle when the heap cannot give it (the caller answers with CHIP_ERROR_NO_MEMORY).
    static PacketBufferHandle New(size_t availableSize, uint16_t reservedSize = PacketBuffer::kDefaultHeaderReserve);
    static PacketBufferHandle NewWithData(const void* data, size_t size, size_t additionalSize = 0,
                                          uint16_t reservedSize = PacketBuffer::kDefaultHeaderReserve);

    bool IsNull() const { return mBuffer == nullptr; }
    PacketBuffer* operator->() const { return mBuffer; }
    PacketBuffer* Get() const { return mBuffer; }
    // A copy of the data in a buffer of its own (retransmissions keep the original).
    PacketBufferHandle CloneData() const;
    void Release();

private:
    PacketBuffer* mBuffer = nullptr;
};

} // namespace chip::System
