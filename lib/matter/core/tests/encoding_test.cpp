// Byte order helpers, and the bounded writer and reader the stack builds and parses headers with.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "matter/core/BufferReader.h"
#include "matter/core/BufferWriter.h"
#include "matter/core/CHIPEncoding.h"

namespace {

using namespace chip;
using namespace chip::Encoding;
using Bytes = std::vector<uint8_t>;

TEST(MatterEncoding, ByteOrderOfEveryWidth) {
    const uint64_t value = 0x0102030405060708;
    struct Case {
        size_t width;
        Bytes little, big;
    };
    const Case cases[] = {
        {2, {0x08, 0x07}, {0x07, 0x08}},
        {4, {0x08, 0x07, 0x06, 0x05}, {0x05, 0x06, 0x07, 0x08}},
        {8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for(const Case& c : cases) {
        const uint64_t truncated = c.width == 8 ? value : value & ((uint64_t(1) << (8 * c.width)) - 1);
        // Put, Get, and the pointer-advancing Write and Read, in both orders; odd offsets on purpose.
        Bytes le(c.width + 1), be(c.width + 1);
        uint8_t* wle = le.data() + 1;
        uint8_t* wbe = be.data() + 1;
        const uint8_t* rle = wle;
        const uint8_t* rbe = wbe;
        uint64_t gotLe = 0, gotBe = 0;
        switch(c.width) {
        case 2:
            LittleEndian::Write16(wle, uint16_t(value));
            BigEndian::Write16(wbe, uint16_t(value));
            gotLe = LittleEndian::Read16(rle);
            gotBe = BigEndian::Read16(rbe);
            EXPECT_EQ(LittleEndian::Get16(le.data() + 1), truncated);
            EXPECT_EQ(BigEndian::Get16(be.data() + 1), truncated);
            break;
        case 4:
            LittleEndian::Write32(wle, uint32_t(value));
            BigEndian::Write32(wbe, uint32_t(value));
            gotLe = LittleEndian::Read32(rle);
            gotBe = BigEndian::Read32(rbe);
            EXPECT_EQ(LittleEndian::Get32(le.data() + 1), truncated);
            EXPECT_EQ(BigEndian::Get32(be.data() + 1), truncated);
            break;
        default:
            LittleEndian::Write64(wle, value);
            BigEndian::Write64(wbe, value);
            gotLe = LittleEndian::Read64(rle);
            gotBe = BigEndian::Read64(rbe);
            EXPECT_EQ(LittleEndian::Get64(le.data() + 1), truncated);
            EXPECT_EQ(BigEndian::Get64(be.data() + 1), truncated);
        }
        EXPECT_EQ(Bytes(le.begin() + 1, le.end()), c.little) << c.width;
        EXPECT_EQ(Bytes(be.begin() + 1, be.end()), c.big) << c.width;
        EXPECT_EQ(gotLe, truncated);
        EXPECT_EQ(gotBe, truncated);
        EXPECT_EQ(wle, le.data() + le.size());
        EXPECT_EQ(rbe, be.data() + be.size());
    }
}

TEST(MatterEncoding, BufferWriterWritesOnlyWhatFitsAndCountsTheRest) {
    // Exactly the room for a 16- and a 32-bit value: the 8-bit value after them must not land.
    Bytes buffer(6, 0xEE);
    LittleEndian::BufferWriter writer(buffer.data(), buffer.size());
    writer.Put16(0x0201).Put32(0x06050403);
    EXPECT_TRUE(writer.Fit());
    EXPECT_EQ(writer.Available(), 0u);
    writer.Put8(0x07).Put("abc");
    EXPECT_FALSE(writer.Fit());
    EXPECT_EQ(writer.Needed(), 10u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6}));
    size_t written = 0;
    EXPECT_FALSE(writer.Fit(written));
    EXPECT_EQ(written, 6u);

    // A piece that would straddle the end is not written in part, and nothing after it lands.
    Bytes small(3, 0xEE);
    BigEndian::BufferWriter be(small.data(), small.size());
    be.Put8(0xAA).Put32(0x01020304).Put8(0xBB);
    EXPECT_EQ(small, (Bytes{0xAA, 0xEE, 0xEE}));
    EXPECT_EQ(be.Needed(), 6u);
    EXPECT_FALSE(be.Fit(written));
    EXPECT_EQ(written, 1u);

    // Without a buffer it only counts (sizing a message before allocating it).
    LittleEndian::BufferWriter counter(nullptr, 0);
    counter.Put64(1).Skip(3).PutSigned16(-2);
    EXPECT_EQ(counter.Needed(), 13u);
    EXPECT_FALSE(counter.Fit());

    // Signed values and big-endian order.
    Bytes out(7);
    BigEndian::BufferWriter signedWriter(out.data(), out.size());
    signedWriter.PutSigned8(-1).PutSigned16(-2).PutSigned32(-3);
    EXPECT_TRUE(signedWriter.Fit());
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFD}));
}

