#include "matter/core/TLVReader.h"

#include <cstring>

#include "matter/core/CHIPEncoding.h"
#include "matter/core/TLVInternal.h"

namespace chip::TLV {

namespace {

using namespace Internal;
namespace LE = Encoding::LittleEndian;

// One element's head as found at some point of the input.
struct Head {
    uint8_t control = 0;
    Tag tag;
    uint64_t lenOrVal = 0;
    size_t size = 0; // control byte, tag, value or length field, and a string's bytes
};

CHIP_ERROR DecodeTag(uint8_t control, const uint8_t* p, uint32_t implicitProfileId, Tag& tag) {
    switch(TLVTagControl(control & kTLVTagControlMask)) {
    case TLVTagControl::Anonymous:
        tag = AnonymousTag();
        break;
    case TLVTagControl::ContextSpecific:
        tag = ContextTag(p[0]);
        break;
    case TLVTagControl::CommonProfile_2Bytes:
        tag = CommonTag(LE::Get16(p));
        break;
    case TLVTagControl::CommonProfile_4Bytes:
        tag = CommonTag(LE::Get32(p));
        break;
    case TLVTagControl::ImplicitProfile_2Bytes:
    case TLVTagControl::ImplicitProfile_4Bytes:
        VerifyOrReturnError(implicitProfileId != kProfileIdNotSpecified, CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG);
        tag = ProfileTag(implicitProfileId, TagBytes(control) == 2 ? LE::Get16(p) : LE::Get32(p));
        break;
    case TLVTagControl::FullyQualified_6Bytes:
    case TLVTagControl::FullyQualified_8Bytes:
        tag = ProfileTag(LE::Get16(p), LE::Get16(p + 2), TagBytes(control) == 6 ? LE::Get16(p + 4) : LE::Get32(p + 4));
        break;
    }
    return CHIP_NO_ERROR;
}

// Decodes the element starting at `p`; nothing of it may lie at or past `end`.
CHIP_ERROR DecodeHead(const uint8_t* p, const uint8_t* end, uint32_t implicitProfileId, Head& head) {
    VerifyOrReturnError(p < end, CHIP_ERROR_TLV_UNDERRUN);
    const size_t available = size_t(end - p);
    const uint8_t control = p[0];
    const uint8_t type = control & kTLVTypeMask;
    VerifyOrReturnError(IsValidElementType(type), CHIP_ERROR_INVALID_TLV_ELEMENT);
    const size_t tagBytes = TagBytes(control);
    const size_t fieldBytes = FieldBytes(type);
    const size_t headBytes = 1 + tagBytes + fieldBytes;
    VerifyOrReturnError(available >= headBytes, CHIP_ERROR_TLV_UNDERRUN);
    // A container's end stands alone: it has no tag.
    VerifyOrReturnError(type != uint8_t(TLVElementType::EndOfContainer) || tagBytes == 0, CHIP_ERROR_INVALID_TLV_TAG);
    ReturnErrorOnFailure(DecodeTag(control, p + 1, implicitProfileId, head.tag));

    uint64_t field = 0;
    for(size_t i = 0; i < fieldBytes; i++) field |= uint64_t(p[1 + tagBytes + i]) << (8 * i);
    if(type < uint8_t(TLVElementType::UInt8) && fieldBytes < 8) {
        const unsigned unused = unsigned(64 - 8 * fieldBytes);
        field = uint64_t(int64_t(field << unused) >> unused); // sign-extend
    }
    head.control = control;
    head.lenOrVal = field;
    head.size = headBytes;
    if(HasLengthField(type)) {
        VerifyOrReturnError(field <= available - headBytes, CHIP_ERROR_TLV_UNDERRUN);
        head.size += size_t(field);
    }
    return CHIP_NO_ERROR;
}

bool IsContainerElement(uint8_t control) {
    const uint8_t type = control & kTLVTypeMask;
    return type >= uint8_t(TLVElementType::Structure) && type <= uint8_t(TLVElementType::List);
}

} // namespace

void TLVReader::Init(const uint8_t* data, size_t dataLen) {
    *this = TLVReader();
    mStart = mReadPoint = data;
    mEnd = data ? data + dataLen : data;
}

CHIP_ERROR TLVReader::Next() {
    VerifyOrReturnError(mState != State::kEndOfContainer, CHIP_ERROR_END_OF_TLV);
    ReturnErrorOnFailure(Skip());
    if(mReadPoint == mEnd) return mDepth == 0 ? CHIP_ERROR_END_OF_TLV : CHIP_ERROR_TLV_UNDERRUN;

    Head head;
    ReturnErrorOnFailure(DecodeHead(mReadPoint, mEnd, ImplicitProfileId, head));
    if((head.control & kTLVTypeMask) == uint8_t(TLVElementType::EndOfContainer)) {
        // Stays put: ExitContainer passes over it.
        VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INVALID_TLV_ELEMENT);
        mState = State::kEndOfContainer;
        return CHIP_ERROR_END_OF_TLV;
    }
    // Members of a structure are named, elements of an array are not.
    const bool anonymous = head.tag == AnonymousTag();
    VerifyOrReturnError(!(anonymous && mContainerType == kTLVType_Structure), CHIP_ERROR_INVALID_TLV_TAG);
    VerifyOrReturnError(!(!anonymous && mContainerType == kTLVType_Array), CHIP_ERROR_INVALID_TLV_TAG);

