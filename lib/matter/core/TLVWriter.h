// Writing Matter TLV into a fixed buffer. Integers take their smallest encoding; an element
// that does not fit is not written at all (CHIP_ERROR_BUFFER_TOO_SMALL) and the writer stays
// usable. Starting a container sets aside the byte that ends it, so EndContainer never fails
// for lack of room. Initialised with a null buffer, the writer only counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/TLVTags.h"
#include "matter/core/TLVTypes.h"

namespace chip::TLV {

class TLVReader;

class TLVWriter {
public:
    // `buf` null: nothing is written, only lengths counted (up to `maxLen`).
    void Init(uint8_t* buf, size_t maxLen);
    void Init(MutableByteSpan buf) { Init(buf.data(), buf.size()); }

    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    CHIP_ERROR Put(Tag tag, T v) {
        if constexpr(std::is_signed_v<T>) {
            return PutSigned(tag, int64_t(v));
        } else {
            return PutUnsigned(tag, uint64_t(v));
        }
    }
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    CHIP_ERROR Put(Tag tag, T v) {
        return Put(tag, std::underlying_type_t<T>(v));
    }
    CHIP_ERROR Put(Tag tag, bool v) { return PutBoolean(tag, v); }
    CHIP_ERROR Put(Tag tag, float v);
    CHIP_ERROR Put(Tag tag, double v);
    CHIP_ERROR Put(Tag tag, ByteSpan data) { return PutBytes(tag, data.data(), data.size()); }
    CHIP_ERROR Put(Tag tag, CharSpan text) { return PutString(tag, text.data(), text.size()); }
    // A bare text would otherwise turn into a boolean: say PutString.
    CHIP_ERROR Put(Tag tag, const char* text) = delete;

    CHIP_ERROR PutBoolean(Tag tag, bool v);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, size_t len);
    CHIP_ERROR PutString(Tag tag, const char* text); // NUL-terminated
    CHIP_ERROR PutString(Tag tag, const char* text, size_t len);
    CHIP_ERROR PutNull(Tag tag);

    // Opens a container; `outerContainerType` receives what EndContainer must be given back.
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outerContainerType);
    CHIP_ERROR EndContainer(TLVType outerContainerType);

    // Writes the reader's current element (a container with everything in it) under its own
    // tag or under `tag`. A container's contents are copied as they are.
    CHIP_ERROR CopyElement(TLVReader& reader);
    CHIP_ERROR CopyElement(Tag tag, TLVReader& reader);

    // Whether the output is complete: every container ended.
    CHIP_ERROR Finalize() const { return mDepth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_TLV_CONTAINER_OPEN; }
    size_t GetLengthWritten() const { return mLenWritten; }
    // Room left for elements (the ends of open containers already set aside).
    size_t GetRemainingFreeLength() const { return mMaxLen - mLenWritten - mReserved; }
    TLVType GetContainerType() const { return mContainerType; }

    // Profile tags of this profile are written in the short implicit form.
    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

private:
    CHIP_ERROR PutSigned(Tag tag, int64_t v);
    CHIP_ERROR PutUnsigned(Tag tag, uint64_t v);
    // One element: control byte, tag, `fieldBytes` of `field`, then `len` bytes of `data`.
    CHIP_ERROR WriteElement(uint8_t type, Tag tag, uint64_t field, size_t fieldBytes, const uint8_t* data, size_t len,
                            size_t reserve = 0);
    // The tag's control bits and bytes, once the container allows it.
    CHIP_ERROR EncodeTag(Tag tag, uint8_t& control, uint8_t (&bytes)[8], size_t& count) const;
    void Append(const void* data, size_t len);

    uint8_t* mBuf = nullptr;
    size_t mMaxLen = 0;
    size_t mLenWritten = 0;
    size_t mReserved = 0; // one byte per open container, for its end
    size_t mDepth = 0;
    TLVType mContainerType = kTLVType_NotSpecified;
};

} // namespace chip::TLV
