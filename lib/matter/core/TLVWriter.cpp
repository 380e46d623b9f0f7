#include "matter/core/TLVWriter.h"

#include <cstring>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/TLVInternal.h"
#include "matter/core/TLVReader.h"

namespace chip::TLV {

namespace {

namespace LE = Encoding::LittleEndian;

// The width code (0 to 3 for 1, 2, 4, 8 bytes) of the smallest field that holds `v`.
uint8_t WidthCode(uint64_t v) {
    if(v <= 0xFF) return 0;
    if(v <= 0xFFFF) return 1;
    if(v <= 0xFFFF'FFFF) return 2;
    return 3;
}

uint8_t SignedWidthCode(int64_t v) {
    if(v >= INT8_MIN && v <= INT8_MAX) return 0;
    if(v >= INT16_MIN && v <= INT16_MAX) return 1;
    if(v >= INT32_MIN && v <= INT32_MAX) return 2;
    return 3;
}

constexpr size_t Width(uint8_t code) { return size_t(1) << code; }

} // namespace

void TLVWriter::Init(uint8_t* buf, size_t maxLen) {
    *this = TLVWriter();
    mBuf = buf;
    mMaxLen = maxLen;
}

CHIP_ERROR TLVWriter::EncodeTag(Tag tag, uint8_t& control, uint8_t (&bytes)[8], size_t& count) const {
    // Members of a structure are named, elements of an array are not.
    const bool anonymous = tag == AnonymousTag();
    VerifyOrReturnError(!(anonymous && mContainerType == kTLVType_Structure), CHIP_ERROR_INVALID_TLV_TAG);
    VerifyOrReturnError(!(!anonymous && mContainerType == kTLVType_Array), CHIP_ERROR_INVALID_TLV_TAG);

    const uint32_t number = tag.Number();
    const bool shortNumber = number <= 0xFFFF;
    TLVTagControl form = TLVTagControl::Anonymous;
    switch(tag.GetKind()) {
    case Tag::Kind::kAnonymous:
        break;
    case Tag::Kind::kContext:
        form = TLVTagControl::ContextSpecific;
        bytes[0] = uint8_t(number);
        break;
    case Tag::Kind::kProfile:
        if(tag.ProfileId() == kCommonProfileId) {
            form = shortNumber ? TLVTagControl::CommonProfile_2Bytes : TLVTagControl::CommonProfile_4Bytes;
        } else if(ImplicitProfileId != kProfileIdNotSpecified && tag.ProfileId() == ImplicitProfileId) {
            form = shortNumber ? TLVTagControl::ImplicitProfile_2Bytes : TLVTagControl::ImplicitProfile_4Bytes;
        } else {
            form = shortNumber ? TLVTagControl::FullyQualified_6Bytes : TLVTagControl::FullyQualified_8Bytes;
            LE::Put16(bytes, VendorIdFromTag(tag));
            LE::Put16(bytes + 2, ProfileNumFromTag(tag));
        }
        break;
    }
    control = uint8_t(form);
    count = Internal::TagBytes(control);
    if(tag.GetKind() == Tag::Kind::kProfile) {
        // The number closes every profile form, in 2 or 4 bytes.
        uint8_t* at = bytes + count - (shortNumber ? 2 : 4);
        shortNumber ? LE::Put16(at, uint16_t(number)) : LE::Put32(at, number);
    }
    return CHIP_NO_ERROR;
}

void TLVWriter::Append(const void* data, size_t len) {
    if(mBuf != nullptr && len > 0) std::memcpy(mBuf + mLenWritten, data, len);
    mLenWritten += len;
}

CHIP_ERROR TLVWriter::WriteElement(uint8_t type, Tag tag, uint64_t field, size_t fieldBytes, const uint8_t* data,
                                   size_t len, size_t reserve) {
    uint8_t control;
    uint8_t tagBytes[8];
    size_t tagCount;
    ReturnErrorOnFailure(EncodeTag(tag, control, tagBytes, tagCount));
    const size_t headBytes = 1 + tagCount + fieldBytes;
    const size_t free = GetRemainingFreeLength();
    VerifyOrReturnError(free >= headBytes + reserve && free - headBytes - reserve >= len, CHIP_ERROR_BUFFER_TOO_SMALL);

    control = uint8_t(control | type);
    uint8_t fieldLE[8];
    LE::Put64(fieldLE, field); // the narrower fields are its first bytes
    Append(&control, 1);
    Append(tagBytes, tagCount);
    Append(fieldLE, fieldBytes);
    Append(data, len);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::PutSigned(Tag tag, int64_t v) {
    const uint8_t code = SignedWidthCode(v);
    return WriteElement(uint8_t(uint8_t(TLVElementType::Int8) + code), tag, uint64_t(v), Width(code), nullptr, 0);
}

CHIP_ERROR TLVWriter::PutUnsigned(Tag tag, uint64_t v) {
    const uint8_t code = WidthCode(v);
    return WriteElement(uint8_t(uint8_t(TLVElementType::UInt8) + code), tag, v, Width(code), nullptr, 0);
}

CHIP_ERROR TLVWriter::Put(Tag tag, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return WriteElement(uint8_t(TLVElementType::FloatingPointNumber32), tag, bits, 4, nullptr, 0);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return WriteElement(uint8_t(TLVElementType::FloatingPointNumber64), tag, bits, 8, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool v) {
    return WriteElement(uint8_t(v ? TLVElementType::BooleanTrue : TLVElementType::BooleanFalse), tag, 0, 0, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, size_t len) {
    VerifyOrReturnError(data != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t code = WidthCode(len);
    return WriteElement(uint8_t(uint8_t(TLVElementType::ByteString_1ByteLength) + code), tag, len, Width(code), data,
                        len);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
    VerifyOrReturnError(text != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return PutString(tag, text, std::strlen(text));
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, size_t len) {
    VerifyOrReturnError(text != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t code = WidthCode(len);
    return WriteElement(uint8_t(uint8_t(TLVElementType::UTF8String_1ByteLength) + code), tag, len, Width(code),
                        reinterpret_cast<const uint8_t*>(text), len);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) { return WriteElement(uint8_t(TLVElementType::Null), tag, 0, 0, nullptr, 0); }

CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outerContainerType) {
    VerifyOrReturnError(TLVTypeIsContainer(type), CHIP_ERROR_WRONG_TLV_TYPE);
    ReturnErrorOnFailure(WriteElement(uint8_t(type), tag, 0, 0, nullptr, 0, 1));
    mReserved++;
    mDepth++;
    outerContainerType = mContainerType;
    mContainerType = type;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outerContainerType) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    mReserved--;
    mDepth--;
    mContainerType = outerContainerType;
    const uint8_t end = uint8_t(TLVElementType::EndOfContainer);
    Append(&end, 1);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::CopyElement(TLVReader& reader) { return CopyElement(reader.GetTag(), reader); }

CHIP_ERROR TLVWriter::CopyElement(Tag tag, TLVReader& reader) {
    VerifyOrReturnError(reader.mState == TLVReader::State::kElement, CHIP_ERROR_INCORRECT_STATE);
    // Everything after the tag (value, length and string, or a container's contents and end)
    // is copied as it stands; only the tag is written anew.
    TLVReader end = reader;
    ReturnErrorOnFailure(end.Skip());
    const uint8_t* body = reader.mElemStart + 1 + Internal::TagBytes(reader.mControlByte);
    const size_t bodyLen = size_t(end.mReadPoint - body);
    return WriteElement(reader.mControlByte & kTLVTypeMask, tag, 0, 0, body, bodyLen);
}

} // namespace chip::TLV
