// Reading Matter TLV from a buffer that may come from anyone: every length is checked against
// the buffer before it is used, and a malformed input gives an error, never a read outside it.
//
// The reader walks one container level at a time. Next() moves to the following element at the
// current level (skipping the contents of a container that was not entered); at the end of the
// level it answers CHIP_ERROR_END_OF_TLV. EnterContainer() descends into the current container,
// ExitContainer() skips whatever is left of it and comes back up. The reader holds no pointers
// into itself: copying it gives an independent cursor over the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/TLVTags.h"
#include "matter/core/TLVTypes.h"

namespace chip::TLV {

class TLVWriter;

class TLVReader {
public:
    void Init(const uint8_t* data, size_t dataLen);
    void Init(ByteSpan data) { Init(data.data(), data.size()); }
    void Init(const TLVReader& other) { *this = other; }

    // Moves to the next element of the current container (or of the top level).
    CHIP_ERROR Next();
    // Next(), and the element must carry this tag (else CHIP_ERROR_UNEXPECTED_TLV_ELEMENT) ...
    CHIP_ERROR Next(Tag expectedTag);
    // ... and be of this type (else CHIP_ERROR_WRONG_TLV_TYPE).
    CHIP_ERROR Next(TLVType expectedType, Tag expectedTag);
    // The checks of Next(...) on the current element, without moving.
    CHIP_ERROR Expect(Tag expectedTag) const;
    CHIP_ERROR Expect(TLVType expectedType, Tag expectedTag) const;

    // The current element; kTLVType_NotSpecified when there is none.
    TLVType GetType() const;
    Tag GetTag() const { return mElemTag; }
    // A string's length in bytes; 0 for other types.
    uint32_t GetLength() const;
    // The container being read (kTLVType_NotSpecified at the top level).
    TLVType GetContainerType() const { return mContainerType; }

    CHIP_ERROR Get(bool& v) const;
    CHIP_ERROR Get(float& v) const;
    CHIP_ERROR Get(double& v) const; // a single-precision element is widened
    CHIP_ERROR Get(ByteSpan& v) const;
    CHIP_ERROR Get(CharSpan& v) const;
    // An integer of the element's signedness; a value the type cannot hold is
    // CHIP_ERROR_INVALID_INTEGER_VALUE.
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    CHIP_ERROR Get(T& v) const {
        if constexpr(std::is_signed_v<T>) {
            int64_t value;
            ReturnErrorOnFailure(GetSigned(value));
            VerifyOrReturnError(value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max(),
                                CHIP_ERROR_INVALID_INTEGER_VALUE);
            v = T(value);
        } else {
            uint64_t value;
            ReturnErrorOnFailure(GetUnsigned(value));
            VerifyOrReturnError(value <= std::numeric_limits<T>::max(), CHIP_ERROR_INVALID_INTEGER_VALUE);
            v = T(value);
        }
        return CHIP_NO_ERROR;
    }
    // An enumeration, read as its underlying integer.
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    CHIP_ERROR Get(T& v) const {
        std::underlying_type_t<T> raw;
        ReturnErrorOnFailure(Get(raw));
        v = T(raw);
        return CHIP_NO_ERROR;
    }

    // Copies an octet string into `buf`.
    CHIP_ERROR GetBytes(uint8_t* buf, size_t bufSize) const;
    // Copies a UTF-8 string into `buf` with a terminator (so `bufSize` must exceed its length).
    CHIP_ERROR GetString(char* buf, size_t bufSize) const;
    // Where a string's bytes start in the input.
    CHIP_ERROR GetDataPtr(const uint8_t*& data) const;

    // Descends into the current element, which must be a container not yet entered;
    // `outerContainerType` receives what ExitContainer must be given back.
    CHIP_ERROR EnterContainer(TLVType& outerContainerType);
    // Skips the rest of the container being read, its end included, and returns to the level above.
    CHIP_ERROR ExitContainer(TLVType outerContainerType);
    // Passes over the current element (a container with all its contents); Next() then reads the
    // one after it.
    CHIP_ERROR Skip();
    // Succeeds only when nothing follows in the current container (or at the top level).
    CHIP_ERROR VerifyEndOfContainer();

    size_t GetLengthRead() const { return size_t(mReadPoint - mStart); }
    size_t GetRemainingLength() const { return size_t(mEnd - mReadPoint); }
    const uint8_t* GetReadPoint() const { return mReadPoint; }

    // The profile that 2- and 4-byte implicit profile tags belong to (Init clears it).
    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

private:
    friend class TLVWriter;
    enum class State : uint8_t { kNone, kElement, kEndOfContainer };

    CHIP_ERROR GetSigned(int64_t& v) const;
    CHIP_ERROR GetUnsigned(uint64_t& v) const;
    CHIP_ERROR GetStringData(TLVType type, ByteSpan& v) const;
    TLVElementType ElementType() const { return TLVElementType(mControlByte & kTLVTypeMask); }
    // Reads on until `depth` containers have ended.
    CHIP_ERROR SkipContents(size_t depth);

    const uint8_t* mStart = nullptr;
    const uint8_t* mReadPoint = nullptr;
    const uint8_t* mEnd = nullptr;
    const uint8_t* mElemStart = nullptr; // the current element's control byte
    uint64_t mElemLenOrVal = 0;          // a scalar's value (sign-extended) or a string's length
    Tag mElemTag;
    TLVType mContainerType = kTLVType_NotSpecified;
    size_t mDepth = 0;
    uint8_t mControlByte = 0;
    State mState = State::kNone;
    bool mContainerOpen = false; // the current element is a container whose contents lie ahead
};

} // namespace chip::TLV