    mElemStart = mReadPoint;
    mReadPoint += head.size;
    mControlByte = head.control;
    mElemTag = head.tag;
    mElemLenOrVal = head.lenOrVal;
    mContainerOpen = IsContainerElement(head.control);
    mState = State::kElement;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next(Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    return Expect(expectedTag);
}

CHIP_ERROR TLVReader::Next(TLVType expectedType, Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    return Expect(expectedType, expectedTag);
}

CHIP_ERROR TLVReader::Expect(Tag expectedTag) const {
    VerifyOrReturnError(mState == State::kElement, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mElemTag == expectedTag, CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Expect(TLVType expectedType, Tag expectedTag) const {
    ReturnErrorOnFailure(Expect(expectedTag));
    VerifyOrReturnError(GetType() == expectedType, CHIP_ERROR_WRONG_TLV_TYPE);
    return CHIP_NO_ERROR;
}

TLVType TLVReader::GetType() const {
    if(mState != State::kElement) return kTLVType_NotSpecified;
    const uint8_t type = mControlByte & kTLVTypeMask;
    if(type < uint8_t(TLVElementType::UInt8)) return kTLVType_SignedInteger;
    if(type < uint8_t(TLVElementType::BooleanFalse)) return kTLVType_UnsignedInteger;
    if(type < uint8_t(TLVElementType::FloatingPointNumber32)) return kTLVType_Boolean;
    if(type < uint8_t(TLVElementType::UTF8String_1ByteLength)) return kTLVType_FloatingPointNumber;
    if(type < uint8_t(TLVElementType::ByteString_1ByteLength)) return kTLVType_UTF8String;
    if(type < uint8_t(TLVElementType::Null)) return kTLVType_ByteString;
    return TLVType(type); // null and the containers carry their own number
}

uint32_t TLVReader::GetLength() const {
    const TLVType type = GetType();
    // A string's length never exceeds the input it lies in.
    return (type == kTLVType_UTF8String || type == kTLVType_ByteString) ? uint32_t(mElemLenOrVal) : 0;
}

CHIP_ERROR TLVReader::Get(bool& v) const {
    VerifyOrReturnError(GetType() == kTLVType_Boolean, CHIP_ERROR_WRONG_TLV_TYPE);
    v = ElementType() == TLVElementType::BooleanTrue;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(float& v) const {
    VerifyOrReturnError(GetType() == kTLVType_FloatingPointNumber && ElementType() == TLVElementType::FloatingPointNumber32,
                        CHIP_ERROR_WRONG_TLV_TYPE);
    const uint32_t bits = uint32_t(mElemLenOrVal);
    std::memcpy(&v, &bits, sizeof(v));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(double& v) const {
    VerifyOrReturnError(GetType() == kTLVType_FloatingPointNumber, CHIP_ERROR_WRONG_TLV_TYPE);
    if(ElementType() == TLVElementType::FloatingPointNumber32) {
        float single;
        ReturnErrorOnFailure(Get(single));
        v = single;
    } else {
        std::memcpy(&v, &mElemLenOrVal, sizeof(v));
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetSigned(int64_t& v) const {
    VerifyOrReturnError(GetType() == kTLVType_SignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    v = int64_t(mElemLenOrVal);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetUnsigned(uint64_t& v) const {
    VerifyOrReturnError(GetType() == kTLVType_UnsignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    v = mElemLenOrVal;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetStringData(TLVType type, ByteSpan& v) const {
    VerifyOrReturnError(GetType() == type, CHIP_ERROR_WRONG_TLV_TYPE);
    // The string's bytes end where the element does.
    v = ByteSpan(mReadPoint - mElemLenOrVal, size_t(mElemLenOrVal));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(ByteSpan& v) const { return GetStringData(kTLVType_ByteString, v); }

CHIP_ERROR TLVReader::Get(CharSpan& v) const {
    ByteSpan bytes;
    ReturnErrorOnFailure(GetStringData(kTLVType_UTF8String, bytes));
    v = CharSpan(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetBytes(uint8_t* buf, size_t bufSize) const {
    ByteSpan bytes;
    ReturnErrorOnFailure(Get(bytes));
    VerifyOrReturnError(bytes.size() <= bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    if(!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetString(char* buf, size_t bufSize) const {
    CharSpan text;
    ReturnErrorOnFailure(Get(text));
    VerifyOrReturnError(text.size() < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    if(!text.empty()) std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetDataPtr(const uint8_t*& data) const {
    const TLVType type = GetType();
    VerifyOrReturnError(type == kTLVType_UTF8String || type == kTLVType_ByteString, CHIP_ERROR_WRONG_TLV_TYPE);
    data = mReadPoint - mElemLenOrVal;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::EnterContainer(TLVType& outerContainerType) {
    VerifyOrReturnError(mState == State::kElement && mContainerOpen, CHIP_ERROR_INCORRECT_STATE);
    outerContainerType = mContainerType;
    mContainerType = GetType();
    mDepth++;
    mContainerOpen = false;
    mState = State::kNone;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::ExitContainer(TLVType outerContainerType) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    // The current element's own contents, if it is a container, then the rest of this one.
    ReturnErrorOnFailure(SkipContents(mContainerOpen ? 2 : 1));
    mDepth--;
    mContainerType = outerContainerType;
    mContainerOpen = false;
    mState = State::kNone;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Skip() {
    VerifyOrReturnError(mState != State::kEndOfContainer, CHIP_ERROR_END_OF_TLV);
    if(mContainerOpen) ReturnErrorOnFailure(SkipContents(1));
    mContainerOpen = false;
    mState = State::kNone;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::VerifyEndOfContainer() {
    const CHIP_ERROR err = Next();
    if(err == CHIP_ERROR_END_OF_TLV) return CHIP_NO_ERROR;
    return err.IsSuccess() ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err;
}

CHIP_ERROR TLVReader::SkipContents(size_t depth) {
    // A loop, not recursion: nesting as deep as the input allows costs no stack.
    const uint8_t* p = mReadPoint;
    while(depth > 0) {
        Head head;
        ReturnErrorOnFailure(DecodeHead(p, mEnd, ImplicitProfileId, head));
        p += head.size;
        if((head.control & kTLVTypeMask) == uint8_t(TLVElementType::EndOfContainer)) {
            depth--;
        } else if(IsContainerElement(head.control)) {
            depth++;
        }
    }
    mReadPoint = p;
    return CHIP_NO_ERROR;
}

} // namespace chip::TLV