TEST(MatterEncoding, BufferWriterSaturatesOnAbsurdLengths) {
    Bytes buffer(4);
    LittleEndian::BufferWriter writer(buffer.data(), buffer.size());
    writer.Skip(SIZE_MAX).Skip(SIZE_MAX).Put8(1);
    EXPECT_FALSE(writer.Fit());
    EXPECT_EQ(writer.Needed(), SIZE_MAX);
}

TEST(MatterEncoding, ReaderStopsAtTheEndAndStaysFailed) {
    // Exactly sized, so that a read past the end shows under AddressSanitizer.
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    LittleEndian::Reader reader(data.data(), data.size());
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0xDEADBEEF;
    uint8_t d = 0xCC;
    reader.Read8(&a).Read16(&b);
    EXPECT_TRUE(reader.IsSuccess());
    EXPECT_EQ(reader.Remaining(), 4u);
    // The 32-bit read takes the last four bytes; the next one fails and leaves its destination alone.
    reader.Read32(&c).Read8(&d);
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(d, 0xCC);
    EXPECT_EQ(reader.StatusCode(), CHIP_ERROR_BUFFER_TOO_SMALL);
    // Later reads that would fit do nothing either.
    LittleEndian::Reader failed(data.data(), data.size());
    uint64_t wide = 0;
    uint8_t after = 0xCC;
    failed.Read64(&wide).Read8(&after);
    EXPECT_FALSE(failed.IsSuccess());
    EXPECT_EQ(wide, 0u);
    EXPECT_EQ(after, 0xCC);
    EXPECT_EQ(failed.OctetsRead(), 0u);
}

TEST(MatterEncoding, ReaderBytesSpansAndBigEndian) {
    const Bytes data = {0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    BigEndian::Reader reader(data.data(), data.size());
    uint16_t head = 0;
    uint8_t copy[2] = {};
    ByteSpan view;
    uint64_t tail = 0;
    reader.Read16(&head).ReadBytes(copy, 2).ReadSpan(view, 1).Read64(&tail);
    ASSERT_TRUE(reader.IsSuccess());
    EXPECT_EQ(head, 0x1234);
    EXPECT_EQ(copy[0], 0xAA);
    EXPECT_EQ(copy[1], 0xBB);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data(), data.data() + 4);
    EXPECT_EQ(tail, 0x0000000000000100u);
    EXPECT_TRUE(reader.HasAtLeast(0));
    EXPECT_FALSE(reader.HasAtLeast(1));
    EXPECT_FALSE(reader.Skip(1).IsSuccess());
    // An empty reader: zero-length reads succeed, anything else fails.
    LittleEndian::Reader empty(nullptr, 5);
    ByteSpan nothing(data.data(), 1);
    EXPECT_TRUE(empty.ReadSpan(nothing, 0).IsSuccess());
    EXPECT_TRUE(nothing.empty());
    EXPECT_FALSE(empty.Skip(1).IsSuccess());
}

} // namespace
